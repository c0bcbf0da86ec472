// New clients beside connections that never finish their request head: 1,100
// connections (past the server's bound of 1,024) each send "GET /rest/v1/ HT" and
// nothing more; one the server closes is opened again at once, and with `renewed`
// each is also replaced by a new one every 3 s. From 1 s on, a new client asks for
// one procedure answer every 0.5 s, 21 times. Prints how many were served, in order
// (+ served, x refused or unanswered in 10 s), and the slowest answer.
//
//   QV_BUILD_DIR=build-release node bench/backend_half_heads.mjs [static|renewed]
//
// Needs a descriptor limit past 1,200 (ulimit -n). Run it once with an older build's
// folder as QV_BUILD_DIR to compare the two.
import net from 'node:net';

import { startBackend } from '../tests/backend/harness.js';

const mode = process.argv[2] ?? 'renewed';
const HOLDERS = 1100;
const CLIENTS = 21;

const backend = await startBackend({ demo: false });
const port = Number(new URL(backend.url).port);
let running = true;
try {
  const hold = () => {
    let replaced = false;
    const again = () => {
      if (!replaced && running) {
        replaced = true;
        setImmediate(hold);
      }
    };
    const socket = net.connect(port, '127.0.0.1', () => socket.write('GET /rest/v1/ HT'));
    socket.on('error', () => {});
    socket.on('close', again);
    if (mode === 'renewed') setTimeout(() => { again(); socket.destroy(); }, 3000).unref();
  };
  for (let i = 0; i < HOLDERS; i++) hold();
  await new Promise((r) => setTimeout(r, 1000));

  const marks = [];
  const times = [];
  for (let i = 0; i < CLIENTS; i++) {
    const started = performance.now();
    try {
      const res = await fetch(`${backend.url}/rest/v1/rpc/map_request_team_id`, {
        headers: { apikey: backend.key, connection: 'close' },
        signal: AbortSignal.timeout(10_000),
      });
      await res.arrayBuffer();
      times.push(performance.now() - started);
      marks.push('+');
    } catch {
      marks.push('x');
    }
    await new Promise((r) => setTimeout(r, 500));
  }
  console.log(`qv-backend beside ${HOLDERS} half-sent heads, ${mode} (${process.env.QV_BUILD_DIR ?? 'build'}): ${times.length} of ${CLIENTS} new clients served ${marks.join('')}, the slowest in ${Math.max(0, ...times).toFixed(0)} ms`);
} finally {
  running = false;
  await backend.stop();
}
process.exit(0);
