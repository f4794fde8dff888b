// The page: a font and a song (the example font and the demo song at first),
// a player in the audio thread, a preset list, a keyboard and WAV download.
import { Kiv, KivNode, KivError } from './kiv.js';

const $ = (id) => document.getElementById(id);
const KEYBOARD_CHANNEL = 15; // the keyboard plays on MIDI channel 16, out of the song's way

const state = {
  kiv: null,
  font: null,        // Font on this thread: presets and offline rendering
  fontBytes: null,
  fontName: '',
  song: null,        // Song on this thread
  songBytes: null,
  songName: '',
  ctx: null,
  node: null,
  audioReady: null,  // promise of the audio thread's set-up
  preset: 0,
  octave: 4,
  seeking: false,
};

// The chosen room: a reverb preset with the chorus, or dry.
function effects() {
  const reverb = $('effects').value;
  return reverb === 'off' ? null : { reverb, chorus: 'default' };
}

function showError(err) {
  const box = $('error');
  if (!err) {
    box.hidden = true;
    box.textContent = '';
    return;
  }
  box.textContent = err instanceof KivError ? err.message : `Something went wrong: ${err.message ?? err}`;
  box.hidden = false;
}

function formatTime(seconds) {
  if (!Number.isFinite(seconds) || seconds < 0) seconds = 0;
  const s = Math.floor(seconds);
  const h = Math.floor(s / 3600), m = Math.floor((s % 3600) / 60), r = s % 60;
  const mm = h ? String(m).padStart(2, '0') : String(m);
  return `${h ? h + ':' : ''}${mm}:${String(r).padStart(2, '0')}`;
}

// ---- Files

async function setFont(bytes, name) {
  const font = await state.kiv.loadFont(bytes, { name: `"${name}"` });
  if (state.font) state.font.close();
  state.font = font;
  state.fontBytes = bytes;
  state.fontName = name;
  $('font-name').textContent = name;
  state.preset = 0;
  renderPresets();
  if (state.node) {
    await state.node.loadFont(bytes, { name: `"${name}"` });
    await state.node.selectPreset(KEYBOARD_CHANNEL, state.preset);
  }
  updateControls();
}

async function setSong(bytes, name) {
  const song = await state.kiv.loadMidi(bytes, { name: `"${name}"` });
  state.song = song;
  state.songBytes = bytes;
  state.songName = name;
  $('song-name').textContent = `${name} (${formatTime(song.duration)})`;
  if (state.node) await state.node.loadSong(bytes, { name: `"${name}"` });
  $('seek').max = String(song.duration);
  $('seek').value = '0';
  setPlaying(false);
  updateTime(0, song.duration);
  updateControls();
}

async function openFile(file) {
  showError(null);
  try {
    const bytes = new Uint8Array(await file.arrayBuffer());
    const lower = file.name.toLowerCase();
    if (lower.endsWith('.mid') || lower.endsWith('.midi') || lower.endsWith('.smf')) await setSong(bytes, file.name);
    else if (lower.endsWith('.sf2')) await setFont(bytes, file.name);
    else if (bytes[0] === 0x4d && bytes[1] === 0x54) await setSong(bytes, file.name); // "MThd"
    else await setFont(bytes, file.name);
  } catch (err) {
    showError(err);
  }
}

async function fetchBytes(url) {
  const r = await fetch(url);
  if (!r.ok) throw new KivError('fetch', `Cannot fetch ${url} (HTTP ${r.status}).`);
  return new Uint8Array(await r.arrayBuffer());
}

// ---- Audio thread

// An AudioContext may start only after a user gesture, so the audio thread is
// set up on the first click or key.
function ensureAudio() {
  if (!state.audioReady) {
    state.audioReady = (async () => {
      const ctx = new AudioContext({ latencyHint: 'interactive' });
      const node = await KivNode.create(ctx, { maxVoices: 512 });
      node.connect(ctx.destination);
      node.gain = Number($('volume').value);
      await node.setEffects(effects());
      node.onended = () => setPlaying(false);
      await node.loadFont(state.fontBytes, { name: `"${state.fontName}"` });
      await node.selectPreset(KEYBOARD_CHANNEL, state.preset);
      if (state.songBytes) await node.loadSong(state.songBytes, { name: `"${state.songName}"` });
      state.ctx = ctx;
      state.node = node;
      startMidiInput();
      requestAnimationFrame(tick);
      return node;
    })();
    state.audioReady.catch((err) => {
      state.audioReady = null;
      showError(err);
    });
  }
  if (state.ctx && state.ctx.state !== 'running') state.ctx.resume();
  return state.audioReady;
}

function setPlaying(playing) {
  $('play').classList.toggle('playing', playing);
  $('play').setAttribute('aria-label', playing ? 'Pause' : 'Play');
}

function updateTime(position, duration) {
  $('time').textContent = `${formatTime(position)} / ${formatTime(duration)}`;
  if (!state.seeking) $('seek').value = String(position);
}

function tick() {
  const node = state.node;
  if (!node) return;
  const level = node.level;
  const dbWidth = (v) => (v > 0 ? Math.max(0, Math.min(1, (20 * Math.log10(v) + 48) / 48)) : 0);
  $('meter-l').style.width = `${(dbWidth(level.left) * 100).toFixed(1)}%`;
  $('meter-r').style.width = `${(dbWidth(level.right) * 100).toFixed(1)}%`;
  if (state.song) {
    updateTime(node.position, state.song.duration);
    setPlaying(node.playing);
  }
  requestAnimationFrame(tick);
}

function startMidiInput() {
  const status = $('midi-status');
  if (!navigator.requestMIDIAccess) {
    status.textContent = 'This browser has no Web MIDI.';
    return;
  }
  navigator.requestMIDIAccess().then((access) => {
    const attach = () => {
      let count = 0;
      for (const input of access.inputs.values()) {
        input.onmidimessage = (e) => state.node && state.node.midi(e.data);
        count++;
      }
      status.textContent = count ? `MIDI input: ${count} device${count > 1 ? 's' : ''}.` : 'No MIDI input connected.';
    };
    attach();
    access.onstatechange = attach;
  }, () => { status.textContent = 'Web MIDI was not allowed.'; });
}

// ---- Controls

function updateControls() {
  const hasSong = !!(state.song && state.font);
  $('play').disabled = !hasSong;
  $('seek').disabled = !hasSong;
  $('download').disabled = !hasSong;
}

function renderPresets() {
  const list = $('presets');
  list.replaceChildren();
  for (const p of state.font.presets) {
    const li = document.createElement('li');
    li.setAttribute('role', 'option');
    li.setAttribute('aria-selected', String(p.index === state.preset));
    li.dataset.index = String(p.index);
    const num = document.createElement('span');
    num.className = 'num';
    num.textContent = `${String(p.bank).padStart(3, '0')}:${String(p.program).padStart(3, '0')}`;
    const name = document.createElement('span');
    name.className = 'name';
    name.textContent = p.name;
    li.append(num, name);
    li.title = p.name;
    list.append(li);
  }
}

$('presets').addEventListener('click', async (e) => {
  const li = e.target.closest('li');
  if (!li) return;
  state.preset = Number(li.dataset.index);
  for (const other of $('presets').children) other.setAttribute('aria-selected', String(other === li));
  try {
    const node = await ensureAudio();
    await node.selectPreset(KEYBOARD_CHANNEL, state.preset);
  } catch (err) {
    showError(err);
  }
});

$('play').addEventListener('click', async () => {
  try {
    const node = await ensureAudio();
    if (node.playing) node.pause();
    else node.play();
    setPlaying(!node.playing);
  } catch (err) {
    showError(err);
  }
});

$('seek').addEventListener('input', () => {
  state.seeking = true;
  $('time').textContent = `${formatTime(Number($('seek').value))} / ${formatTime(state.song?.duration ?? 0)}`;
});
$('seek').addEventListener('change', async () => {
  state.seeking = false;
  try {
    const node = await ensureAudio();
    node.seek(Number($('seek').value));
  } catch (err) {
    showError(err);
  }
});

$('effects').addEventListener('change', () => {
  if (state.node) state.node.setEffects(effects()).catch(showError);
});

$('volume').addEventListener('input', () => {
  if (state.node) state.node.gain = Number($('volume').value);
});

$('download').addEventListener('click', async () => {
  const button = $('download');
  const bar = $('render-progress');
  button.disabled = true;
  bar.hidden = false;
  showError(null);
  try {
    const blob = await state.kiv.renderWav(state.font, state.song, {
      sampleRate: 44100,
      effects: effects(),
      onProgress: (done) => { bar.firstElementChild.style.width = `${(done * 100).toFixed(1)}%`; },
    });
    const a = document.createElement('a');
    a.href = URL.createObjectURL(blob);
    a.download = state.songName.replace(/\.(mid|midi|smf)$/i, '') + '.wav';
    document.body.append(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(a.href), 60000);
  } catch (err) {
    showError(err);
  } finally {
    button.disabled = false;
    bar.hidden = true;
    bar.firstElementChild.style.width = '0';
  }
});

$('font-file').addEventListener('change', (e) => { if (e.target.files[0]) openFile(e.target.files[0]); e.target.value = ''; });
$('song-file').addEventListener('change', (e) => { if (e.target.files[0]) openFile(e.target.files[0]); e.target.value = ''; });
document.addEventListener('dragover', (e) => { e.preventDefault(); document.body.classList.add('dragging'); });
document.addEventListener('dragleave', () => document.body.classList.remove('dragging'));
document.addEventListener('drop', (e) => {
  e.preventDefault();
  document.body.classList.remove('dragging');
  for (const file of e.dataTransfer.files) openFile(file);
});

// ---- Keyboard

const NOTE_NAMES = ['C', 'C♯', 'D', 'D♯', 'E', 'F', 'F♯', 'G', 'G♯', 'A', 'A♯', 'B'];
const BLACK = new Set([1, 3, 6, 8, 10]);
// Two octaves on the two letter rows, with the black keys on the rows above.
const COMPUTER_KEYS = 'zsxdcvgbhnjmq2w3er5t6y7u';
const keysDown = new Map(); // pointer id or key code -> MIDI key

function keyCount() {
  return window.innerWidth < 600 ? 12 : 24;
}

function buildKeyboard() {
  const board = $('keyboard');
  board.replaceChildren();
  const first = 12 * (state.octave + 1);
  const count = keyCount();
  const whites = [];
  for (let i = 0; i < count; i++) if (!BLACK.has(i % 12)) whites.push(i);
  const whiteWidth = 100 / whites.length;
  let whiteIndex = 0;
  for (let i = 0; i < count; i++) {
    const key = first + i;
    const el = document.createElement('div');
    el.dataset.key = String(key);
    const label = COMPUTER_KEYS[i] ? COMPUTER_KEYS[i].toUpperCase() : '';
    if (BLACK.has(i % 12)) {
      el.className = 'key black';
      el.style.left = `${(whiteIndex - 0.32) * whiteWidth}%`;
      el.style.width = `${whiteWidth * 0.64}%`;
    } else {
      el.className = 'key white';
      whiteIndex++;
    }
    // C keys carry their octave; on a wide screen every key shows its computer key.
    const note = i % 12 === 0 ? `C${state.octave + Math.floor(i / 12)}` : '';
    el.textContent = [note, window.innerWidth >= 600 ? label : ''].filter(Boolean).join('\n');
    board.append(el);
  }
  $('octave').textContent = `C${state.octave}`;
}

function pressKey(id, key) {
  if (keysDown.has(id) || key < 0 || key > 127) return;
  keysDown.set(id, key);
  const el = $('keyboard').querySelector(`[data-key="${key}"]`);
  if (el) el.classList.add('down');
  ensureAudio().then((node) => node.noteOn(KEYBOARD_CHANNEL, key, 100), showError);
}

function releaseKey(id) {
  const key = keysDown.get(id);
  if (key === undefined) return;
  keysDown.delete(id);
  if (![...keysDown.values()].includes(key)) {
    const el = $('keyboard').querySelector(`[data-key="${key}"]`);
    if (el) el.classList.remove('down');
  }
  if (state.node) state.node.noteOff(KEYBOARD_CHANNEL, key);
}

const board = $('keyboard');
board.addEventListener('pointerdown', (e) => {
  const el = e.target.closest('.key');
  if (!el) return;
  board.setPointerCapture(e.pointerId);
  pressKey(`p${e.pointerId}`, Number(el.dataset.key));
});
board.addEventListener('pointermove', (e) => {
  const id = `p${e.pointerId}`;
  if (!keysDown.has(id)) return;
  const el = document.elementFromPoint(e.clientX, e.clientY)?.closest('.key');
  if (el && Number(el.dataset.key) !== keysDown.get(id)) {
    releaseKey(id);
    pressKey(id, Number(el.dataset.key));
  }
});
for (const type of ['pointerup', 'pointercancel']) board.addEventListener(type, (e) => releaseKey(`p${e.pointerId}`));

document.addEventListener('keydown', (e) => {
  if (e.repeat || e.ctrlKey || e.metaKey || e.altKey || e.target.closest('input, select, textarea')) return;
  const i = COMPUTER_KEYS.indexOf(e.key.toLowerCase());
  if (i < 0) return;
  e.preventDefault();
  pressKey(`k${e.code}`, 12 * (state.octave + 1) + i);
});
document.addEventListener('keyup', (e) => releaseKey(`k${e.code}`));
window.addEventListener('blur', () => { for (const id of [...keysDown.keys()]) releaseKey(id); });

$('oct-down').addEventListener('click', () => { if (state.octave > 0) { state.octave--; buildKeyboard(); } });
$('oct-up').addEventListener('click', () => { if (state.octave < 8) { state.octave++; buildKeyboard(); } });
let lastCount = keyCount();
window.addEventListener('resize', () => { if (keyCount() !== lastCount) { lastCount = keyCount(); buildKeyboard(); } });

// ---- Start: the example font and the demo song

buildKeyboard();
const ready = (async () => {
  try {
    state.kiv = await Kiv.create();
    $('engine').textContent = `WebAssembly${state.kiv.simd ? ' SIMD' : ''}`;
    await setFont(await fetchBytes('velmora-subset.sf2'), 'velmora-subset.sf2');
    await setSong(await fetchBytes('demo.mid'), 'demo.mid');
  } catch (err) {
    showError(err);
  }
})();

// For scripts and tests: the page's state, once the example files are in.
window.kivApp = { state, ready, openFile, ensureAudio };
