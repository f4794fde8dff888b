// Shared set-up of the browser tests and the benchmark: the built site served
// on a localhost port and Debian's Chromium driven by playwright-core.
import { chromium } from 'playwright-core';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { serve } from '../serve.mjs';

export const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const site = process.env.KIV_WEB_SITE ?? path.join(root, 'build-web/site');
export const artifacts = path.join(root, 'build-web/artifacts');

export function chromiumPath() {
  for (const p of [process.env.CHROMIUM, '/usr/bin/chromium', '/usr/bin/chromium-browser']) {
    if (p && fs.existsSync(p)) return p;
  }
  throw new Error('Chromium not found: install Debian\'s chromium (scripts/setup.sh) or set CHROMIUM');
}

/** Starts the server and the browser; `isolated` sends cross-origin isolation headers. */
export async function start({ isolated = true, mounts = {}, launch = {} } = {}) {
  if (!fs.existsSync(path.join(site, 'kiv.wasm'))) throw new Error(`no built site in ${site}: run scripts/build_web.sh`);
  const server = await serve(site, { isolated, mounts });
  const browser = await chromium.launch({
    executablePath: chromiumPath(),
    args: ['--no-sandbox', '--autoplay-policy=no-user-gesture-required'],
    ...launch,
  });
  const base = `http://localhost:${server.address().port}/`;
  return {
    base,
    browser,
    async page({ width = 1200, height = 900, mobile = false } = {}) {
      const context = await browser.newContext({
        viewport: { width, height }, deviceScaleFactor: mobile ? 2 : 1, isMobile: mobile, hasTouch: mobile,
        acceptDownloads: true,
      });
      const page = await context.newPage();
      page.errors = [];
      page.on('pageerror', (e) => page.errors.push(e.message));
      return page;
    },
    async stop() {
      await browser.close();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}
