// Time and memory of qv-backend under large and oddly shaped JSON bodies, against a
// throw-away backend (tests/backend/harness.js). Prints one line per case.
//
//   QV_BUILD_DIR=build-release node bench/backend_bodies.mjs
import fs from 'node:fs';

import { startBackend } from '../tests/backend/harness.js';

const backend = await startBackend();
const pid = Number(fs.readFileSync(`${backend.dir}/qv-backend.pid`, 'utf8'));
const rssMb = () => Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) / 1024;

const wide = (n) => `{${Array.from({ length: n }, (_, i) => `"k${i}":${i}`).join(',')}}`;
const rows = (n, width) => `[${Array.from({ length: n }, () => wide(width)).join(',')}]`;

// The status, or why there was none (undici gives up on headers after 300 s).
async function post(body, path = '/rest/v1/rpc/map_team_login') {
  try {
    const res = await fetch(`${backend.url}${path}`, {
      method: 'POST',
      headers: { apikey: backend.key, 'content-type': 'application/json' },
      body,
      signal: AbortSignal.timeout(600_000),
    });
    await res.arrayBuffer();
    return res.status;
  } catch (error) {
    return error.cause?.code ?? error.name;
  }
}

async function timed(name, bodies) {
  const started = performance.now();
  const statuses = await Promise.all(bodies.map((b) => post(b)));
  const ms = performance.now() - started;
  console.log(`${name.padEnd(44)} ${(bodies[0].length / 1e6).toFixed(1).padStart(5)} MB x${bodies.length}  ${ms.toFixed(0).padStart(7)} ms  status ${[...new Set(statuses)].join(',')}  rss ${rssMb().toFixed(0)} MB`);
}

try {
  console.log(`start rss ${rssMb().toFixed(0)} MB`);
  for (const n of [10_000, 80_000, 160_000, 490_000]) await timed(`one object of ${n} members`, [wide(n)]);
  await timed('80 objects of 10,000 members', [rows(80, 10_000)]);
  await timed('an array of 1,000,000 numbers', [`[${Array(999_999).fill(1).join(',')}]`]);
  await timed('16 objects of 80,000 members at once', Array(16).fill(wide(80_000)));
  const big = `{"p_login_name":"${'x'.repeat((16 << 20) - 40)}"}`;
  for (let i = 0; i < 4; i++) await timed('a 16 MiB string member', [big]);
  await timed('32 bodies of 16 MiB at once', Array(32).fill(big));
  await new Promise((resolve) => setTimeout(resolve, 1000));
  console.log(`idle rss ${rssMb().toFixed(0)} MB`);
} finally {
  await backend.stop();
}
