// A loopback HTTP server for desktop-dist, for browser tests that need no backend (the
// backend's own server serves the same folder for the tests that do). Like the real page
// servers it answers shared/settings.js with the backend URL and key it is given.
import http from 'node:http';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { DESKTOP_DIST } from './harness.js';

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
};

const SETTING_LINE = /^export const ([A-Z_][A-Z0-9_]*) = ".*";$/;

// Like the real page servers: the backend URL and key when given, then any one-line
// string setting NAME from QUORVANEL_SETTING_NAME of `env` when that is set.
export function rewriteSettings(text, { backendUrl, backendKey } = {}, env = process.env) {
  const given = { BACKEND_URL: backendUrl, BACKEND_KEY: backendKey };
  return text
    .split('\n')
    .map((line) => {
      const match = SETTING_LINE.exec(line.replace(/\r$/, ''));
      if (!match) return line;
      const name = match[1];
      const value = env[`QUORVANEL_SETTING_${name}`] ?? given[name];
      return value === undefined ? line : `export const ${name} = ${JSON.stringify(value)};`;
    })
    .join('\n');
}

async function resolveFile(urlPath, root) {
  let rel = decodeURIComponent(urlPath).replace(/^\/+/, '');
  if (rel === '' || rel.endsWith('/')) rel += 'index.html';
  const full = path.resolve(root, rel);
  if (full !== root && !full.startsWith(root + path.sep)) return null;
  for (const candidate of [full, `${full}.html`, path.join(full, 'index.html')]) {
    try {
      return { file: candidate, body: await readFile(candidate) };
    } catch {
      // try the next form
    }
  }
  return null;
}

// Answers { url, stop }. `settings` = { backendUrl, backendKey } for shared/settings.js;
// `root` another copy of desktop-dist to serve (a benchmark's older pages).
export async function startPageServer(settings = {}, { root = DESKTOP_DIST } = {}) {
  root = path.resolve(root);
  const server = http.createServer(async (req, res) => {
    const { pathname } = new URL(req.url, 'http://127.0.0.1');
    const found = await resolveFile(pathname, root).catch(() => null);
    if (!found) {
      res.writeHead(404, { 'content-type': 'text/plain' }).end('not found');
      return;
    }
    let body = found.body;
    if (path.relative(root, found.file) === path.join('shared', 'settings.js')) {
      body = rewriteSettings(body.toString('utf8'), settings);
    }
    res.writeHead(200, {
      'content-type': TYPES[path.extname(found.file)] ?? 'application/octet-stream',
      'cache-control': 'no-store',
    });
    res.end(body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    stop: () => new Promise((resolve) => server.close(resolve)),
  };
}
