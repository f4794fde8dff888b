// kiv's browser build in headless Chromium: the page, the AudioWorklet player,
// offline rendering against the native library, bad input, and screenshots.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { start, root, artifacts } from './browser.mjs';

// The page is served cross-origin isolated, where KivNode shares its status
// with the audio thread through memory, and once more without, where the
// status comes as messages.
let env, plainEnv;
before(async () => {
  env = await start({ mounts: { '/artifacts/': artifacts } });
  plainEnv = await start({ isolated: false });
  fs.mkdirSync(artifacts, { recursive: true });
});
after(async () => {
  if (env) await env.stop();
  if (plainEnv) await plainEnv.stop();
});

async function openPage(options, on = env) {
  const page = await on.page(options);
  await page.goto(on.base + 'index.html');
  await page.evaluate(() => window.kivApp.ready);
  return page;
}

const exampleFont = fs.readFileSync(path.join(root, 'kiv/examples/velmora-subset.sf2'));
const demoSong = fs.readFileSync(path.join(root, 'kiv/examples/demo.mid'));

test('the page loads the example font and the demo song', async () => {
  const page = await openPage();
  assert.equal(await page.textContent('#font-name'), 'velmora-subset.sf2');
  assert.match(await page.textContent('#song-name'), /^demo\.mid \(0:3\d\)$/);
  const names = await page.$$eval('#presets li .name', (els) => els.map((e) => e.textContent));
  assert.deepEqual(names, ['Velmora Piano', 'Velmora Organ', 'Velmora Bass', 'Velmora Lead', 'Velmora Pad é', 'Velmora Kit']);
  assert.equal(await page.isHidden('#error'), true);
  assert.equal(await page.isEnabled('#play'), true);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('a General MIDI font opened from the file picker lists its presets and plays the song aloud',
  { skip: !fs.existsSync('/usr/share/sounds/sf2/TimGM6mb.sf2') && 'TimGM6mb is not installed (scripts/setup.sh installs it)' },
  async () => {
    const page = await openPage();
    await page.setInputFiles('#font-file', '/usr/share/sounds/sf2/TimGM6mb.sf2');
    await page.waitForFunction(() => document.getElementById('font-name').textContent === 'TimGM6mb.sf2');
    const presets = await page.$$eval('#presets li .name', (els) => els.map((e) => e.textContent));
    assert.ok(presets.length > 128, `only ${presets.length} presets`);
    await page.click('#play');
    // The page's own AudioContext plays in real time.
    await page.waitForFunction(() => window.kivApp.state.node && window.kivApp.state.node.position > 1, null,
      { timeout: 20000 });
    const level = await page.evaluate(() => window.kivApp.state.node.level);
    assert.ok(level.voices > 0 && Math.max(level.left, level.right) > 0.001, JSON.stringify(level));
    assert.match(await page.textContent('#time'), /^0:0[1-9] \/ 0:35$/);
    assert.equal(await page.isHidden('#error'), true);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

test('the on-screen keyboard plays with the computer keys and the mouse', async () => {
  const page = await openPage();
  await page.click('#presets li:nth-child(2)'); // the organ, which sounds while held; starts the audio
  await page.waitForFunction(() => window.kivApp.state.node);
  const voices = () => page.evaluate(() => window.kivApp.state.node.level.voices);
  const settle = () => page.waitForTimeout(250);
  await page.keyboard.down('q'); // C5
  await settle();
  assert.ok(await voices() > 0, 'the computer key plays nothing');
  assert.equal(await page.getAttribute('[data-key="72"]', 'class'), 'key white down');
  await page.keyboard.up('q');
  await page.waitForFunction(() => window.kivApp.state.node.level.voices === 0, null, { timeout: 5000 });
  const key = await page.$('[data-key="64"]'); // E4
  const box = await key.boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height - 10);
  await page.mouse.down();
  await settle();
  assert.ok(await voices() > 0, 'the mouse plays nothing');
  await page.mouse.up();
  await page.waitForFunction(() => window.kivApp.state.node.level.voices === 0, null, { timeout: 5000 });
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('"Download WAV" renders the song offline into a float WAV file', async () => {
  const page = await env.page();
  await page.goto(env.base + 'index.html');
  await page.evaluate(() => window.kivApp.ready);
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#download')]);
  assert.equal(download.suggestedFilename(), 'demo.wav');
  const wav = fs.readFileSync(await download.path());
  assert.equal(wav.toString('latin1', 0, 4) + wav.toString('latin1', 8, 16), 'RIFFWAVEfmt ');
  assert.equal(wav.readUInt16LE(20), 3); // IEEE float
  assert.equal(wav.readUInt16LE(22), 2);
  assert.equal(wav.readUInt32LE(24), 44100);
  const frames = wav.readUInt32LE(40) / 8;
  assert.ok(frames > 35 * 44100 && frames < 46 * 44100, `${frames} frames`);
  assert.equal(await page.isEnabled('#download'), true);
  await page.context().close();
});

test('damaged fonts and bad MIDI files give a readable error and leave the page working', async () => {
  const page = await openPage();
  const cases = [
    { input: '#font-file', name: 'cut.sf2', bytes: exampleFont.subarray(0, 3000), error: /Cannot load "cut\.sf2": the SoundFont is damaged/ },
    { input: '#font-file', name: 'notes.sf2', bytes: Buffer.from('just some text, no font'), error: /Cannot load "notes\.sf2": it is not a SoundFont 2 file/ },
    { input: '#song-file', name: 'cut.mid', bytes: demoSong.subarray(0, 40), error: /Cannot load "cut\.mid": .*byte \d+/ },
    { input: '#song-file', name: 'text.mid', bytes: Buffer.from('MThd is not enough'), error: /Cannot load "text\.mid": / },
  ];
  for (const c of cases) {
    await page.setInputFiles(c.input, { name: c.name, mimeType: 'application/octet-stream', buffer: c.bytes });
    await page.waitForSelector('#error:not([hidden])');
    assert.match(await page.textContent('#error'), c.error, c.name);
    // The example files stay loaded.
    assert.equal(await page.textContent('#font-name'), 'velmora-subset.sf2');
    assert.match(await page.textContent('#song-name'), /^demo\.mid/);
    await page.evaluate(() => { document.getElementById('error').hidden = true; });
  }
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('corrupted fonts and songs are refused or played quickly, never hang the page', async () => {
  const page = await openPage();
  const result = await page.evaluate(async ({ font, song }) => {
    const { kiv } = window.kivApp.state;
    const { Player } = await import('./kiv-core.js');
    let seed = 12345;
    const rand = () => ((seed = (seed * 1103515245 + 12345) >>> 0) / 2 ** 32);
    const mutate = (src) => {
      const b = Uint8Array.from(src);
      const n = 1 + Math.floor(rand() * 16);
      for (let i = 0; i < n; i++) b[Math.floor(rand() * b.length)] = Math.floor(rand() * 256);
      return rand() < 0.3 ? b.subarray(0, Math.floor(rand() * b.length)) : b;
    };
    const t0 = performance.now();
    let fonts = 0, songs = 0, slowest = 0;
    for (let i = 0; i < 150; i++) {
      const t = performance.now();
      try {
        const f = await kiv.loadFont(mutate(font));
        const player = new Player(f.synth, { maxVoices: 32 });
        for (let p = 0; p < f.presets.length; p++) {
          f.synth.selectPreset(0, p);
          player.noteOn(0, 36 + 7 * p, 100);
        }
        const buf = f.synth.wasm.alloc(2 * 4096 * 4);
        player.render(buf, 4096);
        f.synth.wasm.free(buf);
        player.destroy();
        f.close();
        fonts++;
      } catch (e) {
        if (e.name !== 'KivError') throw e;
      }
      try {
        const s = await kiv.loadMidi(mutate(song));
        s.close();
        songs++;
      } catch (e) {
        if (e.name !== 'KivError') throw e;
      }
      slowest = Math.max(slowest, performance.now() - t);
    }
    return { fonts, songs, ms: performance.now() - t0, slowest };
  }, { font: [...exampleFont], song: [...demoSong] });
  // Generous bounds: a hang would take forever, not a few seconds.
  assert.ok(result.slowest < 5000, JSON.stringify(result));
  assert.ok(result.fonts > 0 && result.songs > 0, JSON.stringify(result));
  await page.context().close();
});

test('notes played through the AudioWorklet sound, and playing allocates nothing', async () => {
  const page = await openPage();
  const r = await page.evaluate(async () => {
    const { KivNode } = await import('./kiv.js');
    const ctx = new OfflineAudioContext(2, 2 * 44100, 44100);
    const node = await KivNode.create(ctx, { maxVoices: 64 });
    node.connect(ctx.destination);
    const font = await (await fetch('velmora-subset.sf2')).arrayBuffer();
    const presets = await node.loadFont(font);
    await node.selectPreset(0, 1); // the organ: it sounds as long as the key is held
    node.noteOn(0, 60, 100);
    node.midi([0x90, 64, 100, 67, 100]); // running status
    const before = await node.allocations();
    // Half a second in, the allocation count is taken again from the audio thread.
    let during = null;
    // An offline context renders ahead of the messages it is sent: a round
    // trip to the audio thread makes sure they have arrived before it goes on.
    ctx.suspend(0.5).then(async () => {
      during = await node.allocations();
      node.midi([0x80, 60, 0, 0x80, 64, 0, 0x80, 67, 0]);
      await node.allocations();
      ctx.resume();
    });
    const buffer = await ctx.startRendering();
    const rms = (from, to) => {
      let sum = 0;
      for (let ch = 0; ch < 2; ch++) {
        const d = buffer.getChannelData(ch);
        for (let i = from; i < to; i++) sum += d[i] * d[i];
      }
      return Math.sqrt(sum / (2 * (to - from)));
    };
    return { presets: presets.length, before, during, held: rms(4410, 22050), end: rms(88200 - 4410, 88200) };
  });
  assert.equal(r.presets, 6);
  assert.ok(r.held > 0.01, `held notes are silent: ${r.held}`);
  assert.ok(r.end < r.held / 100, `released notes still sound: ${r.end} against ${r.held}`);
  assert.equal(r.during, r.before, 'the audio thread allocated while playing');
  await page.context().close();
});

for (const isolated of [true, false]) test(`the demo song plays in the AudioWorklet, with pause and seek (${isolated ? 'shared status' : 'status messages'})`, async () => {
  const page = await openPage({}, isolated ? env : plainEnv);
  assert.equal(await page.evaluate(() => crossOriginIsolated), isolated);
  const r = await page.evaluate(async () => {
    const { KivNode } = await import('./kiv.js');
    const seconds = 6;
    const ctx = new OfflineAudioContext(2, seconds * 44100, 44100);
    const node = await KivNode.create(ctx);
    node.connect(ctx.destination);
    await node.loadFont(await (await fetch('velmora-subset.sf2')).arrayBuffer());
    const { duration } = await node.loadSong(await (await fetch('demo.mid')).arrayBuffer());
    node.play();
    await node.allocations(); // the audio thread has the message before rendering starts
    const marks = {};
    // A round trip to the audio thread before and after: the status is up to
    // date, and the messages sent have arrived.
    const at = (t, fn) => ctx.suspend(t).then(async () => {
      await node.allocations();
      await fn();
      await node.allocations();
      ctx.resume();
    });
    at(1, async () => { marks.playing1 = node.playing; marks.allocations1 = await node.allocations(); });
    at(2, () => { marks.position2 = node.position; node.pause(); });
    at(3, () => { marks.position3 = node.position; marks.playing3 = node.playing; node.seek(20); node.play(); });
    at(4, () => { marks.position4 = node.position; });
    at(5, async () => { marks.allocations5 = await node.allocations(); });
    const buffer = await ctx.startRendering();
    const rms = (from, to) => {
      let sum = 0;
      for (let ch = 0; ch < 2; ch++) {
        const d = buffer.getChannelData(ch);
        for (let i = Math.floor(from * 44100); i < Math.floor(to * 44100); i++) sum += d[i] * d[i];
      }
      return Math.sqrt(sum / (2 * 44100 * (to - from)));
    };
    return { duration, marks, playing: rms(0.1, 1.9), paused: rms(2.6, 2.95), seeked: rms(3.1, 5.9) };
  });
  assert.ok(Math.abs(r.duration - 35.25) < 0.1, `duration ${r.duration}`);
  assert.equal(r.marks.playing1, true);
  assert.ok(r.marks.position2 > 1.8 && r.marks.position2 <= 2.01, `position at 2 s: ${r.marks.position2}`);
  assert.equal(r.marks.playing3, false);
  assert.ok(Math.abs(r.marks.position3 - r.marks.position2) < 0.01, 'the song moved while paused');
  assert.ok(r.marks.position4 > 20.8 && r.marks.position4 <= 21.01, `position 1 s after seeking to 20 s: ${r.marks.position4}`);
  assert.ok(r.playing > 0.01, `the song is silent: ${r.playing}`);
  assert.ok(r.paused < r.playing / 100, `the paused song still sounds: ${r.paused}`);
  assert.ok(r.seeked > 0.01, `silent after the seek: ${r.seeked}`);
  assert.equal(r.marks.allocations5, r.marks.allocations1, 'the audio thread allocated while playing, pausing or seeking');
  await page.context().close();
});

test('reverb and chorus ring on after the dry render, and an unknown preset is a readable error', async () => {
  const page = await openPage();
  const r = await page.evaluate(async (asking) => {
    const { kiv, font, song: demo } = window.kivApp.state;
    // The sf2 model's reverb send starts at 0: there the song asks for the General MIDI 40.
    const songs = { basic: demo, sf2: await kiv.loadMidi(Uint8Array.from(asking)) };
    const rms = (x, from, to) => {
      let sum = 0;
      for (let i = from; i < to; i++) sum += x[i] * x[i];
      return Math.sqrt(sum / (to - from));
    };
    const out = {};
    // Both models; the basic model sends each channel's controller 91 value / 127 to the
    // reverb (40 at reset), the sf2 model what its default modulator makes of it (40: 0.0625).
    for (const model of ['basic', 'sf2']) {
      const song = songs[model];
      const dry = await kiv.render(font, song, { model });
      const wet = await kiv.render(font, song, { model, effects: { reverb: 'cathedral', chorus: 'wide' } });
      // The last second of the dry render, against the same stretch with the room, and the
      // second after it, where only the room sounds.
      const end = dry.interleaved.length;
      out[model] = { dryFrames: dry.frames, wetFrames: wet.frames, dryEnd: rms(dry.interleaved, end - 88200, end),
        wetEnd: rms(wet.interleaved, end - 88200, end), after: rms(wet.interleaved, end, end + 88200) };
    }
    try {
      await kiv.render(font, demo, { effects: { reverb: 'bathroom' } });
    } catch (e) {
      out.error = e.message;
    }
    return out;
  }, [...denseSong(4, 40)]);
  for (const model of ['basic', 'sf2']) {
    const m = r[model];
    assert.ok(m.wetFrames > m.dryFrames + 88200, `${model}: the room's tail is no longer: ${m.wetFrames} against ${m.dryFrames}`);
    assert.ok(m.after > 1e-4, `${model}: no reverb after the dry render's end: ${m.after}`);
  }
  assert.ok(r.basic.wetEnd > 2 * r.basic.dryEnd, `no reverb at the end: ${r.basic.wetEnd} against ${r.basic.dryEnd}`);
  assert.match(r.error, /no reverb "bathroom" \(room, hall, plate, cathedral or off\)/);
  await page.context().close();
});

test('screenshots at desktop and phone widths', async () => {
  for (const [name, options] of [
    ['desktop', { width: 1200, height: 900 }],
    ['phone', { width: 390, height: 844, mobile: true }],
  ]) {
    const page = await openPage(options);
    // Nothing sticks out sideways: the page fits the screen's width.
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    assert.ok(overflow <= 0, `${name}: the page is ${overflow} px wider than the screen`);
    await page.screenshot({ path: path.join(artifacts, `page-${name}.png`), fullPage: true });
    await page.context().close();
  }
});

const nativeRender = process.env.KIV_WEB_RENDER ?? path.join(root, 'build-web/native/kiv-web-render');

async function renderDemoInPage() {
  const page = await openPage();
  const renders = await page.evaluate(async () => {
    const { Kiv, simd } = await import('./kiv.js');
    const font = await (await fetch('velmora-subset.sf2')).arrayBuffer();
    const song = await (await fetch('demo.mid')).arrayBuffer();
    const hex = (buf) => [...new Uint8Array(buf)].map((b) => b.toString(16).padStart(2, '0')).join('');
    const digest = async (r) => ({ frames: r.frames, sha256: hex(await crypto.subtle.digest('SHA-256', r.interleaved.slice())) });
    const out = { simd };
    // The page's own instance, then each build by itself on a fresh instance.
    const app = window.kivApp.state;
    out.page = await digest(await app.kiv.render(app.font, app.song));
    for (const file of ['kiv.wasm', 'kiv-scalar.wasm']) {
      const kiv = await Kiv.create({ wasm: await (await fetch(file)).arrayBuffer() });
      out[file] = await digest(await kiv.render(await kiv.loadFont(font), await kiv.loadMidi(song)));
    }
    return out;
  });
  await page.context().close();
  return renders;
}

let demoRenders;
test('the SIMD and the plain build render the demo song to the same bits, and Chromium runs SIMD', async () => {
  demoRenders = await renderDemoInPage();
  assert.equal(demoRenders.simd, true);
  assert.ok(demoRenders.page.frames > 30 * 44100, `only ${demoRenders.page.frames} frames`);
  assert.deepEqual(demoRenders['kiv.wasm'], demoRenders.page);
  assert.deepEqual(demoRenders['kiv-scalar.wasm'], demoRenders.page);
});

// kiv computes with basic IEEE operations and math functions of its own, so
// WebAssembly and x86-64 give the same samples.
test('the demo song rendered offline in the page has the same bits as the native library\'s render', async () => {
  const native = execFileSync(nativeRender,
    [path.join(root, 'kiv/examples/velmora-subset.sf2'), path.join(root, 'kiv/examples/demo.mid'), '44100'],
    { maxBuffer: 1 << 30 });
  const frames = native.length / 8;
  const nativeHash = createHash('sha256').update(native).digest('hex');
  const renders = demoRenders ?? (await renderDemoInPage());
  assert.equal(renders.page.frames, frames);
  assert.equal(renders.page.sha256, nativeHash);
});

// The model option reaches the font: the library's default (sf2), or what a
// render, a Player or a KivNode is given; the basic model's offline render is
// the native library's render in that model, bit for bit.
test('the model is sf2 by default, reaches the font, and the basic model renders as the native library does', async () => {
  const native = execFileSync(nativeRender,
    [path.join(root, 'kiv/examples/velmora-subset.sf2'), path.join(root, 'kiv/examples/demo.mid'), '44100', 'basic'],
    { maxBuffer: 1 << 30 });
  const page = await openPage();
  const r = await page.evaluate(async () => {
    const { Kiv, KivNode } = await import('./kiv.js');
    const { Player } = await import('./kiv-core.js');
    const hex = (buf) => [...new Uint8Array(buf)].map((b) => b.toString(16).padStart(2, '0')).join('');
    const kiv = await Kiv.create();
    const font = await kiv.loadFont(await (await fetch('velmora-subset.sf2')).arrayBuffer());
    const song = await kiv.loadMidi(await (await fetch('demo.mid')).arrayBuffer());
    const out = { models: {} };
    // The font's own model, as the library reports it, for each way of asking.
    const fontModel = () => font.synth.wasm.cstring(font.synth.x.kiv_model_name(font.synth.x.kiv_get_model(font.synth.font)));
    for (const [name, options] of [['default', {}], ['sf2', { model: 'sf2' }], ['basic', { model: 'basic' }]]) {
      const player = new Player(font.synth, options);
      out.models[name] = { player: player.model, font: fontModel() };
      player.destroy();
    }
    try {
      new Player(font.synth, { model: 'fluid' });
    } catch (e) {
      out.badPlayer = `${e.name} ${e.code} ${e.message}`;
    }
    // The polyphony: the library's default, one given, one refused.
    out.polyphony = [];
    for (const options of [{}, { polyphony: 8 }]) {
      const player = new Player(font.synth, options);
      out.polyphony.push(player.polyphony);
      player.destroy();
    }
    try {
      new Player(font.synth, { polyphony: 0 });
    } catch (e) {
      out.polyphony.push(`${e.name} ${e.code}`);
    }
    const basic = await kiv.render(font, song, { model: 'basic' });
    out.basic = { frames: basic.frames, sha256: hex(await crypto.subtle.digest('SHA-256', basic.interleaved.slice())) };
    const sf2 = await kiv.render(font, song, { model: 'sf2' });
    out.sf2 = { frames: sf2.frames, sha256: hex(await crypto.subtle.digest('SHA-256', sf2.interleaved.slice())) };
    // The audio thread's player: the model it was made with, reported back.
    const ctx = new OfflineAudioContext(2, 44100, 44100);
    const fontBytes = await (await fetch('velmora-subset.sf2')).arrayBuffer();
    for (const model of [undefined, 'basic']) {
      const node = await KivNode.create(ctx, model ? { model } : {});
      await node.loadFont(fontBytes.slice(0));
      out[`node-${model ?? 'default'}`] = node.model;
    }
    try {
      await KivNode.create(ctx, { model: 'fluid' });
    } catch (e) {
      out.badNode = `${e.name} ${e.code}`;
    }
    return out;
  });
  await page.context().close();
  assert.deepEqual(r.models, {
    default: { player: 'sf2', font: 'sf2' },
    sf2: { player: 'sf2', font: 'sf2' },
    basic: { player: 'basic', font: 'basic' },
  });
  assert.match(r.badPlayer, /^KivError bad-argument kiv: no model "fluid" \(sf2 or basic\)$/);
  assert.deepEqual(r.polyphony, [1024, 8, 'KivError bad-argument']);
  assert.equal(r['node-default'], 'sf2');
  assert.equal(r['node-basic'], 'basic');
  assert.equal(r.badNode, 'KivError bad-argument');
  assert.equal(r.basic.frames, native.length / 8);
  assert.equal(r.basic.sha256, createHash('sha256').update(native).digest('hex'));
  // The default render is the sf2 model's (see the native comparison above), not the basic one's.
  const renders = demoRenders ?? (await renderDemoInPage());
  assert.deepEqual(renders.page, r.sf2);
  assert.notEqual(r.sf2.sha256, r.basic.sha256);
});

// The interpolation option reaches the player: the model's own by default
// (cubic in the sf2 model, linear in the basic one), each name as asked, for a
// Player, render, renderWav and a KivNode; a font played again without the
// option is back at its model's own; the sinc render of the demo is the native
// library's, bit for bit.
test('the interpolation is the model\'s own by default, reaches the player, and sinc renders as the native library does', async () => {
  const native = execFileSync(nativeRender,
    [path.join(root, 'kiv/examples/velmora-subset.sf2'), path.join(root, 'kiv/examples/demo.mid'), '44100', 'sf2', 'sinc'],
    { maxBuffer: 1 << 30 });
  const page = await openPage();
  const r = await page.evaluate(async () => {
    const { Kiv, KivNode, encodeWav } = await import('./kiv.js');
    const { Player } = await import('./kiv-core.js');
    const hex = (buf) => [...new Uint8Array(buf)].map((b) => b.toString(16).padStart(2, '0')).join('');
    const digest = async (bytes) => hex(await crypto.subtle.digest('SHA-256', bytes));
    const kiv = await Kiv.create();
    const font = await kiv.loadFont(await (await fetch('velmora-subset.sf2')).arrayBuffer());
    const song = await kiv.loadMidi(await (await fetch('demo.mid')).arrayBuffer());
    const out = { players: [], bad: [] };
    for (const options of [{}, { interpolation: 'auto' }, { model: 'basic' }, { model: 'basic', interpolation: 'auto' },
      { interpolation: 'linear' }, { interpolation: 'sinc' }, { model: 'basic', interpolation: 'cubic' }, {}]) {
      const player = new Player(font.synth, options);
      out.players.push(player.interpolation);
      player.destroy();
    }
    for (const interpolation of ['fancy', 'Cubic', '', 2]) {
      try {
        new Player(font.synth, { interpolation }).destroy();
        out.bad.push('taken');
      } catch (e) {
        out.bad.push(`${e.name} ${e.code} ${e.message}`);
      }
    }
    const sinc = await kiv.render(font, song, { interpolation: 'sinc' });
    out.sinc = { frames: sinc.frames, sha256: await digest(sinc.interleaved.slice()) };
    const linear = await kiv.render(font, song, { interpolation: 'linear', tailSeconds: 0 });
    const cubic = await kiv.render(font, song, { interpolation: 'cubic', tailSeconds: 0 });
    const auto = await kiv.render(font, song, { tailSeconds: 0 });
    out.linear = await digest(linear.interleaved.slice());
    out.cubic = await digest(cubic.interleaved.slice());
    out.auto = await digest(auto.interleaved.slice());
    const wav = await kiv.renderWav(font, song, { interpolation: 'sinc', bits: 16 });
    out.wavMatches = (await digest(await wav.arrayBuffer())) ===
      (await digest(await encodeWav(sinc.interleaved, { sampleRate: 44100, channels: 2, bits: 16 }).arrayBuffer()));
    // The audio thread's player reports what it plays with.
    const ctx = new OfflineAudioContext(2, 44100, 44100);
    const fontBytes = await (await fetch('velmora-subset.sf2')).arrayBuffer();
    out.nodes = [];
    for (const options of [{}, { model: 'basic' }, { interpolation: 'sinc' }, { model: 'basic', interpolation: 'cubic' }]) {
      const node = await KivNode.create(ctx, options);
      await node.loadFont(fontBytes.slice(0));
      out.nodes.push(node.interpolation);
    }
    try {
      await KivNode.create(ctx, { interpolation: 'fancy' });
    } catch (e) {
      out.badNode = `${e.name} ${e.code}`;
    }
    return out;
  });
  await page.context().close();
  assert.deepEqual(r.players, ['cubic', 'cubic', 'linear', 'linear', 'linear', 'sinc', 'cubic', 'cubic']);
  for (const [i, name] of ['fancy', 'Cubic', '', '2'].entries())
    assert.equal(r.bad[i], `KivError bad-argument kiv: no interpolation "${name}" (linear, cubic, sinc or auto)`);
  assert.equal(r.sinc.frames, native.length / 8);
  assert.equal(r.sinc.sha256, createHash('sha256').update(native).digest('hex'));
  assert.equal(r.auto, r.cubic);
  assert.notEqual(r.linear, r.cubic);
  assert.ok(r.wavMatches, 'renderWav does not give the sinc render');
  assert.deepEqual(r.nodes, ['cubic', 'linear', 'sinc', 'cubic']);
  assert.equal(r.badNode, 'KivError bad-argument');
});

// A dense song: 16 channels of overlapping notes over the whole keyboard, with
// program changes, pitch bends, pan and volume moves, the sustain pedal and
// drums, as a format 0 file.
// With reverbSend, every channel sets controller 91 to it first.
function denseSong(seconds = 12, reverbSend = undefined) {
  const events = []; // [tick, bytes]
  let seed = 7;
  const rand = (n) => ((seed = (seed * 1103515245 + 12345) >>> 0) % n);
  const ppq = 96, ticks = seconds * 2 * ppq; // 120 beats per minute
  for (let ch = 0; ch < 16; ch++) {
    if (reverbSend !== undefined) events.push([0, [0xb0 | ch, 91, reverbSend]]);
    events.push([0, [0xc0 | ch, (ch * 8 + 1) & 0x7f]]);
    events.push([0, [0xb0 | ch, 10, rand(128)]]);
    for (let t = rand(48); t < ticks; t += 12 + rand(60)) {
      const key = ch === 9 ? 35 + rand(46) : 24 + rand(84);
      events.push([t, [0x90 | ch, key, 1 + rand(127)]]);
      events.push([t + 6 + rand(200), [0x80 | ch, key, 64]]);
      if (rand(6) === 0) events.push([t, [0xe0 | ch, rand(128), rand(128)]]);
      if (rand(9) === 0) events.push([t, [0xb0 | ch, 7, 40 + rand(88)]]);
      if (rand(11) === 0) events.push([t, [0xb0 | ch, 64, rand(2) * 127]]);
    }
  }
  events.sort((a, b) => a[0] - b[0]);
  const body = [];
  const vlq = (n) => {
    const out = [n & 0x7f];
    while ((n >>= 7)) out.unshift(0x80 | (n & 0x7f));
    return out;
  };
  let last = 0;
  for (const [t, bytes] of events) {
    body.push(...vlq(t - last), ...bytes);
    last = t;
  }
  body.push(0, 0xff, 0x2f, 0);
  const be = (n, size) => Array.from({ length: size }, (_, i) => (n >>> (8 * (size - 1 - i))) & 0xff);
  return Buffer.from([
    ...Buffer.from('MThd'), ...be(6, 4), ...be(0, 2), ...be(1, 2), ...be(ppq, 2),
    ...Buffer.from('MTrk'), ...be(body.length, 4), ...body,
  ]);
}

// With each interpolation: the SIMD build's lane kernels (linear, cubic and
// sinc), the plain build's scalar loop and the native library's AVX2 kernels
// must agree; the song's voices loop, end inside blocks and play up to four
// octaves above their samples' keys, through every sinc level.
const gmFont = '/usr/share/sounds/sf2/TimGM6mb.sf2';
test('a dense song through a General MIDI font: both builds and the native library give the same bits, for each interpolation',
  { skip: !fs.existsSync(gmFont) && 'TimGM6mb is not installed (scripts/setup.sh installs it)' }, async () => {
    const songPath = path.join(artifacts, 'dense.mid');
    fs.writeFileSync(songPath, denseSong());
    fs.copyFileSync(gmFont, path.join(artifacts, 'gm.sf2'));
    const interpolations = ['linear', 'cubic', 'sinc'];
    const nativeHashes = {}, nativeFrames = {};
    for (const interpolation of interpolations) {
      const native = execFileSync(nativeRender, [gmFont, songPath, '48000', 'sf2', interpolation], { maxBuffer: 1 << 30 });
      nativeHashes[interpolation] = createHash('sha256').update(native).digest('hex');
      nativeFrames[interpolation] = native.length / 8;
    }
    const page = await openPage();
    const renders = await page.evaluate(async ([files, interpolations]) => {
      const { Kiv } = await import('./kiv.js');
      const [font, song] = await Promise.all(files.map(async (f) => (await fetch(f)).arrayBuffer()));
      const hex = (buf) => [...new Uint8Array(buf)].map((b) => b.toString(16).padStart(2, '0')).join('');
      const out = {};
      for (const file of ['kiv.wasm', 'kiv-scalar.wasm']) {
        const kiv = await Kiv.create({ wasm: await (await fetch(file)).arrayBuffer() });
        const loaded = await kiv.loadFont(font), midi = await kiv.loadMidi(song);
        for (const interpolation of interpolations) {
          const r = await kiv.render(loaded, midi, { sampleRate: 48000, interpolation });
          out[`${file} ${interpolation}`] = { frames: r.frames, sha256: hex(await crypto.subtle.digest('SHA-256', r.interleaved.slice())) };
        }
      }
      return out;
    }, [['/artifacts/gm.sf2', '/artifacts/dense.mid'], interpolations]);
    await page.context().close();
    assert.ok(nativeFrames.linear > 10 * 48000);
    assert.equal(new Set(Object.values(nativeHashes)).size, 3, 'two interpolations render alike');
    for (const file of ['kiv.wasm', 'kiv-scalar.wasm'])
      for (const interpolation of interpolations) {
        const r = renders[`${file} ${interpolation}`];
        assert.equal(r.frames, nativeFrames[interpolation], `${file} ${interpolation}`);
        assert.equal(r.sha256, nativeHashes[interpolation], `${file} ${interpolation}`);
      }
  });

// loadFont's forSong converts only the samples of the presets the song can
// select: the song renders to the full load's bits, through the example font
// and a General MIDI font nobody here made, while a preset the song never
// selects (the GM violin, program 40) is silent there and sounds in full.
test('a font loaded for one song renders it as the full load does, and other presets are silent', async () => {
  const files = ['velmora-subset.sf2'];
  if (fs.existsSync(gmFont)) {
    fs.mkdirSync(artifacts, { recursive: true });
    fs.copyFileSync(gmFont, path.join(artifacts, 'gm.sf2'));
    files.push('/artifacts/gm.sf2');
  }
  const page = await openPage();
  const r = await page.evaluate(async (files) => {
    const { Kiv } = await import('./kiv.js');
    const { Player } = await import('./kiv-core.js');
    const kiv = await Kiv.create();
    const song = await kiv.loadMidi(await (await fetch('demo.mid')).arrayBuffer());
    // The peak of the first 4096 frames of a note of preset (bank, program),
    // on a font that sounds nothing else.
    const peakOf = (font, bank, program) => {
      const index = font.presets.find((p) => p.bank === bank && p.program === program).index;
      font.synth.silence();
      const player = new Player(font.synth, {});
      font.synth.selectPreset(0, index);
      player.noteOn(0, 67, 100);
      const wasm = font.synth.wasm, buf = wasm.alloc(2 * 4096 * 4);
      player.render(buf, 4096);
      wasm.refresh();
      let peak = 0;
      for (const v of wasm.f32.subarray(buf >> 2, (buf >> 2) + 2 * 4096)) peak = Math.max(peak, Math.abs(v));
      wasm.free(buf);
      player.destroy();
      return peak;
    };
    const out = {};
    for (const file of files) {
      const bytes = await (await fetch(file)).arrayBuffer();
      const full = await kiv.loadFont(bytes), one = await kiv.loadFont(bytes, { forSong: song });
      const a = await kiv.render(full, song), b = await kiv.render(one, song);
      const x = new Uint32Array(a.interleaved.slice().buffer), y = new Uint32Array(b.interleaved.slice().buffer);
      let differing = 0;
      for (let i = 0; i < Math.min(x.length, y.length); i++) if (x[i] !== y[i]) differing++;
      out[file] = { frames: [a.frames, b.frames], differing, samePresets: JSON.stringify(full.presets) === JSON.stringify(one.presets) };
      if (file.includes('gm')) out[file].violin = [peakOf(full, 0, 40), peakOf(one, 0, 40)];
      full.close();
      one.close();
    }
    return out;
  }, files);
  await page.context().close();
  assert.deepEqual(Object.keys(r), files);
  for (const file of files) {
    const f = r[file];
    assert.ok(f.frames[0] > 30 * 44100, `${file}: only ${f.frames[0]} frames`);
    assert.equal(f.frames[1], f.frames[0], file);
    assert.equal(f.differing, 0, `${file}: ${f.differing} values differ`);
    assert.ok(f.samePresets, `${file}: the preset lists differ`);
  }
  if (files.length > 1) {
    const [full, one] = r['/artifacts/gm.sf2'].violin;
    assert.ok(full > 0.01, `the violin of the full load is silent: ${full}`);
    assert.equal(one, 0);
  }
});

// A font the full load refuses is refused for one song too, with the same
// KivError; a forSong that is no open song of this Kiv is a readable error.
test('a bad font loaded for one song gives the full load\'s error, and forSong must be an open song of this Kiv', async () => {
  const page = await openPage();
  const r = await page.evaluate(async ({ font, song }) => {
    const { Kiv } = await import('./kiv.js');
    const kiv = await Kiv.create(), other = await Kiv.create();
    const demo = await kiv.loadMidi(Uint8Array.from(song));
    const closed = await kiv.loadMidi(Uint8Array.from(song));
    closed.close();
    const error = async (bytes, options) => {
      try {
        await kiv.loadFont(bytes, options);
        return 'loaded';
      } catch (e) {
        return `${e.name} ${e.code} ${e.message}`;
      }
    };
    const bytes = Uint8Array.from(font);
    const out = { fonts: [], songs: [] };
    for (const bad of [bytes.subarray(0, 3000), bytes.subarray(0, 12), new TextEncoder().encode('just some text, no font')])
      out.fonts.push([await error(bad, { name: '"bad.sf2"' }), await error(bad, { name: '"bad.sf2"', forSong: demo })]);
    for (const forSong of [await other.loadMidi(Uint8Array.from(song)), closed, {}, bytes])
      out.songs.push(await error(bytes, { forSong }));
    return out;
  }, { font: [...exampleFont], song: [...demoSong] });
  await page.context().close();
  assert.match(r.fonts[0][0], /^KivError bad-font Cannot load "bad\.sf2": the SoundFont is damaged/);
  assert.match(r.fonts[2][0], /^KivError bad-font Cannot load "bad\.sf2": it is not a SoundFont 2 file/);
  for (const [full, one] of r.fonts) assert.equal(one, full);
  const wrong = 'KivError bad-argument kiv: forSong must be a Song loaded by this Kiv (kiv.loadMidi)';
  assert.deepEqual(r.songs, [wrong, 'KivError no-song kiv: the song to load the font for is closed', wrong, wrong]);
});

// The lane renderer's native tests (tests/test_lanes.cpp) built for
// WebAssembly with SIMD and run under Node: every output value and voice
// state of the WebAssembly kernels, for each interpolation, against the
// scalar loop's, over a table of fonts, layouts, blocks and pools
// (web/test/lanes/run.sh builds it).
test('the WebAssembly lane kernels give the scalar loop\'s bits for every interpolation (tests/test_lanes.cpp under Node)', () => {
  const build = process.env.KIV_WEB_LANES ?? path.join(root, 'build-web/lanes');
  const out = execFileSync('bash', [path.join(root, 'web/test/lanes/run.sh'), build],
    { encoding: 'utf8', maxBuffer: 1 << 26 });
  assert.match(out, /WasmLanes\.EveryInterpolationHasAKernel/);
  // Run and passed (under Lanes, or under Lanes/LaneSets for each lane set).
  assert.match(out, /\[ {7}OK \] Lanes[\w/]*\.SameBitsAsScalarLoopForEachInterpolation\b/);
  assert.match(out, /\[  PASSED  \] \d+ tests\./);
  assert.doesNotMatch(out, /FAILED/);
  // Only the AVX-512 comparisons skip: WebAssembly has no AVX-512 lanes.
  for (const line of out.split('\n').filter((l) => l.startsWith('[  SKIPPED ] ') && !/tests?, listed below/.test(l)))
    assert.match(line, /\/Avx512( |$)/, line);
});
