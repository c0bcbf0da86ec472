// New clients beside floods that cost the sender a few kilobytes each and the server
// its body budget, its connection table or its large-body turns:
//   declared        120 connections without a key, each a head POST /rest/v1/rpc/...
//                   stating a 16 MiB body and nothing more;
//   declared-keyed  the same with the public key;
//   stalled         1,100 connections (past the bound of 1,024) with the public key, each
//                   a head stating a body of 10 bytes and nothing more;
//   stalled-16m     the same stating 16 MiB;
//   abandoned       32 senders of 300 KiB sign-in bodies (public key, random login names,
//                   JSON padded with spaces) that hang up as soon as each is sent.
// A connection the server closes is opened again at once. From 1 s on, a new client
// sends a small read (GET) and a small write (POST) every 0.5 s, 12 of each. Prints per
// mode how many of each were answered (+ answered, x refused, closed or unanswered in
// 10 s) and the slowest answer; for `abandoned`, how many sign-in checks ran while the
// flood went on and in the 10 s after it.
//
//   QV_BUILD_DIR=build-release node bench/backend_floods.mjs [MODE...]
//
// Needs a descriptor limit past 1,200 (ulimit -n). Run it once with an older build's
// folder as QV_BUILD_DIR to compare the two.
import net from 'node:net';

import { startBackend } from '../tests/backend/harness.js';

import { probe } from './backend-probe.mjs';

const MODES = ['declared', 'declared-keyed', 'stalled', 'stalled-16m', 'abandoned'];
const modes = process.argv.length > 2 ? process.argv.slice(2) : MODES;
const PROBES = 12;
const FLOOD_MS = 1000 + PROBES * 2 * 500 + 1000;

const backend = await startBackend({ demo: false });
const port = Number(new URL(backend.url).port);

const head = (lines) => `${lines.join('\r\n')}\r\n\r\n`;
const host = `Host: 127.0.0.1:${port}`;
const key = `apikey: ${backend.key}`;

// Keeps `count` connections open, each sending `text()`; with `hangUp` each closes as
// soon as its bytes are sent. Returns the function that stops it and closes them all.
function flood(count, text, { hangUp = false } = {}) {
  let running = true;
  const sockets = new Set();
  const open = () => {
    if (!running) return;
    const socket = net.connect(port, '127.0.0.1');
    sockets.add(socket);
    let again = false;
    const reopen = () => {
      if (!again) {
        again = true;
        setImmediate(open);
      }
    };
    socket.on('error', () => {});
    socket.on('close', () => {
      sockets.delete(socket);
      reopen();
    });
    socket.on('connect', () => {
      if (hangUp) socket.end(text(), () => socket.destroy());
      else socket.write(text());
    });
  };
  for (let i = 0; i < count; i++) open();
  return () => {
    running = false;
    sockets.forEach((s) => s.destroy());
  };
}

const floods = {
  declared: () => flood(120, () => head(['POST /rest/v1/rpc/map_team_login HTTP/1.1', host, 'Content-Type: application/json', `Content-Length: ${16 << 20}`])),
  'declared-keyed': () => flood(120, () => head(['POST /rest/v1/rpc/map_team_login HTTP/1.1', host, key, 'Content-Type: application/json', `Content-Length: ${16 << 20}`])),
  stalled: () => flood(1100, () => head(['POST /rest/v1/rpc/map_team_login HTTP/1.1', host, key, 'Content-Type: application/json', 'Content-Length: 10'])),
  'stalled-16m': () => flood(1100, () => head(['POST /rest/v1/rpc/map_team_login HTTP/1.1', host, key, 'Content-Type: application/json', `Content-Length: ${16 << 20}`])),
  abandoned: () => flood(32, () => {
    const body = JSON.stringify({ p_login_name: `flood-${Math.random().toString(36).slice(2)}`, p_password: 'x' }).padEnd(300 << 10, ' ');
    return head(['POST /rest/v1/rpc/map_team_login HTTP/1.1', host, key, 'Content-Type: application/json', `Content-Length: ${Buffer.byteLength(body)}`]) + body;
  }, { hangUp: true }),
};

const signInChecks = async () => Number(await backend.sql("SELECT count(*) FROM map_signin_backoff WHERE subject LIKE 'team:flood-%'"));
const line = (name, results) => {
  const answered = results.filter((r) => r.ok);
  const slowest = Math.max(0, ...answered.map((r) => r.ms));
  return `${name} ${answered.length}/${results.length} ${results.map((r) => (r.ok ? '+' : 'x')).join('')} slowest ${slowest.toFixed(0)} ms`;
};

try {
  for (const mode of modes) {
    const stop = floods[mode]();
    const started = Date.now();
    await new Promise((r) => setTimeout(r, 1000));
    const results = { GET: [], POST: [] };
    for (let i = 0; i < PROBES; i++) {
      for (const method of ['GET', 'POST']) {
        results[method].push(await probe(backend, method));
        await new Promise((r) => setTimeout(r, 500));
      }
    }
    await new Promise((r) => setTimeout(r, Math.max(0, FLOOD_MS - (Date.now() - started))));
    stop();
    let extra = '';
    if (mode === 'abandoned') {
      const during = await signInChecks();
      await new Promise((r) => setTimeout(r, 10_000));
      extra = `; sign-in checks run: ${during} during the flood, ${(await signInChecks()) - during} in the 10 s after`;
    } else {
      // Let the server see the flood's connections closed before the next mode.
      await new Promise((r) => setTimeout(r, 3000));
    }
    console.log(`${mode} (${process.env.QV_BUILD_DIR ?? 'build'}): ${line('GET', results.GET)}; ${line('POST', results.POST)}${extra}`);
  }
} finally {
  await backend.stop();
}
process.exit(0);
