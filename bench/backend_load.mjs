// Load check of the local backend: 200 clients against the real server and a real
// Postgres, reads and writes mixed, through a database restart and a kill -9 of one
// of the server's database sessions (which makes Postgres reset every session).
// Prints requests per second, latency, failed requests per phase, and whether every
// acknowledged write is in the table exactly once. Exits 1 when a figure misses:
// fewer than 400 requests/s, any failure while the database is up, or a lost write.
//
//   node bench/backend_load.mjs [seconds per phase, default 8]
import { execFileSync } from 'node:child_process';
import { randomUUID } from 'node:crypto';

import { signIn, startBackend } from '../tests/backend/harness.js';

const CLIENTS = 200;
const PHASE_MS = Number(process.argv[2] ?? 8) * 1000;
const MIN_RATE = 400;

const backend = await startBackend({ demo: false });
let exitCode = 0;
try {
  // Test clusters commit without waiting for the log; a kill -9 would then lose
  // commits that Postgres itself had confirmed. The server's sessions (all opened
  // after this) wait for it, as a real deployment does.
  await backend.sql('ALTER ROLE qv_authenticator SET synchronous_commit = on');
  await backend.createTeam('load', 'load-pass');
  const { token } = await signIn(backend, 'load', 'load-pass');
  const headers = { apikey: backend.key, 'x-team-token': token, 'content-type': 'application/json' };

  const phases = [];
  let phase = null;
  const startPhase = (name) => {
    phase = { name, started: performance.now(), requests: 0, failures: 0, latencies: [] };
    phases.push(phase);
  };
  const acked = new Set();
  let running = true;

  async function timed(url, init) {
    const p = phase;
    const t0 = performance.now();
    try {
      const res = await fetch(url, { ...init, headers, signal: AbortSignal.timeout(15_000) });
      await res.arrayBuffer();
      p.requests++;
      p.latencies.push(performance.now() - t0);
      return res.status;
    } catch {
      p.requests++;
      return 0;
    }
  }

  // Each write carries its own id and is retried until the server confirms it; a 409
  // on a retry means an earlier attempt was committed after all.
  async function write() {
    const id = randomUUID();
    const body = JSON.stringify({ id, lat: 52.1 + Math.random() / 100, lon: 5.1, route_number: 1 });
    for (let attempt = 0; running || attempt === 0; attempt++) {
      const status = await timed(`${backend.url}/rest/v1/map_truck_locations`, { method: 'POST', body });
      if (status === 201 || (status === 409 && attempt > 0)) {
        acked.add(id);
        return;
      }
      phase.failures++;
      await new Promise((r) => setTimeout(r, 50));
    }
  }

  async function read() {
    const status = await timed(`${backend.url}/rest/v1/map_truck_locations?select=id,lat,lon&order=created_at.desc&limit=20`, { method: 'GET' });
    if (status !== 200) phase.failures++;
  }

  async function client(n) {
    for (let i = n; running; i++) await (i % 2 ? write() : read());
  }

  startPhase('steady');
  const clients = Array.from({ length: CLIENTS }, (_, n) => client(n));
  await new Promise((r) => setTimeout(r, PHASE_MS));

  startPhase('database restart');
  await backend.restartDatabase();
  await new Promise((r) => setTimeout(r, PHASE_MS));

  startPhase('kill -9 of a session');
  const pid = Number(await backend.sql("SELECT pid FROM pg_stat_activity WHERE usename = 'qv_authenticator' LIMIT 1"));
  execFileSync('kill', ['-9', String(pid)]);
  await new Promise((r) => setTimeout(r, PHASE_MS));

  startPhase('steady again');
  await new Promise((r) => setTimeout(r, PHASE_MS));
  running = false;
  await Promise.all(clients);
  const ended = performance.now();

  console.log(`qv-backend load: ${CLIENTS} clients, ${PHASE_MS / 1000} s per phase`);
  phases.forEach((p, i) => {
    const seconds = ((phases[i + 1]?.started ?? ended) - p.started) / 1000;
    const sorted = p.latencies.sort((x, y) => x - y);
    const pct = (q) => (sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))].toFixed(1) : '-');
    const rate = p.requests / seconds;
    console.log(`  ${p.name.padEnd(22)} ${rate.toFixed(0).padStart(5)} req/s  p50 ${pct(0.5)} ms  p99 ${pct(0.99)} ms  failed ${p.failures}`);
    if (p.name.startsWith('steady') && (p.failures > 0 || rate < MIN_RATE)) exitCode = 1;
  });

  const stored = (await backend.sql('SELECT id FROM map_truck_locations')).split('\n').filter(Boolean);
  const storedSet = new Set(stored);
  const lost = [...acked].filter((id) => !storedSet.has(id)).length;
  console.log(`  writes acknowledged ${acked.size}, lost ${lost}, rows in the table ${stored.length} (${stored.length - storedSet.size} doubled)`);
  if (lost > 0 || stored.length !== storedSet.size) exitCode = 1;
} finally {
  await backend.stop();
}
process.exit(exitCode);
