// New clients beside bodies that arrive, but slowly: N connections with the public key,
// each a POST /rest/v1/rpc/map_team_login stating a 900 KiB body (JSON padded with
// spaces) that it sends at 72 KiB/s, just above the server's minimum rate; a connection
// the server closes is opened again at once. The sender waits while the server does not
// read, as a client's socket would. From 5 s into the flood, a new client starts a small
// read (GET) and a small write (POST) every 0.5 s; the flood ends at 25 s, one connection
// then sends the same head and 1 KiB of its body and stops, and from 0.5 s after the
// flood's end, the same probes for 5 s more. Each flood gets a fresh server; COUNT/CAP
// sets the server's connection bound to CAP (QV_MAX_CONNECTIONS; default 1,024), so that
// 1000/1000 floods at the bound. Prints per flood how many of each were
// answered (+ answered, x refused, closed or unanswered in 15 s), the median and the
// slowest answer, during the flood and after it.
//
//   QV_BUILD_DIR=build-release node bench/backend_trickles.mjs [COUNT[/CAP]...]
//   (default: 400 1000 1000/1000)
//
// Raises its descriptor limit when it can (ulimit -n), for itself and the server. Run it
// once with an older build's folder as QV_BUILD_DIR to compare the two.
import { spawnSync } from 'node:child_process';
import net from 'node:net';

if (!process.env.QV_TRICKLES_RAISED) {
  // Each flooding connection is a descriptor here and one in the server.
  const raised = spawnSync('bash', ['-c', 'ulimit -n 8192 2>/dev/null || ulimit -n "$(ulimit -Hn)"; exec "$@"', 'bash', process.execPath, ...process.argv.slice(1)], {
    stdio: 'inherit',
    env: { ...process.env, QV_TRICKLES_RAISED: '1' },
  });
  process.exit(raised.status ?? 1);
}

const { startBackend } = await import('../tests/backend/harness.js');
const { probe } = await import('./backend-probe.mjs');

const floods = process.argv.length > 2 ? process.argv.slice(2) : ['400', '1000', '1000/1000'];
const BODY = 900 << 10;
const RATE = 72 << 10; // bytes a second, each connection
const TICK_MS = 100;
const FLOOD_MS = 25_000;
const PROBES_FROM_MS = 5_000;
const AFTER_MS = 5_000;
const EVERY_MS = 500;

const body = JSON.stringify({ p_login_name: 'flood-trickle', p_password: 'x' }).padEnd(BODY, ' ');
const headOf = (backend) =>
  [
    'POST /rest/v1/rpc/map_team_login HTTP/1.1',
    `Host: 127.0.0.1:${new URL(backend.url).port}`,
    `apikey: ${backend.key}`,
    'Content-Type: application/json',
    `Content-Length: ${BODY}`,
  ].join('\r\n') + '\r\n\r\n';

// Keeps `count` connections open to `backend`, each trickling the body; returns the
// function that stops it and closes them all.
function flood(backend, count) {
  const port = Number(new URL(backend.url).port);
  const head = headOf(backend);
  let running = true;
  const sending = new Map(); // socket -> bytes of the body sent
  const open = () => {
    if (!running) return;
    const socket = net.connect(port, '127.0.0.1');
    let again = false;
    socket.on('error', () => {});
    socket.on('close', () => {
      sending.delete(socket);
      if (!again) {
        again = true;
        setImmediate(open);
      }
    });
    socket.on('connect', () => {
      socket.write(head);
      sending.set(socket, 0);
    });
  };
  const step = Math.round((RATE * TICK_MS) / 1000);
  const tick = setInterval(() => {
    for (const [socket, sent] of sending) {
      // A sender whose bytes the server does not read waits, as a client's socket would.
      if (socket.writableLength > step || sent >= BODY) continue;
      socket.write(body.slice(sent, sent + step));
      sending.set(socket, sent + step);
    }
  }, TICK_MS);
  for (let i = 0; i < count; i++) open();
  return () => {
    running = false;
    clearInterval(tick);
    for (const socket of sending.keys()) socket.destroy();
  };
}

// Starts a GET and a POST every EVERY_MS for `ms`; resolves, once the last have started,
// to the promises of their results.
async function probes(backend, ms) {
  const started = { GET: [], POST: [] };
  for (let at = 0; at < ms; at += EVERY_MS) {
    for (const method of ['GET', 'POST']) started[method].push(probe(backend, method, { timeoutMs: 15_000 }));
    await new Promise((r) => setTimeout(r, EVERY_MS));
  }
  return started;
}
const results = async (started) => ({ GET: await Promise.all(started.GET), POST: await Promise.all(started.POST) });

const line = (name, results) => {
  const answered = results.filter((r) => r.ok).map((r) => r.ms).sort((a, b) => a - b);
  const median = answered.length ? answered[Math.floor(answered.length / 2)] : 0;
  const slowest = answered.length ? answered[answered.length - 1] : 0;
  return `${name} ${answered.length}/${results.length} ${results.map((r) => (r.ok ? '+' : 'x')).join('')} median ${median.toFixed(0)} ms, slowest ${slowest.toFixed(0)} ms`;
};

const build = process.env.QV_BUILD_DIR ?? 'build';
for (const name of floods) {
  const [count, cap] = name.split('/').map(Number);
  const backend = await startBackend({ demo: false, env: cap ? { QV_MAX_CONNECTIONS: String(cap) } : {} });
  let stalled;
  try {
    const stop = flood(backend, count);
    await new Promise((r) => setTimeout(r, PROBES_FROM_MS));
    const started = await probes(backend, FLOOD_MS - PROBES_FROM_MS);
    stop();
    stalled = net.connect(Number(new URL(backend.url).port), '127.0.0.1', () => stalled.write(headOf(backend) + body.slice(0, 1024)));
    stalled.on('error', () => {});
    const during = await results(started);
    await new Promise((r) => setTimeout(r, 500));
    const after = await results(await probes(backend, AFTER_MS));
    console.log(`${name} connections (${build}), during: ${line('GET', during.GET)}; ${line('POST', during.POST)}`);
    console.log(`${name} connections (${build}), after:  ${line('GET', after.GET)}; ${line('POST', after.POST)}`);
  } finally {
    stalled?.destroy();
    await backend.stop();
  }
}
process.exit(0);
