// The part of the kiv module that runs anywhere: in a page, a worker, the
// audio thread (AudioWorkletGlobalScope) and Node. It instantiates kiv.wasm
// and wraps the C functions in small classes. It touches no DOM and no fetch.

const KIV_STEREO_INTERLEAVED = 0;
const KIV_STEREO_SEPARATE = 1;
const KIV_INTERPOLATION_AUTO = -1;
export const OutputMode = Object.freeze({ interleaved: KIV_STEREO_INTERLEAVED, separate: KIV_STEREO_SEPARATE, mono: 2 });

/** An error from kiv with a message meant for people; `code` names the kind. */
export class KivError extends Error {
  constructor(code, message) {
    super(message);
    this.name = 'KivError';
    this.code = code;
  }
}

// kiv.wasm imports almost nothing: a note when its memory grows (the views
// over the memory are refreshed lazily, see Wasm#refresh) and the exit of a
// program that has failed, which cannot happen unless the module is broken.
// Any other import gets a function that says so.
function importsFor(module) {
  const imports = { env: { emscripten_notify_memory_growth() {} } };
  for (const { module: from, name, kind } of WebAssembly.Module.imports(module)) {
    if (kind !== 'function' || (imports[from] && imports[from][name])) continue;
    imports[from] = imports[from] || {};
    imports[from][name] = () => {
      throw new KivError('wasm-failed', `kiv: the WebAssembly module stopped (${from}.${name})`);
    };
  }
  return imports;
}

function toModuleBytes(source) {
  if (source instanceof WebAssembly.Module) return source;
  if (source instanceof ArrayBuffer) return new Uint8Array(source);
  if (ArrayBuffer.isView(source)) return new Uint8Array(source.buffer, source.byteOffset, source.byteLength);
  throw new KivError('bad-argument', 'kiv: the WebAssembly module must be a WebAssembly.Module, an ArrayBuffer or a typed array');
}

/** The kiv.wasm instance: its functions and typed views over its memory. */
export class Wasm {
  /** Instantiates at once; for the audio thread, where nothing may wait. */
  static instantiateSync(source) {
    const module = source instanceof WebAssembly.Module ? source : new WebAssembly.Module(toModuleBytes(source));
    return new Wasm(new WebAssembly.Instance(module, importsFor(module)));
  }

  /** Instantiates from a WebAssembly.Module, an ArrayBuffer or a typed array. */
  static async instantiate(source) {
    const module = source instanceof WebAssembly.Module ? source : await WebAssembly.compile(toModuleBytes(source));
    return new Wasm(await WebAssembly.instantiate(module, importsFor(module)));
  }

  constructor(instance) {
    this.x = instance.exports;
    this.memory = this.x.memory;
    if (this.x._initialize) this.x._initialize();
    this.buffer = null;
    this.refresh();
  }

  // Typed views are remade only when the memory has grown, so code on the
  // audio thread can take them every block without creating objects.
  refresh() {
    if (this.buffer !== this.memory.buffer) {
      this.buffer = this.memory.buffer;
      this.u8 = new Uint8Array(this.buffer);
      this.f32 = new Float32Array(this.buffer);
      this.i32 = new Int32Array(this.buffer);
    }
  }

  /** Heap allocations made so far inside the module (tests check playing makes none). */
  allocations() {
    return this.x.kivweb_alloc_count() >>> 0;
  }

  alloc(bytes) {
    const ptr = this.x.kivweb_alloc(Math.max(1, bytes));
    if (!ptr) throw new KivError('out-of-memory', `kiv: out of memory (${bytes} bytes)`);
    this.refresh();
    return ptr;
  }

  free(ptr) {
    if (ptr) this.x.kivweb_free(ptr);
  }

  /** Copies bytes into a new block of the module's memory; the caller frees it. */
  copyIn(bytes) {
    const ptr = this.alloc(bytes.byteLength);
    this.u8.set(bytes, ptr);
    return ptr;
  }

  /** Calls fn with a copy of bytes in the module's memory, freed afterwards. */
  withCopy(bytes, fn) {
    const ptr = this.copyIn(bytes);
    try {
      return fn(ptr);
    } finally {
      this.free(ptr);
    }
  }

  cstring(ptr) {
    if (!ptr) return null;
    this.refresh();
    let end = ptr;
    while (this.u8[end] !== 0) end++;
    return latin1(this.u8.subarray(ptr, end));
  }
}

// Preset names are bytes of no fixed encoding; Latin-1 shows every byte.
function latin1(bytes) {
  let s = '';
  for (let i = 0; i < bytes.length; i++) s += String.fromCharCode(bytes[i]);
  return s;
}

export function asBytes(data, what) {
  if (data instanceof ArrayBuffer) return new Uint8Array(data);
  if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  throw new KivError('bad-argument', `kiv: the ${what} must be an ArrayBuffer or a typed array`);
}

function fourcc(bytes, at) {
  return String.fromCharCode(bytes[at], bytes[at + 1], bytes[at + 2], bytes[at + 3]);
}

// kiv's loader reads at most 2 GiB - 1 bytes in one call.
const MAX_FONT_BYTES = 0x7fffffff;

/** Why these bytes are no SoundFont 2 file, or null when they may be one. */
export function fontProblem(bytes) {
  if (bytes.length < 12 || fourcc(bytes, 0) !== 'RIFF' || fourcc(bytes, 8) !== 'sfbk')
    return 'it is not a SoundFont 2 file (it does not start with a RIFF "sfbk" header)';
  if (bytes.length > MAX_FONT_BYTES) return 'it is larger than 2 GiB';
  return null;
}

/** A loaded SoundFont, playing through MIDI channels. */
export class Synth {
  /**
   * Loads a font from bytes; throws a KivError naming the problem. `name` is
   * used in messages (a file name).
   */
  static load(wasm, data, name = 'the font') {
    const bytes = asBytes(data, 'font');
    const problem = fontProblem(bytes);
    if (problem) throw new KivError('bad-font', `Cannot load ${name}: ${problem}.`);
    const font = wasm.withCopy(bytes, (ptr) => wasm.x.kiv_load_memory(ptr, bytes.length));
    if (!font)
      throw new KivError('bad-font', `Cannot load ${name}: the SoundFont is damaged (its chunks or preset records are not readable) or memory ran out.`);
    if (wasm.x.kiv_get_presetcount(font) <= 0) {
      wasm.x.kiv_close(font);
      throw new KivError('bad-font', `Cannot load ${name}: the SoundFont has no presets.`);
    }
    return new Synth(wasm, font);
  }

  constructor(wasm, font) {
    this.wasm = wasm;
    this.font = font;
    this.x = wasm.x;
  }

  /** The font's presets in kiv's order (by bank, then program). */
  presets() {
    const list = [];
    const count = this.x.kiv_get_presetcount(this.font);
    for (let i = 0; i < count; i++) {
      list.push({
        index: i,
        name: this.wasm.cstring(this.x.kiv_get_presetname(this.font, i)),
        bank: this.x.kivweb_preset_bank(this.font, i),
        program: this.x.kivweb_preset_number(this.font, i),
      });
    }
    return list;
  }

  /** Plays a preset of the list on a channel (a preset list's choice). */
  selectPreset(channel, presetIndex) {
    this.x.kiv_channel_set_presetindex(this.font, channel | 0, presetIndex | 0);
  }

  activeVoices() {
    return this.x.kiv_active_voice_count(this.font);
  }

  /**
   * Ends every voice and lets its quick release fade out, so that a new
   * player starts on a font that sounds nothing, as a fresh one does.
   */
  silence() {
    if (this.activeVoices() === 0) return;
    this.x.kiv_reset(this.font);
    const frames = 1024;
    const ptr = this.wasm.alloc(2 * frames * 4);
    // A quick release lasts milliseconds; the bound only guards odd fonts.
    for (let i = 0; i < 1000 && this.activeVoices() > 0; i++) this.x.kiv_render_float(this.font, ptr, frames, 0);
    this.wasm.free(ptr);
  }

  close() {
    if (this.font) this.x.kiv_close(this.font);
    this.font = 0;
  }
}

// kiv_midi reads files of at most 32 MiB.
const MAX_SONG_BYTES = 32 * 1024 * 1024;

/** A Standard MIDI File, read and checked whole. */
export class Song {
  /** Loads a song from bytes; throws a KivError with the reader's message and byte offset. */
  static load(wasm, data, name = 'the song') {
    const bytes = asBytes(data, 'song');
    if (bytes.length > MAX_SONG_BYTES) throw new KivError('bad-midi', `Cannot load ${name}: it is larger than 32 MiB.`);
    const song = wasm.withCopy(bytes, (ptr) => wasm.x.kivweb_song_load(ptr, bytes.length));
    if (!song) {
      const why = wasm.cstring(wasm.x.kivweb_error()) || 'it is not a readable MIDI file';
      throw new KivError('bad-midi', `Cannot load ${name}: ${why}.`);
    }
    return new Song(wasm, song);
  }

  constructor(wasm, song) {
    this.wasm = wasm;
    this.song = song;
    this.duration = wasm.x.kiv_midi_song_length(song);
  }

  close() {
    if (this.song) this.wasm.x.kiv_midi_song_free(this.song);
    this.song = 0;
  }
}

const MIDI_SCRATCH = 256; // bytes of live MIDI handed over per call

/** The reverb and chorus presets, by name. */
export const REVERBS = ['room', 'hall', 'plate', 'cathedral'];
export const CHORUSES = ['default', 'wide'];

function presetNumber(list, name, what) {
  if (name === undefined || name === null || name === 'off' || name === false) return 0;
  const i = list.indexOf(name);
  if (i < 0) throw new KivError('bad-argument', `kiv: no ${what} "${name}" (${list.join(', ')} or off)`);
  return i + 1;
}

/**
 * Plays a font through its 16 channels: a song with its transport, and live
 * MIDI messages. It takes the font over while it lives (its output, global
 * gain, synthesis model and interpolation), as kiv_midi's player does.
 */
export class Player {
  /**
   * With `maxVoices` the font's voice pool gets that fixed size, so that no
   * note allocates. `model` is the synthesis model, 'sf2' (the SoundFont 2
   * standard's, the default) or 'basic' (kiv's own). `interpolation` is how
   * voices read their samples: 'linear', 'cubic', 'sinc' (the finest and the
   * costliest, for offline renders) or 'auto', the model's own (cubic in the
   * sf2 model, linear in the basic one), the default. `polyphony` is the most
   * voices at once (1 to 65535; the library's default 1024 when left out): a
   * note that finds no room ends the least missed voices.
   */
  constructor(synth, { sampleRate = 44100, mode = KIV_STEREO_INTERLEAVED, maxVoices = 0, model, interpolation, polyphony } = {}) {
    this.wasm = synth.wasm;
    this.x = synth.x;
    this.synth = synth;
    this.scratch = this.wasm.alloc(MIDI_SCRATCH);
    let modelNumber, interpolationNumber;
    try {
      modelNumber = model === undefined || model === null ? this.x.kivweb_default_model() : this.modelNumber(model);
      interpolationNumber = interpolation === undefined || interpolation === null
        ? KIV_INTERPOLATION_AUTO : this.interpolationNumber(interpolation);
    } catch (err) {
      this.wasm.free(this.scratch);
      throw err;
    }
    if (maxVoices > 0) this.x.kiv_set_max_voices(synth.font, maxVoices | 0);
    this.player = this.x.kiv_midi_player_create(synth.font, sampleRate | 0, mode);
    if (!this.player) {
      this.wasm.free(this.scratch);
      throw new KivError('bad-argument', `kiv: cannot play at ${sampleRate} Hz, or another player plays this font`);
    }
    this.x.kiv_midi_player_set_model(this.player, modelNumber);
    // Always set: the font keeps an earlier player's choice otherwise.
    this.x.kiv_midi_player_set_interpolation(this.player, interpolationNumber);
    if (polyphony !== undefined && polyphony !== null &&
        !(Number.isInteger(polyphony) && this.x.kiv_midi_player_set_polyphony(this.player, polyphony))) {
      this.x.kiv_midi_player_destroy(this.player);
      this.wasm.free(this.scratch);
      throw new KivError('bad-argument', `kiv: polyphony ${polyphony} is not 1 to 65535`);
    }
    this.song = null;
    this.effects = 0;
    this.sampleRate = sampleRate | 0;
  }

  // Puts a name of lower-case letters and digits into the scratch as a C
  // string, for the library to look up; false for anything else.
  scratchName(name) {
    const text = typeof name === 'string' ? name : '';
    if (!(text.length > 0 && text.length < MIDI_SCRATCH && /^[a-z0-9]+$/.test(text))) return false;
    this.wasm.refresh();
    const u8 = this.wasm.u8;
    for (let i = 0; i < text.length; i++) u8[this.scratch + i] = text.charCodeAt(i);
    u8[this.scratch + text.length] = 0;
    return true;
  }

  // The library's number of a model name, which it alone defines.
  modelNumber(name) {
    const number = this.scratchName(name) ? this.x.kiv_model_from_name(this.scratch) : -1;
    if (number < 0) throw new KivError('bad-argument', `kiv: no model "${name}" (sf2 or basic)`);
    return number;
  }

  // The library's number of an interpolation name; 'auto' is KIV_INTERPOLATION_AUTO.
  interpolationNumber(name) {
    const number = this.scratchName(name) ? this.x.kiv_interpolation_from_name(this.scratch) : -2;
    if (number < KIV_INTERPOLATION_AUTO)
      throw new KivError('bad-argument', `kiv: no interpolation "${name}" (linear, cubic, sinc or auto)`);
    return number;
  }

  /** The synthesis model the font plays: 'sf2' or 'basic'. */
  get model() {
    return this.wasm.cstring(this.x.kiv_model_name(this.x.kiv_get_model(this.synth.font)));
  }

  /** The interpolation later notes take: 'linear', 'cubic' or 'sinc' ('auto' resolved by the model). */
  get interpolation() {
    return this.wasm.cstring(this.x.kiv_interpolation_name(this.x.kiv_midi_player_get_interpolation(this.player)));
  }

  /**
   * Renders through reverb and chorus presets ({ reverb: 'hall', chorus:
   * 'default' }; either may be 'off'), or dry with null. Allocates the
   * effects unit here, never while rendering.
   */
  setEffects(effects) {
    let fx = 0;
    if (effects) {
      const reverb = presetNumber(REVERBS, effects.reverb, 'reverb');
      const chorus = presetNumber(CHORUSES, effects.chorus, 'chorus');
      if (reverb || chorus) {
        fx = this.x.kivweb_effects(this.sampleRate, reverb, chorus);
        if (!fx) throw new KivError('out-of-memory', 'kiv: out of memory');
      }
    }
    this.x.kiv_midi_player_set_effects(this.player, fx);
    if (this.effects) this.x.kiv_effects_free(this.effects);
    this.effects = fx;
  }

  /** Plays a song from its start (or detaches the song with null). */
  setSong(song) {
    if (!this.x.kiv_midi_player_set_song(this.player, song ? song.song : 0)) {
      this.song = null;
      throw new KivError('out-of-memory', 'kiv: out of memory');
    }
    this.song = song;
  }

  /** Renders frames frames into the module's memory at ptr; returns the frames rendered. */
  render(ptr, frames) {
    return this.x.kiv_midi_player_render_float(this.player, ptr, frames | 0);
  }

  /** Raw MIDI bytes, applied at the start of the next render call. Never allocates. */
  midi(bytes) {
    this.wasm.refresh();
    const u8 = this.wasm.u8;
    for (let at = 0; at < bytes.length; at += MIDI_SCRATCH) {
      const n = Math.min(MIDI_SCRATCH, bytes.length - at);
      for (let i = 0; i < n; i++) u8[this.scratch + i] = bytes[at + i];
      this.x.kiv_midi_player_midi(this.player, this.scratch, n, 0);
    }
  }

  /** One channel message of up to three bytes, without creating an array. */
  message(status, data1, data2) {
    this.wasm.refresh();
    const u8 = this.wasm.u8;
    u8[this.scratch] = status;
    u8[this.scratch + 1] = data1 & 0x7f;
    u8[this.scratch + 2] = data2 & 0x7f;
    this.x.kiv_midi_player_midi(this.player, this.scratch, 3, 0);
  }

  noteOn(channel, key, velocity) {
    this.message(0x90 | (channel & 15), key, Math.max(0, Math.min(127, Math.round(velocity))));
  }

  noteOff(channel, key) {
    this.message(0x80 | (channel & 15), key, 0);
  }

  setPaused(paused) { this.x.kiv_midi_player_set_paused(this.player, paused ? 1 : 0); }
  get paused() { return this.x.kiv_midi_player_paused(this.player) !== 0; }
  seek(seconds) { this.x.kiv_midi_player_seek(this.player, seconds); }
  get position() { return this.x.kiv_midi_player_position(this.player); }
  get finished() { return this.x.kiv_midi_player_finished(this.player) !== 0; }
  /** Frames still to render until finished (an upper bound). */
  framesLeft() { return Number(this.x.kiv_midi_player_frames_left(this.player)); }
  /** The most voices at once. */
  get polyphony() { return this.x.kiv_midi_player_polyphony(this.player); }

  setTail(seconds) { this.x.kiv_midi_player_set_tail(this.player, seconds); }
  /** Gain in dB taken by later notes. */
  setGain(db) { this.x.kiv_midi_player_set_gain(this.player, Math.fround(db)); }
  /** A linear factor on the mix, at once. */
  setMasterGain(gain) { this.x.kiv_midi_player_set_master_gain(this.player, Math.fround(gain)); }
  resetChannels() { this.x.kiv_midi_player_reset_channels(this.player); }

  destroy() {
    if (this.player) {
      this.x.kiv_midi_player_destroy(this.player);
      if (this.effects) this.x.kiv_effects_free(this.effects);
      this.wasm.free(this.scratch);
    }
    this.player = 0;
    this.effects = 0;
  }
}
