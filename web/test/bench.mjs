// Offline rendering speed in the same headless Chromium: kiv's WebAssembly
// build against spessasynth_core (npm), the same song through the same font on
// one thread, in interleaved rounds; and the native kiv-web-render on the same
// core. Prints realtime factors (seconds of audio per second of work).
//   node bench.mjs FONT.sf2 SONG.mid [ROUNDS]     (scripts/bench_web.sh runs it)
import fs from 'node:fs';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { start, root } from './browser.mjs';

const [fontPath, songPath, roundsArg] = process.argv.slice(2);
if (!fontPath || !songPath) {
  console.error('usage: node bench.mjs FONT.sf2 SONG.mid [ROUNDS]');
  process.exit(2);
}
const rounds = Number(roundsArg ?? 3);
const native = process.env.KIV_WEB_RENDER ?? path.join(root, 'build-web/native/kiv-web-render');
// scripts/bench_web.sh runs this under taskset: Chromium and the native run
// inherit the one core.

const benchDir = path.join(root, 'build-web/bench');
fs.mkdirSync(benchDir, { recursive: true });
fs.copyFileSync(fontPath, path.join(benchDir, 'font.sf2'));
fs.copyFileSync(songPath, path.join(benchDir, 'song.mid'));
fs.writeFileSync(path.join(benchDir, 'index.html'), `<!doctype html><meta charset="utf-8"><title>bench</title>
<script type="importmap">{"imports": {
  "spessasynth_core": "/node_modules/spessasynth_core/dist/index.js",
  "stb-vorbis": "/node_modules/stb-vorbis/dist/index.js"}}</script>
<script type="module">
import { Kiv } from '/kiv.js';
import { SoundBankLoader, BasicMIDI, SpessaSynthProcessor, SpessaSynthSequencer, SPESSA_BUFSIZE } from 'spessasynth_core';
const bytes = async (url) => (await fetch(url)).arrayBuffer();
const fontBytes = await bytes('font.sf2');
const songBytes = await bytes('song.mid');
const rate = 44100;

window.runKiv = async () => {
  const kiv = await Kiv.create();
  const t0 = performance.now();
  const font = await kiv.loadFont(fontBytes);
  const song = await kiv.loadMidi(songBytes);
  const t1 = performance.now();
  const r = await kiv.render(font, song, { sampleRate: rate });
  const t2 = performance.now();
  font.close();
  song.close();
  return { frames: r.frames, loadMs: t1 - t0, renderMs: t2 - t1 };
};

window.runSpessa = async () => {
  const t0 = performance.now();
  const bank = SoundBankLoader.fromArrayBuffer(fontBytes.slice(0));
  const midi = BasicMIDI.fromArrayBuffer(songBytes.slice(0));
  const synth = new SpessaSynthProcessor(rate, { effectsEnabled: false, enableEventSystem: false });
  synth.setSystemParameter('interpolationType', 0); // linear, as kiv
  synth.setSystemParameter('voiceCap', 1000);
  synth.soundBankManager.addSoundBank(bank, 'main');
  await synth.processorInitialized;
  const seq = new SpessaSynthSequencer(synth);
  seq.loadNewSongList([midi]);
  seq.play();
  const t1 = performance.now();
  // The song and a two-second tail, in the engine's own block size.
  const frames = Math.ceil((midi.duration + 2) * rate);
  const left = new Float32Array(frames), right = new Float32Array(frames);
  for (let i = 0; i < frames; i += SPESSA_BUFSIZE) {
    seq.processTick();
    synth.process(left, right, i, Math.min(SPESSA_BUFSIZE, frames - i));
  }
  const t2 = performance.now();
  let peak = 0;
  for (let i = 0; i < frames; i++) peak = Math.max(peak, Math.abs(left[i]), Math.abs(right[i]));
  return { frames, loadMs: t1 - t0, renderMs: t2 - t1, peak };
};
window.benchReady = true;
</script>`);

function nativeRun() {
  const t0 = process.hrtime.bigint();
  const r = spawnSync(native, [fontPath, songPath, '44100'], {
    maxBuffer: 2 ** 31 - 1, env: { ...process.env, KIV_WEB_RENDER_TIME: '1' },
  });
  const ms = Number(process.hrtime.bigint() - t0) / 1e6;
  if (r.status !== 0) throw new Error(`kiv-web-render failed: ${r.stderr}`);
  const [, load, render] = /load ([\d.]+) render ([\d.]+)/.exec(r.stderr.toString());
  return { frames: r.stdout.length / 8, totalMs: ms, loadMs: 1000 * Number(load), renderMs: 1000 * Number(render) };
}

const env = await start({
  mounts: { '/node_modules/': path.join(root, 'web/test/node_modules'), '/bench/': benchDir },
});
const page = await env.page();
page.on('console', (m) => { if (m.type() === 'error') console.error('page:', m.text()); });
await page.goto(env.base + 'bench/index.html');
await page.waitForFunction(() => window.benchReady === true, null, { timeout: 120000 });

const results = { kiv: [], spessa: [], native: [] };
for (let i = 0; i < rounds; i++) {
  results.kiv.push(await page.evaluate(() => window.runKiv()));
  results.spessa.push(await page.evaluate(() => window.runSpessa()));
  results.native.push(nativeRun());
}
await env.stop();

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const rt = (r, ms) => r.frames / 44100 / (ms / 1000);
const kivRt = median(results.kiv.map((r) => rt(r, r.renderMs)));
const kivTotalRt = median(results.kiv.map((r) => rt(r, r.loadMs + r.renderMs)));
const spessaRt = median(results.spessa.map((r) => rt(r, r.renderMs)));
const spessaTotalRt = median(results.spessa.map((r) => rt(r, r.loadMs + r.renderMs)));
const nativeRt = median(results.native.map((r) => rt(r, r.renderMs)));
const nativeTotalRt = median(results.native.map((r) => rt(r, r.loadMs + r.renderMs)));
const f = (x) => x.toFixed(1);
console.log(`font ${path.basename(fontPath)}, song ${path.basename(songPath)}, ${rounds} rounds, medians`);
console.log(`kiv-wasm (Chromium)           render ${f(kivRt)}x realtime   with loading ${f(kivTotalRt)}x   (${results.kiv[0].frames} frames)`);
console.log(`spessasynth_core (Chromium)   render ${f(spessaRt)}x realtime   with loading ${f(spessaTotalRt)}x   (${results.spessa[0].frames} frames)`);
console.log(`kiv native (kiv-web-render)   render ${f(nativeRt)}x realtime   with loading ${f(nativeTotalRt)}x`);
console.log(`kiv-wasm / spessasynth_core: ${(kivRt / spessaRt).toFixed(2)}x render, ${(kivTotalRt / spessaTotalRt).toFixed(2)}x with loading`);
console.log(`native / kiv-wasm: ${(nativeRt / kivRt).toFixed(2)}x render, ${(nativeTotalRt / kivTotalRt).toFixed(2)}x with loading`);
