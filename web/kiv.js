// kiv in the browser: SoundFont 2 synthesis in WebAssembly.
//
//   import { Kiv, KivNode } from './kiv.js';
//   const kiv = await Kiv.create();
//   const font = await kiv.loadFont(await (await fetch('font.sf2')).arrayBuffer());
//
//   const ctx = new AudioContext();
//   const node = await KivNode.create(ctx);
//   node.connect(ctx.destination);
//   await node.loadFont(fontBytes);
//   node.noteOn(0, 60, 100);
//
// Errors are KivError objects (rejected promises) with a message for people.
import { Wasm, Synth, Song, Player, KivError, asBytes, fontProblem, REVERBS, CHORUSES } from './kiv-core.js';

export { KivError, Song, REVERBS, CHORUSES };

const WORKLET_URL = new URL('./kiv-worklet.js', import.meta.url);

// A module of one function using a SIMD instruction: valid where the browser
// runs WebAssembly SIMD. Both builds give the same samples; SIMD is faster.
const SIMD_PROBE = new Uint8Array([0, 97, 115, 109, 1, 0, 0, 0, 1, 5, 1, 96, 0, 1, 123, 3, 2, 1, 0, 10, 10, 1, 8, 0,
  65, 0, 253, 15, 253, 98, 11]);

/** Whether this browser runs WebAssembly SIMD, and so kiv's SIMD build. */
export const simd = typeof WebAssembly === 'object' && WebAssembly.validate(SIMD_PROBE);

const WASM_URL = new URL(simd ? './kiv.wasm' : './kiv-scalar.wasm', import.meta.url);

let wasmBytes = null;

/** The bytes of kiv.wasm (or of its build without SIMD), fetched once, or the ones given to setWasm. */
export function wasmBinary(url = WASM_URL) {
  if (!wasmBytes) {
    wasmBytes = fetch(url).then((r) => {
      if (!r.ok) throw new KivError('no-wasm', `kiv: cannot fetch ${url} (HTTP ${r.status})`);
      return r.arrayBuffer();
    });
    wasmBytes.catch(() => { wasmBytes = null; });
  }
  return wasmBytes;
}

/** Gives the module kiv.wasm's bytes, for hosts that load it their own way. */
export function setWasm(bytes) {
  wasmBytes = Promise.resolve(bytes);
}

// The native render loop (web/src/native_render.c) uses the same block.
const RENDER_FRAMES = 4096;
// 2 GiB of floats is more than a tab can hold.
const MAX_RENDER_VALUES = 2 ** 28;

// Long work runs in slices and lets the page breathe between them, so a long
// render never freezes the tab and can be stopped.
const SLICE_MS = 30;
// A message to itself comes back at once, where a timer may be held back by
// several milliseconds.
const nextTick = () => new Promise((resolve) => {
  if (typeof MessageChannel !== 'function') {
    setTimeout(resolve, 0);
    return;
  }
  const channel = new MessageChannel();
  channel.port1.onmessage = () => {
    channel.port1.close();
    resolve();
  };
  channel.port2.postMessage(null);
});

// The compiled module of kiv.wasm, made once: every Kiv of the page shares
// its code, also the optimized code the engine makes of the hot functions.
let compiled = null;
function defaultModule() {
  if (!compiled) {
    compiled = wasmBinary().then((bytes) => WebAssembly.compile(bytes));
    compiled.catch(() => { compiled = null; });
  }
  return compiled;
}

/** kiv on the page's own thread: fonts, songs and offline rendering. */
export class Kiv {
  /** `wasm`: kiv.wasm's bytes or compiled module, where the page loads it itself. */
  static async create({ wasm } = {}) {
    return new Kiv(await Wasm.instantiate(wasm ?? (await defaultModule())));
  }

  constructor(wasm) {
    this.wasm = wasm;
    this.simd = simd;
  }

  /**
   * Loads a font; rejects with a KivError for a damaged or foreign file.
   *
   * With `forSong` (a Song from this Kiv's loadMidi), a Font for rendering
   * this one song: only the samples of the presets the song can select are
   * converted, which takes less time and memory, and render and renderWav
   * give the song bit for bit as through the full load. Any other preset
   * sounds silent on it: use the full load for live play. It fails as the
   * full load fails, with the same KivError.
   */
  async loadFont(data, { name = 'the font', forSong = null } = {}) {
    if (forSong === null || forSong === undefined) return new Font(Synth.load(this.wasm, data, name));
    if (!(forSong instanceof Song) || forSong.wasm !== this.wasm)
      throw new KivError('bad-argument', 'kiv: forSong must be a Song loaded by this Kiv (kiv.loadMidi)');
    if (!forSong.song) throw new KivError('no-song', 'kiv: the song to load the font for is closed');
    return new Font(synthForSong(this.wasm, data, name, forSong));
  }

  /** Loads a Standard MIDI File; rejects with a KivError naming the problem and its byte offset. */
  async loadMidi(data, { name = 'the song' } = {}) {
    return Song.load(this.wasm, data, name);
  }

  /**
   * Renders a song through a font to its end and release tail, as
   * interleaved stereo floats and as two channels. It works in slices and
   * lets the page run between them; an AbortSignal stops it.
   */
  async render(font, song, { sampleRate = 44100, gainDB = 0, tailSeconds = 10, effects = null, model, interpolation, polyphony,
    onProgress, signal } = {}) {
    if (!(font instanceof Font) || !font.synth.font) throw new KivError('no-font', 'kiv: no font to render with');
    if (!(song instanceof Song) || !song.song) throw new KivError('no-song', 'kiv: no song to render');
    const wasm = this.wasm;
    font.synth.silence();
    const player = new Player(font.synth, { sampleRate, model, interpolation, polyphony });
    const block = wasm.alloc(2 * RENDER_FRAMES * 4);
    try {
      player.setGain(gainDB);
      player.setTail(tailSeconds);
      player.setEffects(effects);
      player.setSong(song);
      const bound = player.framesLeft();
      if (2 * bound > MAX_RENDER_VALUES)
        throw new KivError('too-long', `kiv: the song is too long to render in the page (${Math.round(bound / sampleRate)} s)`);
      const out = new Float32Array(2 * (bound + RENDER_FRAMES));
      let frames = 0;
      let sliceStart = performance.now();
      while (!player.finished) {
        const n = player.render(block, RENDER_FRAMES);
        if (n <= 0) break;
        wasm.refresh();
        out.set(wasm.f32.subarray(block >> 2, (block >> 2) + 2 * n), 2 * frames);
        frames += n;
        if (performance.now() - sliceStart > SLICE_MS) {
          if (onProgress) onProgress(Math.min(1, frames / bound));
          await nextTick();
          if (signal && signal.aborted) throw new KivError('aborted', 'kiv: the render was stopped');
          sliceStart = performance.now();
        }
      }
      if (onProgress) onProgress(1);
      const interleaved = out.subarray(0, 2 * frames);
      const left = new Float32Array(frames), right = new Float32Array(frames);
      for (let i = 0; i < frames; i++) {
        left[i] = interleaved[2 * i];
        right[i] = interleaved[2 * i + 1];
      }
      return { sampleRate, frames, interleaved, left, right };
    } finally {
      wasm.free(block);
      player.destroy();
    }
  }

  /** Renders a song as a WAV file: 32-bit float, or 16-bit with `bits: 16`. */
  async renderWav(font, song, options = {}) {
    const r = await this.render(font, song, options);
    return encodeWav(r.interleaved, { sampleRate: r.sampleRate, channels: 2, bits: options.bits ?? 32 });
  }

  /** Heap allocations made so far inside the module. */
  allocations() {
    return this.wasm.allocations();
  }
}

// The font of loadFont's forSong. The one-song load refuses exactly what
// the full load refuses, so where it gives nothing (or no presets) the full
// load runs for its KivError: the two fail alike, message and all.
function synthForSong(wasm, data, name, song) {
  const bytes = asBytes(data, 'font');
  if (fontProblem(bytes)) return Synth.load(wasm, bytes, name);
  const font = wasm.withCopy(bytes, (ptr) => wasm.x.kiv_midi_load_font_memory_for_song(ptr, bytes.length, song.song));
  if (!font || wasm.x.kiv_get_presetcount(font) <= 0) {
    if (font) wasm.x.kiv_close(font);
    // Should memory have run out for the one-song load alone, this is the
    // full font, which plays the song all the same.
    return Synth.load(wasm, bytes, name);
  }
  return new Synth(wasm, font);
}

/** A font loaded on the page's thread. */
export class Font {
  constructor(synth) {
    this.synth = synth;
    this.presets = synth.presets();
  }

  close() {
    this.synth.close();
  }
}

/**
 * Writes interleaved float samples as a WAV file: 32-bit float, or 16-bit
 * with `bits: 16` (values clamped to -1..1, then scaled by 32767).
 */
export function encodeWav(interleaved, { sampleRate = 44100, channels = 2, bits = 32 } = {}) {
  const bytesPer = bits === 16 ? 2 : 4;
  const dataBytes = interleaved.length * bytesPer;
  const buf = new ArrayBuffer(44 + dataBytes);
  const v = new DataView(buf);
  const text = (at, s) => { for (let i = 0; i < s.length; i++) v.setUint8(at + i, s.charCodeAt(i)); };
  text(0, 'RIFF');
  v.setUint32(4, 36 + dataBytes, true);
  text(8, 'WAVE');
  text(12, 'fmt ');
  v.setUint32(16, 16, true);
  v.setUint16(20, bits === 16 ? 1 : 3, true); // PCM or IEEE float
  v.setUint16(22, channels, true);
  v.setUint32(24, sampleRate, true);
  v.setUint32(28, sampleRate * channels * bytesPer, true);
  v.setUint16(32, channels * bytesPer, true);
  v.setUint16(34, bits, true);
  text(36, 'data');
  v.setUint32(40, dataBytes, true);
  if (bits === 16) {
    for (let i = 0; i < interleaved.length; i++) {
      const s = Math.max(-1, Math.min(1, interleaved[i]));
      v.setInt16(44 + 2 * i, Math.round(s * 32767), true);
    }
  } else {
    new Float32Array(buf, 44).set(interleaved);
  }
  return new Blob([buf], { type: 'audio/wav' });
}

const Base = globalThis.AudioWorkletNode ?? class {};

// Indices into the shared status array (see kiv-worklet.js).
const S_SEQUENCE = 0, S_POSITION = 1, S_DURATION = 2, S_PLAYING = 3, S_PEAK_L = 4, S_PEAK_R = 5, S_VOICES = 6,
  S_ENDED = 7;
const STATUS_SLOTS = 8;

/**
 * An AudioWorkletNode that plays kiv in the audio thread: a song with play,
 * pause and seek, live notes and MIDI bytes. Make it with
 * `await KivNode.create(context)`.
 */
export class KivNode extends Base {
  /**
   * Adds the worklet module to the context (once) and makes a node. `model`
   * is the synthesis model of the fonts it plays: 'sf2' (the default) or
   * 'basic'; `interpolation` how their voices read samples: 'linear',
   * 'cubic', 'sinc' or 'auto', the model's own (the default; sinc costs the
   * most, which a live node may not afford); `polyphony` the most voices at
   * once (the library's default when left out; the pool of `maxVoices`
   * bounds them too).
   */
  static async create(context, { maxVoices = 256, wasm, model, interpolation, polyphony } = {}) {
    if (!context.audioWorklet) throw new KivError('no-worklet', 'kiv: this browser has no AudioWorklet (a secure context is needed: https or localhost)');
    if (model !== undefined && model !== null && !['sf2', 'basic'].includes(model))
      throw new KivError('bad-argument', `kiv: no model "${model}" (sf2 or basic)`);
    if (interpolation !== undefined && interpolation !== null && !['linear', 'cubic', 'sinc', 'auto'].includes(interpolation))
      throw new KivError('bad-argument', `kiv: no interpolation "${interpolation}" (linear, cubic, sinc or auto)`);
    if (!registered.has(context)) {
      registered.set(context, context.audioWorklet.addModule(WORKLET_URL));
    }
    await registered.get(context);
    const bytes = wasm ?? (await wasmBinary());
    return new KivNode(context, bytes, maxVoices, model, interpolation, polyphony);
  }

  constructor(context, wasm, maxVoices, model, interpolation, polyphony) {
    // Where the page may share memory with the audio thread (a
    // cross-origin isolated page), the status goes through a shared array;
    // otherwise it comes as messages.
    const shared = globalThis.crossOriginIsolated && typeof SharedArrayBuffer === 'function'
      ? new SharedArrayBuffer(STATUS_SLOTS * 8) : null;
    super(context, 'kiv-processor', {
      numberOfInputs: 0,
      numberOfOutputs: 1,
      outputChannelCount: [2],
      processorOptions: { wasm, maxVoices, model, interpolation, polyphony, status: shared },
    });
    this.shared = shared ? new Float64Array(shared) : null;
    this.pending = new Map();
    this.nextId = 1;
    this.last = { position: 0, duration: 0, playing: false, peakL: 0, peakR: 0, voices: 0 };
    this.onended = null;
    this.endedSeen = 0;
    this.port.onmessage = (e) => this.onReply(e.data);
    this.onprocessorerror = () => {
      const err = new KivError('worklet-failed', 'kiv: the audio thread stopped with an error');
      for (const p of this.pending.values()) p.reject(err);
      this.pending.clear();
    };
    if (this.shared) {
      // The end of the song shows in the shared array; look for it now and then.
      const timer = setInterval(() => {
        if (this.shared[S_ENDED] !== this.endedSeen) {
          this.endedSeen = this.shared[S_ENDED];
          if (this.onended) this.onended();
        }
      }, 100);
      this.stopPolling = () => clearInterval(timer);
    }
  }

  onReply(m) {
    if (m.type === 'status') {
      this.last = m;
      return;
    }
    if (m.type === 'ended') {
      this.last = { ...this.last, playing: false };
      if (this.onended) this.onended();
      return;
    }
    const p = this.pending.get(m.id);
    if (!p) return;
    this.pending.delete(m.id);
    if (m.error !== undefined) p.reject(new KivError(m.code, m.error));
    else p.resolve(m.result);
  }

  call(type, fields = {}, transfer = []) {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      this.port.postMessage({ type, id, ...fields }, transfer);
    });
  }

  /**
   * Loads a font into the audio thread; resolves with its presets. The song,
   * if any, stays. The node plays live notes too, so this is always the full
   * load (Kiv.loadFont's forSong is for offline renders).
   */
  async loadFont(data, { name = 'the font' } = {}) {
    const bytes = asBytes(data, 'font').slice();
    const { presets, model, interpolation } = await this.call('loadFont', { bytes, name }, [bytes.buffer]);
    this.presets = presets;
    this.model = model;
    this.interpolation = interpolation;
    return presets;
  }

  /** Loads a song, stopped at its start; resolves with its length. */
  async loadSong(data, { name = 'the song' } = {}) {
    const bytes = asBytes(data, 'song').slice();
    const result = await this.call('loadSong', { bytes, name }, [bytes.buffer]);
    this.last = { ...this.last, position: 0, duration: result.duration, playing: false };
    return result;
  }

  play() {
    this.last = { ...this.last, playing: true };
    this.port.postMessage({ type: 'play' });
  }

  pause() {
    this.last = { ...this.last, playing: false };
    this.port.postMessage({ type: 'pause' });
  }

  seek(seconds) {
    this.last = { ...this.last, position: seconds };
    this.port.postMessage({ type: 'seek', seconds });
  }

  get playing() {
    return this.shared ? this.shared[S_PLAYING] !== 0 : this.last.playing;
  }

  get position() {
    return this.shared ? this.shared[S_POSITION] : this.last.position;
  }

  get duration() {
    return this.shared ? this.shared[S_DURATION] : this.last.duration;
  }

  /** Plays a preset (an index into the preset list) on a channel. */
  selectPreset(channel, index) {
    return this.call('preset', { channel, index });
  }

  /** Reverb and chorus presets ({ reverb: 'hall', chorus: 'default' }), or dry with null. */
  setEffects(effects) {
    return this.call('effects', { effects: effects ? { reverb: effects.reverb, chorus: effects.chorus } : null });
  }

  noteOn(channel, key, velocity = 100) {
    this.port.postMessage({ type: 'noteOn', channel, key, velocity });
  }

  noteOff(channel, key) {
    this.port.postMessage({ type: 'noteOff', channel, key });
  }

  /** Raw MIDI messages (a Uint8Array or an array of bytes), as Web MIDI delivers them. */
  midi(bytes) {
    this.port.postMessage({ type: 'midi', bytes: Uint8Array.from(bytes) });
  }

  /** Ends every note at once and resets the channels; the song's position stays. */
  allSoundsOff() {
    return this.call('allSoundsOff');
  }

  /** Output gain as a linear factor, applied at once. */
  set gain(value) {
    this._gain = value;
    this.port.postMessage({ type: 'gain', value });
  }

  get gain() {
    return this._gain ?? 1;
  }

  /** Peak levels of about the last twentieth of a second, and the sounding voices. */
  get level() {
    if (this.shared) {
      const s = this.shared;
      return { left: s[S_PEAK_L], right: s[S_PEAK_R], voices: s[S_VOICES] };
    }
    return { left: this.last.peakL, right: this.last.peakR, voices: this.last.voices };
  }

  /** Heap allocations the audio thread's module has made so far. */
  allocations() {
    return this.call('allocations');
  }
}

const registered = new WeakMap();
