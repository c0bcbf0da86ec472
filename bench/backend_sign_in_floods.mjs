// A team's own requests beside a flood of sign-ins: for each count of connections
// (16, 256, 1000), that many kept-alive connections from 127.0.0.1 each send
// map_team_login with a new unknown login name as soon as the last is answered (a
// refused one 100 ms later), with the public key alone. From 2 s on, a keyed read (one
// row), a small write (one row) and the team's own sign-in from 127.0.0.2 are sent one
// after another, each on a new connection, ROUNDS times. Prints per count each one's
// median and slowest time with its statuses, how many were over 5 s, and the flood's
// answers per second by status.
//
//   QV_BUILD_DIR=build node bench/backend_sign_in_floods.mjs [CONNECTIONS...]
//
// Needs a descriptor limit past 1,100 (ulimit -n). Run it once with an older build's
// folder as QV_BUILD_DIR (and its tree's schema) to compare the two.
import { signIn, startBackend } from '../tests/backend/harness.js';
import { call, startSignInFlood } from '../tests/backend/sign-in-flood.js';

const counts = process.argv.length > 2 ? process.argv.slice(2).map(Number) : [16, 256, 1000];
const ROUNDS = 8;
const SLOW_MS = 5000;

const backend = await startBackend({ demo: false });
await backend.createTeam('harbour', 'harbour-pass');
const team = await signIn(backend, 'harbour', 'harbour-pass');

const keyed = (method, path, options = {}) =>
  call(backend, method, path, { ms: 60_000, ...options }).catch((error) => ({ status: 0, ms: 60_000, error }));

const probes = {
  read: () => keyed('GET', '/rest/v1/map_trip_log?select=id&limit=1', { token: team.token }),
  write: () => keyed('POST', '/rest/v1/map_trip_log', { token: team.token, body: { route_number: 7 } }),
  'sign-in': () => keyed('POST', '/rest/v1/rpc/map_team_login', { body: { p_login_name: 'harbour', p_password: 'harbour-pass' }, localAddress: '127.0.0.2' }),
};

const wait = (ms) => new Promise((r) => setTimeout(r, ms));
const median = (values) => [...values].sort((x, y) => x - y)[Math.floor(values.length / 2)];

try {
  console.log(`build ${process.env.QV_BUILD_DIR ?? 'build'}, ${ROUNDS} rounds each`);
  for (const connections of counts) {
    const flood = startSignInFlood({ url: backend.url, key: backend.key, connections, localAddress: '127.0.0.1' });
    await wait(2000);
    const before = await flood.stats();
    const started = performance.now();
    const results = Object.fromEntries(Object.keys(probes).map((name) => [name, []]));
    for (let round = 0; round < ROUNDS; round++) {
      for (const [name, probe] of Object.entries(probes)) results[name].push(await probe());
      await wait(300);
    }
    const after = await flood.stats();
    const seconds = (performance.now() - started) / 1000;
    await flood.stop();
    const rates = Object.keys(after.answered)
      .map((status) => `${status} ${Math.round(((after.answered[status] ?? 0) - (before.answered[status] ?? 0)) / seconds)}/s`)
      .join(', ');
    const cells = Object.entries(results).map(([name, rs]) => {
      const ms = rs.map((r) => r.ms);
      const statuses = [...new Set(rs.map((r) => r.status))].join('/');
      return `${name} ${median(ms).toFixed(0)} ms (slowest ${Math.max(...ms).toFixed(0)}, ${ms.filter((t) => t > SLOW_MS).length} over 5 s, ${statuses})`;
    });
    console.log(`${String(connections).padStart(4)} connections: ${cells.join('; ')}; flood answers ${rates}`);
    // Let the calls still queued in the server drain before the next count.
    for (let i = 0; i < 120 && (await probes.read()).ms > 200; i++) await wait(500);
  }
} finally {
  await backend.stop();
}
process.exit(0);
