// Types of kiv.js, kiv's browser module.

/** An error from kiv; `message` is meant for people, `code` names the kind. */
export class KivError extends Error {
  readonly code: 'bad-font' | 'bad-midi' | 'no-font' | 'no-song' | 'out-of-memory' | 'bad-argument' | 'no-wasm'
    | 'no-worklet' | 'worklet-failed' | 'aborted' | 'fetch' | string;
}

export interface Preset {
  /** Index in kiv's preset list (sorted by bank, then program). */
  index: number;
  name: string;
  bank: number;
  program: number;
}

/** Whether this browser runs WebAssembly SIMD, and so kiv.wasm rather than kiv-scalar.wasm. */
export const simd: boolean;

/** The bytes of kiv.wasm (or kiv-scalar.wasm), fetched once from beside kiv.js. */
export function wasmBinary(url?: string | URL): Promise<ArrayBuffer>;
/** Gives the module kiv.wasm's bytes, for hosts that load it their own way. */
export function setWasm(bytes: ArrayBuffer | Uint8Array): void;

/** Reverb presets: 'room', 'hall', 'plate', 'cathedral'; chorus presets: 'default', 'wide'. */
export const REVERBS: readonly string[];
export const CHORUSES: readonly string[];

/** Reverb and chorus, each a preset name or 'off'; each channel sends by its controllers 91 and 93. */
export interface Effects {
  reverb?: 'room' | 'hall' | 'plate' | 'cathedral' | 'off';
  chorus?: 'default' | 'wide' | 'off';
}

/** The synthesis model: the SoundFont 2 standard's ('sf2', the default) or kiv's own simpler one ('basic'). */
export type Model = 'sf2' | 'basic';

/**
 * How voices read their samples between sample points: 'linear', 'cubic', or 'sinc' (the finest and the costliest,
 * for offline renders); 'auto' plays the model's own (cubic in the sf2 model, linear in the basic one).
 */
export type Interpolation = 'linear' | 'cubic' | 'sinc' | 'auto';

export interface RenderOptions {
  /** Output rate in Hz (default 44100). */
  sampleRate?: number;
  /** The synthesis model (default 'sf2'). */
  model?: Model;
  /** The interpolation (default 'auto', the model's own). */
  interpolation?: Interpolation;
  /** The most voices at once, 1 to 65535 (default 1024); a note that finds no room ends the least missed ones. */
  polyphony?: number;
  /** Gain in dB (default 0). */
  gainDB?: number;
  /** After the song's end, render until silence, at most this long (default 10 s). */
  tailSeconds?: number;
  /** Reverb and chorus; without them (null, the default) the render is the library's dry mix. */
  effects?: Effects | null;
  /** Called now and then with the part done, 0..1. */
  onProgress?: (fraction: number) => void;
  /** Stops the render; the promise rejects with a KivError of code 'aborted'. */
  signal?: AbortSignal;
}

export interface Rendering {
  sampleRate: number;
  /** left, right, left, right, ... */
  interleaved: Float32Array;
  left: Float32Array;
  right: Float32Array;
  frames: number;
}

/** kiv on the page's thread: fonts, songs and offline rendering. */
export class Kiv {
  /** One compiled module of kiv.wasm serves every Kiv of the page, unless `wasm` gives other bytes or a module. */
  static create(options?: { wasm?: ArrayBuffer | Uint8Array | WebAssembly.Module }): Promise<Kiv>;
  /** Whether this browser runs kiv's SIMD build. */
  readonly simd: boolean;
  /**
   * Rejects with a KivError (code 'bad-font') for a damaged or foreign file. With `forSong`, a Font for rendering
   * this one song: only the samples of the presets the song can select are loaded, and render and renderWav give
   * the song bit for bit as through the full load, but any other preset sounds silent; use the full load for live
   * play. It fails as the full load does, with the same KivError; a forSong that is no open Song of this Kiv
   * rejects with 'bad-argument' (or 'no-song' for a closed one).
   */
  loadFont(data: ArrayBuffer | ArrayBufferView, options?: { name?: string; forSong?: Song | null }): Promise<Font>;
  /** Rejects with a KivError (code 'bad-midi') naming the problem and its byte offset. */
  loadMidi(data: ArrayBuffer | ArrayBufferView, options?: { name?: string }): Promise<Song>;
  /** Renders a whole song with its release tail, in slices that keep the page responsive. */
  render(font: Font, song: Song, options?: RenderOptions): Promise<Rendering>;
  /** The same as a 32-bit float WAV file (or 16-bit with `bits: 16`). */
  renderWav(font: Font, song: Song, options?: RenderOptions & { bits?: 16 | 32 }): Promise<Blob>;
  /** Heap allocations made so far inside the module. */
  allocations(): number;
}

export class Font {
  readonly presets: Preset[];
  close(): void;
}

export class Song {
  /** Length in seconds, to the end of the last track. */
  readonly duration: number;
  close(): void;
}

/** Writes interleaved float samples as a WAV file. */
export function encodeWav(interleaved: Float32Array,
  options?: { sampleRate?: number; channels?: 1 | 2; bits?: 16 | 32 }): Blob;

/** Plays kiv in the audio thread: a song, live notes and MIDI bytes. */
export class KivNode extends AudioWorkletNode {
  /** Adds the worklet module to the context (once per context) and makes a node. */
  static create(context: BaseAudioContext, options?: {
    maxVoices?: number; wasm?: ArrayBuffer; model?: Model; interpolation?: Interpolation; polyphony?: number;
  }): Promise<KivNode>;
  /** Presets of the font loaded last. */
  readonly presets?: Preset[];
  /** The model the font loaded last plays, as the audio thread reports it. */
  readonly model?: Model;
  /** The interpolation its notes take, 'auto' resolved: 'linear', 'cubic' or 'sinc'. */
  readonly interpolation?: Exclude<Interpolation, 'auto'>;
  /** Always the full load: the node plays live notes of any preset. */
  loadFont(data: ArrayBuffer | ArrayBufferView, options?: { name?: string }): Promise<Preset[]>;
  /** Loads a song, stopped at its start; resolves with its length. */
  loadSong(data: ArrayBuffer | ArrayBufferView, options?: { name?: string }): Promise<{ duration: number }>;
  play(): void;
  pause(): void;
  seek(seconds: number): void;
  /** Output gain as a linear factor (default 1). */
  gain: number;
  readonly playing: boolean;
  /** Song position in seconds, as last reported by the audio thread. */
  readonly position: number;
  readonly duration: number;
  /** Called when the song has played to its end. */
  onended: (() => void) | null;
  /** Plays through reverb and chorus, or dry with null (the default). */
  setEffects(effects: Effects | null): Promise<void>;
  /** Plays a preset (an index into the preset list) on a channel 0..15. */
  selectPreset(channel: number, index: number): Promise<void>;
  noteOn(channel: number, key: number, velocity?: number): void;
  noteOff(channel: number, key: number): void;
  /** Raw MIDI messages, as Web MIDI delivers them. */
  midi(bytes: Uint8Array | number[]): void;
  allSoundsOff(): Promise<void>;
  /** Peak levels of about the last twentieth of a second, and the sounding voices. */
  readonly level: { left: number; right: number; voices: number };
  /** Heap allocations the audio thread's module has made so far. */
  allocations(): Promise<number>;
}
