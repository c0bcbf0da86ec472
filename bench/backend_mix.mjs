// Throughput of the local backend on the trucks' everyday mix, for one or more builds
// of qv-backend side by side on the same Postgres: 200 clients, each request half the
// time a read of a route's 100 published stops, a quarter a pickup upsert and a
// quarter a batch of 20 GPS fixes. The builds take turns, a quarter of the time each.
// Prints per build requests per second, latency,
// the bytes a stop list read takes on the wire (compressed where the server does),
// and the CPU time qv-backend and Postgres spent per request.
//
//   node bench/backend_mix.mjs [seconds per build, default 60] [BUILD_DIR...]
//
// Build folders default to $QV_BUILD_DIR (else build/); give an older build's folder
// first to compare it with the current one.
import { randomUUID } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { signIn, startBackend } from '../tests/backend/harness.js';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const CLIENTS = 200;
const SECONDS = Number(process.argv[2] ?? 60);
const WARM_MS = 3000;
const ROUNDS = 4;
const builds = process.argv.slice(3).map((d) => path.resolve(d));
if (!builds.length) builds.push(process.env.QV_BUILD_DIR ?? path.join(ROOT, 'build'));

// utime + stime of a process in clock ticks (100 per second on Linux).
function cpuTicks(pid) {
  try {
    const fields = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
    return Number(fields[11]) + Number(fields[12]);
  } catch {
    return 0;
  }
}

function childrenOf(ppid) {
  const out = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const fields = fs.readFileSync(`/proc/${entry}/stat`, 'utf8').split(') ')[1].split(' ');
      if (Number(fields[1]) === ppid) out.push(Number(entry));
    } catch {
      // The process ended meanwhile.
    }
  }
  return out;
}

const backend = await startBackend({ demo: false });
try {
  await backend.createTeam('mix', 'mix-pass');
  const { token } = await signIn(backend, 'mix', 'mix-pass');
  const headers = { apikey: backend.key, 'x-team-token': token, 'content-type': 'application/json' };
  const seed = Array.from({ length: 100 }, (_, i) => ({
    route_number: 7,
    sort_order: i,
    waypoint_id: `wp-${i}`,
    customer_id: `cust-${i}`,
    nickname: `Stop ${i}`,
    customer_name: `Customer ${i}`,
    address: `${100 + i} Main Street, Springfield, 12345`,
    lat: 52 + i / 1000,
    lon: 5 + i / 1000,
    service_names: ['Garbage 2x95gal weekly', 'Recycling 1x95gal biweekly'],
    service_colors: ['#3b7d23', '#1f5fa8'],
    frequency: 'weekly',
    cart_count: 2,
    gallons_per_cart: 95,
    notes: 'Cans by the side gate',
  }));
  const seeded = await fetch(`${backend.url}/rest/v1/map_published_waypoints`, { method: 'POST', headers, body: JSON.stringify(seed) });
  if (seeded.status !== 201) throw new Error(`seeding failed: ${seeded.status} ${await seeded.text()}`);
  const postmaster = Number(fs.readFileSync(path.join(backend.dir, 'pgdata', 'postmaster.pid'), 'utf8').split('\n')[0]);
  const serverPid = () => Number(fs.readFileSync(path.join(backend.dir, 'qv-backend.pid'), 'utf8'));

  // The builds take turns in slices, so that a change in the machine's other load
  // falls on each of them alike.
  const all = builds.map((build) => ({ build, requests: 0, failures: 0, latencies: [], readBytes: 0, reads: 0, seconds: 0, serverTicks: 0, pgTicks: 0 }));
  for (let round = 0; round < ROUNDS; round++) for (const stats of all) {
    await backend.stopServer();
    backend.env.QV_BUILD_DIR = stats.build;
    await backend.startServer();

    let measuring = false;
    let running = true;
    const timed = async (url, init, isRead) => {
      const t0 = performance.now();
      try {
        const res = await fetch(url, { ...init, signal: AbortSignal.timeout(30_000) });
        await res.arrayBuffer();
        if (!measuring) return;
        stats.requests++;
        stats.latencies.push(performance.now() - t0);
        if (res.status >= 300) stats.failures++;
        if (isRead) {
          stats.reads++;
          stats.readBytes += Number(res.headers.get('content-length') ?? 0);
          stats.coding = res.headers.get('content-encoding') ?? 'identity';
        }
      } catch {
        if (measuring) stats.failures++;
      }
    };
    const read = () =>
      timed(`${backend.url}/rest/v1/map_published_waypoints?select=*&route_number=eq.7&order=sort_order`, { headers }, true);
    const pickup = () =>
      timed(`${backend.url}/rest/v1/map_waypoint_pickup_events?on_conflict=id`, {
        method: 'POST',
        headers: { ...headers, prefer: 'resolution=merge-duplicates,return=minimal' },
        body: JSON.stringify({ id: `pickup-${Math.floor(Math.random() * 2000)}`, route_number: 7, waypoint_id: `wp-${Math.floor(Math.random() * 100)}`, pickup_outcome: 'collected', recorded_at: new Date().toISOString() }),
      });
    const fixes = () =>
      timed(`${backend.url}/rest/v1/map_truck_locations`, {
        method: 'POST',
        headers: { ...headers, prefer: 'return=minimal' },
        body: JSON.stringify(Array.from({ length: 20 }, (_, i) => ({ id: randomUUID(), route_number: 7, lat: 52 + i / 1e4, lon: 5, accuracy_m: 4, speed_mps: 8, heading_deg: 90 }))),
      });
    const client = async (n) => {
      for (let i = n; running; i++) await [read, pickup, read, fixes][i % 4]();
    };
    const clients = Array.from({ length: CLIENTS }, (_, n) => client(n));
    await new Promise((r) => setTimeout(r, WARM_MS));

    const pgPids = childrenOf(postmaster);
    const pgStart = pgPids.map(cpuTicks);
    const serverStart = cpuTicks(serverPid());
    const started = performance.now();
    measuring = true;
    await new Promise((r) => setTimeout(r, (SECONDS * 1000) / ROUNDS));
    measuring = false;
    stats.seconds += (performance.now() - started) / 1000;
    stats.serverTicks += cpuTicks(serverPid()) - serverStart;
    stats.pgTicks += pgPids.map(cpuTicks).reduce((sum, t, i) => sum + Math.max(0, t - pgStart[i]), 0);
    running = false;
    await Promise.all(clients);
  }
  const results = all.map((stats) => {
    const sorted = stats.latencies.sort((x, y) => x - y);
    const pct = (q) => (sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))] : NaN);
    return {
      build: stats.build,
      rate: stats.requests / stats.seconds,
      p50: pct(0.5),
      p99: pct(0.99),
      failures: stats.failures,
      readBytes: stats.reads ? stats.readBytes / stats.reads : NaN,
      coding: stats.coding,
      serverCores: stats.serverTicks / 100 / stats.seconds,
      pgCores: stats.pgTicks / 100 / stats.seconds,
      serverMsPerRequest: (stats.serverTicks * 10) / stats.requests,
      pgMsPerRequest: (stats.pgTicks * 10) / stats.requests,
    };
  });

  console.log(`qv-backend mix: ${CLIENTS} clients, ${SECONDS} s per build in ${ROUNDS} turns; 50 % stop list reads, 25 % pickup upserts, 25 % batches of 20 fixes`);
  const row = (label, f) => console.log(`  ${label.padEnd(26)}${results.map((r) => f(r).padStart(16)).join('')}`);
  row('build', (r) => path.basename(path.dirname(r.build)).slice(-15));
  row('requests/s', (r) => r.rate.toFixed(0));
  row('p50 latency ms', (r) => r.p50.toFixed(1));
  row('p99 latency ms', (r) => r.p99.toFixed(1));
  row('failed requests', (r) => String(r.failures));
  row('stop list bytes on wire', (r) => r.readBytes.toFixed(0));
  row('stop list coding', (r) => r.coding);
  row('qv-backend cores', (r) => r.serverCores.toFixed(2));
  row('qv-backend CPU ms/request', (r) => r.serverMsPerRequest.toFixed(3));
  row('Postgres cores', (r) => r.pgCores.toFixed(2));
  row('Postgres CPU ms/request', (r) => r.pgMsPerRequest.toFixed(3));
} finally {
  await backend.stop();
}
