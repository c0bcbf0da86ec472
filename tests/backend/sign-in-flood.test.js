// Sign-in floods against the real server with a small connection pool: each password
// check costs Postgres a bcrypt round, also for a name that no team has. A flood of
// them from one address must leave the other requests a connection, and a sign-in
// from another address its turn; and what it stores of its unknown names stays
// bounded while those names meet the same backoff as a known one.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { fileLimit, hookLimit, suiteLimit, testLimit } from '../support/limits.js';
import { pollUntil } from '../support/wait.js';
import { signIn, startBackend } from './harness.js';
import { call, startSignInFlood } from './sign-in-flood.js';

fileLimit(import.meta);

// Two connections: without a bound on the checks, a thousand of them (some 55 ms of a
// core each) keep both busy for half a minute.
const POOL = 2;
const FLOOD_CONNECTIONS = 1000;
// A few seconds, with room for a machine whose cores are all taken.
const ANSWERED_MS = 10_000;
let backend, team;

before(async () => {
  backend = await startBackend({ env: { QV_DB_POOL: String(POOL) } });
  await backend.createTeam('harbour', 'harbour-pass');
  team = await signIn(backend, 'harbour', 'harbour-pass');
}, hookLimit);

after(() => backend?.stop(), hookLimit);

const keyed = (method, path, options = {}) => call(backend, method, path, { ms: 2 * ANSWERED_MS, ...options });

const signInAs = (login, password, localAddress) =>
  keyed('POST', '/rest/v1/rpc/map_team_login', { body: { p_login_name: login, p_password: password }, localAddress });

describe('backoff rows of unknown names', suiteLimit, () => {
  // Failures of a login name as the sign-in records them, here without the bcrypt round.
  const fail = (prefix, count) =>
    backend.sql(`SELECT count(*) FROM (SELECT map_backoff_fail('team:${prefix}-' || i) FROM generate_series(1, ${count}) i) f`);
  const rowsOf = async (prefix) => Number(await backend.sql(`SELECT count(*) FROM map_signin_backoff WHERE subject LIKE 'team:${prefix}-%'`));

  test('stay bounded however many names fail', testLimit, async () => {
    const table = [];
    for (const names of [1, 10, 500, 501, 2000, 5000]) {
      await backend.sql('DELETE FROM map_signin_backoff');
      await fail('stranger', names);
      table.push([names, await rowsOf('stranger')]);
    }
    assert.deepEqual(table, [[1, 1], [10, 10], [500, 500], [501, 500], [2000, 500], [5000, 500]]);
    // A sign-in of an unknown name keeps the bound too, and its own row is kept.
    assert.deepEqual(JSON.parse((await signInAs('stranger-new', 'guess')).body), []);
    assert.equal(await rowsOf('stranger'), 500);
    assert.equal(await backend.sql("SELECT failures FROM map_signin_backoff WHERE subject = 'team:stranger-new'"), '1');
  });

  test('lock an unknown name as a known one, a flood of other names after it notwithstanding', testLimit, async () => {
    await backend.sql('DELETE FROM map_signin_backoff');
    const row = (login) =>
      backend.sql(`SELECT failures || ' ' || round(extract(epoch FROM locked_until - last_failure_at)) FROM map_signin_backoff WHERE subject = 'team:${login}'`);
    const lockOver = (login) =>
      pollUntil(async () => (await backend.sql(`SELECT locked_until < clock_timestamp() FROM map_signin_backoff WHERE subject = 'team:${login}'`)) === 't', `the lock of ${login} to end`);
    // Four failures lock a name for 2 s, the fifth for 4 s and the sixth for 8 s; an
    // attempt while it is locked is refused unchecked and not counted.
    const tries = async (login) => {
      const statuses = [];
      const attempt = async () => statuses.push((await signInAs(login, 'wrong')).status);
      for (let i = 0; i < 5; i++) await attempt();
      for (let i = 0; i < 2; i++) {
        await lockOver(login);
        await attempt();
      }
      await attempt();
      return [login, statuses.join(','), await row(login)];
    };
    const logins = ['harbour', 'no-such-harbour'];
    const table = await Promise.all(logins.map(tries));
    await fail('stranger', 2000);
    for (const login of logins) table.push([login, String((await signInAs(login, 'wrong')).status), await row(login)]);
    assert.deepEqual(table, [
      ['harbour', '200,200,200,200,429,200,200,429', '6 8'],
      ['no-such-harbour', '200,200,200,200,429,200,200,429', '6 8'],
      ['harbour', '429', '6 8'],
      ['no-such-harbour', '429', '6 8'],
    ]);
    assert.equal(await rowsOf('stranger'), 499, 'the locked unknown name kept its row within the bound');
    await backend.sql('DELETE FROM map_signin_backoff');
  });
});

describe('a flood of sign-ins', suiteLimit, () => {
  test('from one address leaves a keyed read and write and a sign-in from another address their turn', testLimit, async () => {
    const flood = startSignInFlood({ url: backend.url, key: backend.key, connections: FLOOD_CONNECTIONS, localAddress: '127.0.0.1' });
    const answers = [];
    let stats;
    try {
      await pollUntil(async () => (await flood.stats()).sent >= FLOOD_CONNECTIONS, "the flood's first calls", { ms: 60_000 });
      const probes = [
        ['a keyed read', 200, () => keyed('GET', '/rest/v1/map_trip_log?select=id&limit=1', { token: team.token })],
        ['a keyed write', 201, () => keyed('POST', '/rest/v1/map_trip_log', { token: team.token, body: { route_number: 7 } })],
        ['a sign-in from 127.0.0.2', 200, () => signInAs('harbour', 'harbour-pass', '127.0.0.2')],
      ];
      for (const [name, status, probe] of probes) {
        const r = await probe();
        answers.push(`${name}: ${r.status} in ${Math.round(r.ms)} ms`);
        assert.equal(r.status, status, `${name}: ${r.body.slice(0, 200)}`);
        assert.ok(r.ms < ANSWERED_MS, answers.join('; '));
        if (name.startsWith('a sign-in')) assert.equal(JSON.parse(r.body)[0]?.login_name, 'harbour');
      }
      stats = await flood.stats();
    } finally {
      await flood.stop();
    }
    // Calls past the line are told at once when to come back, in the server's error shape.
    assert.ok(stats.answered[503] > 0, `the flood's answers: ${JSON.stringify(stats.answered)}`);
    assert.ok(Number(stats.refusal.retryAfter) >= 1, `Retry-After: ${stats.refusal.retryAfter}`);
    const { message, ...refusal } = JSON.parse(stats.refusal.body);
    assert.deepEqual(refusal, { code: 'XX000', details: null, hint: null });
    assert.match(message, /busy/);
    assert.deepEqual(Object.keys(stats.answered).sort(), ['200', '503'], JSON.stringify(stats.answered));
    const stored = Number(await backend.sql('SELECT count(*) FROM map_signin_backoff'));
    assert.ok(stored <= 1000, `${stored} backoff rows after the flood`);
  });
});
