// Requests that repeat names as often as the request limits let them: a procedure
// called by GET with as many query parameters as the 8 KiB target holds (distinct
// two-letter names), and a signed-in read with as many Prefer header lines as the
// 64 KiB head holds. Each is sent 30 times one after the other, beside the same
// request without the repeats; prints the median and the slowest answer of each.
//
//   QV_BUILD_DIR=build-release node bench/backend_repeated_names.mjs
//
// Run it once with an older build's folder as QV_BUILD_DIR to compare the two.
import http from 'node:http';

import { startBackend } from '../tests/backend/harness.js';
import { twoTeams } from '../tests/backend/support.js';

const ROUNDS = 30;
const TARGET_BYTES = 8 * 1024;
const HEAD_BYTES = 64 * 1024;

const backend = await startBackend({ demo: false });
const { a } = await twoTeams(backend);
const port = Number(new URL(backend.url).port);

// One request on a fresh connection: [status, milliseconds].
function send(path, headers) {
  return new Promise((resolve, reject) => {
    const started = performance.now();
    const req = http.get({ host: '127.0.0.1', port, path, headers: { connection: 'close', ...headers }, timeout: 20_000 }, (res) => {
      res.resume();
      res.on('end', () => resolve([res.statusCode, performance.now() - started]));
    });
    req.on('timeout', () => req.destroy(new Error(`no answer to ${path.slice(0, 40)}`)));
    req.on('error', reject);
  });
}

async function figures(label, path, headers) {
  const times = [];
  let status = 0;
  for (let i = 0; i < ROUNDS; i++) {
    const [s, ms] = await send(path, headers);
    status = s;
    times.push(ms);
  }
  times.sort((x, y) => x - y);
  console.log(`  ${label}: ${status}, median ${times[ROUNDS >> 1].toFixed(1)} ms, slowest ${times[ROUNDS - 1].toFixed(1)} ms`);
}

try {
  console.log(`qv-backend (${process.env.QV_BUILD_DIR ?? 'build'}), ${ROUNDS} requests each:`);
  const keyed = { apikey: backend.key };
  const procedure = '/rest/v1/rpc/map_request_team_id';
  const letters = 'abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789';
  const names = [];
  for (const x of letters) for (const y of letters) names.push(x + y);
  let query = '';
  for (const name of names) {
    if (procedure.length + query.length + name.length + 2 > TARGET_BYTES) break;
    query += `${query ? '&' : '?'}${name}`;
  }
  await figures('procedure by GET, no parameters', procedure, keyed);
  await figures(`procedure by GET, ${query.split('&').length} parameters`, procedure + query, keyed);

  const signedIn = { ...keyed, 'x-team-token': a.token };
  const read = '/rest/v1/map_trucks?select=id&limit=1';
  const room = HEAD_BYTES - 1024;  // the request line and the other headers
  const prefer = Array.from({ length: Math.floor(room / 'Prefer: x\r\n'.length) }, () => 'x');
  prefer[prefer.length - 1] = 'count=exact';
  await figures('signed-in read, one Prefer line', read, { ...signedIn, prefer: 'count=exact' });
  await figures(`signed-in read, ${prefer.length} Prefer lines`, read, { ...signedIn, prefer });
} finally {
  await backend.stop();
}
process.exit(0);
