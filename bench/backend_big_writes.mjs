// Small requests beside large writes: 32 inserts of 30,000 customer rows (about
// 0.8 MB each) sent at once with a team's token, while one client reads one customer
// row by its key and another sends keyless GET /rest/v1/, each one request after the
// other. The same two reads are first timed on the idle server. Prints, per phase, the
// slowest and the median of each read, and how the inserts were answered.
//
//   QV_BUILD_DIR=build-release node bench/backend_big_writes.mjs
//
// Run it once with an older build's folder as QV_BUILD_DIR to compare the two.
import { signIn, startBackend } from '../tests/backend/harness.js';

const INSERTS = 32;
const ROWS = 30_000;
const IDLE_READS = 200;
// Past this a read counts as unanswered; the figure is then the limit itself.
const READ_LIMIT_MS = 120_000;

const backend = await startBackend({ demo: false });
try {
  await backend.createTeam('bulk', 'bulk-pass');
  const { token } = await signIn(backend, 'bulk', 'bulk-pass');
  const team = { apikey: backend.key, 'x-team-token': token };
  const json = { ...team, 'content-type': 'application/json', prefer: 'return=minimal' };

  const seeded = await fetch(`${backend.url}/rest/v1/map_customers`, {
    method: 'POST',
    headers: { ...json, prefer: 'return=representation' },
    body: JSON.stringify({ name: 'Keyed read' }),
  });
  const [{ id }] = await seeded.json();
  const reads = {
    'keyed one-row read': { url: `${backend.url}/rest/v1/map_customers?select=*&id=eq.${id}`, headers: team, ok: 200 },
    'keyless GET /rest/v1/': { url: `${backend.url}/rest/v1/`, headers: {}, ok: 404 },
  };

  // Milliseconds of one read, or the limit when it got no answer in time.
  async function timedRead({ url, headers, ok }) {
    const started = performance.now();
    try {
      const res = await fetch(url, { headers, signal: AbortSignal.timeout(READ_LIMIT_MS) });
      await res.arrayBuffer();
      if (res.status !== ok) throw new Error(`${url} answered ${res.status}`);
      return performance.now() - started;
    } catch (error) {
      if (error.name !== 'TimeoutError') throw error;
      return READ_LIMIT_MS;
    }
  }

  // One client per read, each sending its next request when the last is answered,
  // while `busy()` holds (or `count` times).
  async function readAll({ busy = () => false, count = Infinity }) {
    const times = {};
    await Promise.all(Object.entries(reads).map(async ([name, read]) => {
      const list = (times[name] = []);
      while (list.length < count && (count !== Infinity || busy())) list.push(await timedRead(read));
    }));
    return times;
  }

  const print = (phase, times) => {
    for (const [name, list] of Object.entries(times)) {
      const sorted = [...list].sort((x, y) => x - y);
      const median = sorted[Math.floor(sorted.length / 2)];
      const unanswered = list.filter((ms) => ms >= READ_LIMIT_MS).length;
      console.log(`  ${phase.padEnd(22)} ${name.padEnd(22)} slowest ${sorted.at(-1).toFixed(0).padStart(6)} ms  median ${median.toFixed(1).padStart(7)} ms  (${list.length} reads${unanswered ? `, ${unanswered} unanswered in ${READ_LIMIT_MS / 1000} s` : ''})`);
    }
  };

  console.log(`qv-backend, small reads beside ${INSERTS} inserts of ${ROWS} rows (${process.env.QV_BUILD_DIR ?? 'build'})`);
  await readAll({ count: 20 });  // warms the server's connections and table cache
  print('idle server', await readAll({ count: IDLE_READS }));

  const bodies = Array.from({ length: INSERTS }, (_, k) =>
    JSON.stringify(Array.from({ length: ROWS }, (_, i) => ({ name: `Customer ${k}-${i}` }))));
  let inserting = true;
  const started = performance.now();
  const inserts = Promise.all(bodies.map(async (body) => {
    const res = await fetch(`${backend.url}/rest/v1/map_customers`, {
      method: 'POST', headers: json, body, signal: AbortSignal.timeout(600_000),
    });
    await res.arrayBuffer();
    return { status: res.status, retryAfter: res.headers.get('retry-after'), ms: performance.now() - started };
  })).finally(() => { inserting = false; });
  const [busyTimes, answers] = await Promise.all([readAll({ busy: () => inserting }), inserts]);
  print(`during the inserts`, busyTimes);
  const statuses = {};
  for (const a of answers) statuses[a.status] = (statuses[a.status] ?? 0) + 1;
  const done = answers.filter((a) => a.status === 201).map((a) => a.ms);
  console.log(`  inserts (${(Buffer.byteLength(bodies[0]) / 1e6).toFixed(2)} MB each): ${Object.entries(statuses).map(([s, n]) => `${n} x ${s}`).join(', ')}; the last 201 after ${(Math.max(...done) / 1000).toFixed(1)} s, all answered after ${(Math.max(...answers.map((a) => a.ms)) / 1000).toFixed(1)} s`);
  const retry = answers.find((a) => a.status === 503);
  if (retry) console.log(`  a 503 says Retry-After: ${retry.retryAfter}`);
} finally {
  await backend.stop();
}
