// A small static file server for the page, on localhost only. With
// --isolated it sends the headers that make the page cross-origin isolated,
// so KivNode can share its status with the audio thread.
//   node web/serve.mjs [--port N] [--isolated] FOLDER
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const TYPES = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8', '.json': 'application/json', '.wasm': 'application/wasm', '.png': 'image/png',
  '.svg': 'image/svg+xml', '.sf2': 'application/octet-stream', '.mid': 'audio/midi', '.ts': 'text/plain; charset=utf-8',
};

/**
 * Serves root on 127.0.0.1; resolves with the server once it listens (port 0
 * picks a free one). `mounts` maps URL prefixes ('/lib/') to further folders.
 */
export function serve(root, { port = 0, isolated = false, mounts = {} } = {}) {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://localhost');
    let pathname = decodeURIComponent(url.pathname);
    let base = path.resolve(root);
    for (const [prefix, folder] of Object.entries(mounts)) {
      if (pathname.startsWith(prefix)) {
        base = path.resolve(folder);
        pathname = pathname.slice(prefix.length - 1);
        break;
      }
    }
    let file = path.join(base, pathname);
    if (file !== base && !file.startsWith(base + path.sep)) { res.writeHead(403).end(); return; }
    if (file.endsWith(path.sep)) file = path.join(file, 'index.html');
    fs.readFile(file, (err, data) => {
      if (err) { res.writeHead(404, { 'content-type': 'text/plain' }).end('not found\n'); return; }
      const headers = { 'content-type': TYPES[path.extname(file)] ?? 'application/octet-stream', 'cache-control': 'no-cache' };
      if (isolated) {
        headers['cross-origin-opener-policy'] = 'same-origin';
        headers['cross-origin-embedder-policy'] = 'require-corp';
      }
      res.writeHead(200, headers).end(data);
    });
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', () => resolve(server));
  });
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const args = process.argv.slice(2);
  let port = 8000, isolated = false, root = null;
  for (let i = 0; i < args.length; i++) {
    if (args[i] === '--port') port = Number(args[++i]);
    else if (args[i] === '--isolated') isolated = true;
    else root = args[i];
  }
  if (!root || !Number.isInteger(port)) {
    console.error('usage: node serve.mjs [--port N] [--isolated] FOLDER');
    process.exit(2);
  }
  const server = await serve(root, { port, isolated });
  console.log(`serving ${root} on http://localhost:${server.address().port}/`);
}
