// The audio-thread side of KivNode: a kiv instance of its own whose player
// renders each quantum straight into the node's output.
//
// Once a font and a song are loaded nothing here allocates per block: the
// voice pool is fixed, the render buffer is made once, the typed views are
// remade only if the module's memory grows (which playing never makes it do),
// live messages go through a fixed scratch buffer, and the status (position,
// level) goes into a shared array when the page has one, or is posted a few
// times a second.
import { Wasm, Synth, Song, Player, KivError, OutputMode } from './kiv-core.js';

const MAX_FRAMES = 128; // a render quantum; longer ones are rendered in pieces
const STATUS_EVERY = 16; // quanta between status reports (about 20 per second)

// Layout of the shared status array (Float64Array), also read by kiv.js.
const S_SEQUENCE = 0, S_POSITION = 1, S_DURATION = 2, S_PLAYING = 3, S_PEAK_L = 4, S_PEAK_R = 5, S_VOICES = 6,
  S_ENDED = 7;

class KivProcessor extends AudioWorkletProcessor {
  constructor(options) {
    super();
    const o = options.processorOptions || {};
    this.wasm = Wasm.instantiateSync(o.wasm);
    this.maxVoices = o.maxVoices > 0 ? o.maxVoices | 0 : 256;
    this.model = o.model; // undefined: the library's default model
    this.interpolation = o.interpolation; // undefined: the model's own
    this.polyphony = o.polyphony; // undefined: the library's default
    this.buffer = this.wasm.alloc(2 * MAX_FRAMES * 4);
    this.status = o.status ? new Float64Array(o.status) : null;
    this.synth = null;
    this.player = null;
    this.song = null;
    this.playing = false;
    this.gain = 1;
    this.effects = null;
    this.presets = new Int32Array(16).fill(-1); // presets chosen from the list, by channel
    this.peakL = 0;
    this.peakR = 0;
    this.quanta = 0;
    this.endedCount = 0;
    this.port.onmessage = (e) => this.onMessage(e.data);
  }

  onMessage(m) {
    if (!m || typeof m !== 'object') return;
    // Live input comes often and needs no answer.
    const p = this.player;
    switch (m.type) {
      case 'noteOn': if (p) p.noteOn(m.channel, m.key, m.velocity); return;
      case 'noteOff': if (p) p.noteOff(m.channel, m.key); return;
      case 'midi': if (p && m.bytes) p.midi(m.bytes); return;
      case 'gain':
        this.gain = Number.isFinite(m.value) && m.value >= 0 ? m.value : 1;
        if (p) p.setMasterGain(this.gain);
        return;
      case 'play': this.setPlaying(true); return;
      case 'pause': this.setPlaying(false); return;
      case 'seek':
        if (p && this.song) {
          p.seek(Number(m.seconds) || 0);
          this.applyPresets();
          this.report();
        }
        return;
      default: break;
    }
    let result;
    try {
      result = this.command(m);
    } catch (err) {
      this.port.postMessage({ id: m.id, error: err.message, code: err.code || 'error' });
      return;
    }
    // The status goes first, so that a caller who awaits an answer finds it up to date.
    this.report();
    this.port.postMessage({ id: m.id, result });
  }

  command(m) {
    switch (m.type) {
      case 'loadFont': {
        const synth = Synth.load(this.wasm, m.bytes, m.name);
        let player;
        try {
          player = new Player(synth, { sampleRate, mode: OutputMode.separate, maxVoices: this.maxVoices, model: this.model,
            interpolation: this.interpolation, polyphony: this.polyphony });
          player.setEffects(this.effects);
          if (this.song) player.setSong(this.song);
        } catch (err) {
          if (player) player.destroy();
          synth.close();
          throw err;
        }
        if (this.player) this.player.destroy();
        if (this.synth) this.synth.close();
        this.synth = synth;
        this.player = player;
        player.setMasterGain(this.gain);
        this.presets.fill(-1);
        this.playing = false;
        player.setPaused(true);
        this.report();
        return { presets: synth.presets(), model: player.model, interpolation: player.interpolation };
      }
      case 'loadSong': {
        const song = Song.load(this.wasm, m.bytes, m.name);
        if (this.player) {
          try {
            this.player.setSong(song);
          } catch (err) {
            song.close();
            throw err;
          }
          this.player.setPaused(true);
          this.applyPresets();
        }
        if (this.song) this.song.close();
        this.song = song;
        this.playing = false;
        this.report();
        return { duration: song.duration };
      }
      case 'preset':
        if (!this.synth) throw new KivError('no-font', 'kiv: no font is loaded');
        if (m.channel >= 0 && m.channel < 16) this.presets[m.channel] = m.index;
        this.synth.selectPreset(m.channel, m.index);
        return null;
      case 'effects':
        if (this.player) this.player.setEffects(m.effects);
        this.effects = m.effects;
        return null;
      case 'allSoundsOff':
        if (this.player) {
          this.player.resetChannels();
          this.applyPresets();
        }
        return null;
      case 'allocations':
        return this.wasm.allocations();
      default:
        throw new KivError('bad-argument', `kiv: unknown message "${m.type}"`);
    }
  }

  // A seek or a new song resets the channels; presets picked from the list
  // come back on theirs.
  applyPresets() {
    for (let ch = 0; ch < 16; ch++) if (this.presets[ch] >= 0) this.synth.selectPreset(ch, this.presets[ch]);
  }

  setPlaying(playing) {
    const p = this.player;
    if (!p || !this.song) return;
    if (playing && p.finished) {
      p.seek(0);
      this.applyPresets();
    }
    this.playing = playing;
    p.setPaused(!playing);
    this.report();
  }

  process(inputs, outputs) {
    const out = outputs[0];
    if (!out || out.length === 0 || !this.player) return true; // outputs start as silence
    const frames = out[0].length;
    const left = out[0];
    const right = out.length > 1 ? out[1] : null;
    const wasm = this.wasm;
    let peakL = this.peakL, peakR = this.peakR;
    for (let done = 0; done < frames; done += MAX_FRAMES) {
      const n = Math.min(MAX_FRAMES, frames - done);
      this.player.render(this.buffer, n);
      wasm.refresh();
      const f32 = wasm.f32;
      const l0 = this.buffer >> 2, r0 = l0 + n;
      for (let i = 0; i < n; i++) {
        const l = f32[l0 + i], r = f32[r0 + i];
        const al = l < 0 ? -l : l, ar = r < 0 ? -r : r;
        if (al > peakL) peakL = al;
        if (ar > peakR) peakR = ar;
        if (right) {
          left[done + i] = l;
          right[done + i] = r;
        } else {
          left[done + i] = 0.5 * (l + r);
        }
      }
    }
    this.peakL = peakL;
    this.peakR = peakR;
    if (this.playing && this.player.finished) {
      this.playing = false;
      this.player.setPaused(true);
      this.endedCount++;
      if (!this.status) this.port.postMessage({ type: 'ended' });
      this.report();
    }
    if (++this.quanta >= STATUS_EVERY) {
      this.quanta = 0;
      this.report();
      this.peakL = 0;
      this.peakR = 0;
    }
    return true;
  }

  report() {
    const p = this.player;
    const position = p && this.song ? p.position : 0;
    const duration = this.song ? this.song.duration : 0;
    const voices = this.synth ? this.synth.activeVoices() : 0;
    if (this.status) {
      const s = this.status;
      s[S_POSITION] = position;
      s[S_DURATION] = duration;
      s[S_PLAYING] = this.playing ? 1 : 0;
      s[S_PEAK_L] = this.peakL;
      s[S_PEAK_R] = this.peakR;
      s[S_VOICES] = voices;
      s[S_ENDED] = this.endedCount;
      s[S_SEQUENCE]++;
    } else {
      this.port.postMessage({
        type: 'status', position, duration, playing: this.playing, peakL: this.peakL, peakR: this.peakR, voices,
      });
    }
  }
}

registerProcessor('kiv-processor', KivProcessor);
