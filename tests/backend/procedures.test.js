// The remote procedures: team sign-in with backoff, team and user passwords, driver
// PINs (the same hash as Web Crypto's PBKDF2), closing stale runs.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { clientFor, signIn, startBackend } from './harness.js';
import { twoTeams } from './support.js';
import { fileLimit, hookLimit, suiteLimit, testLimit } from '../support/limits.js';

fileLimit(import.meta);

let backend, anon, a, b, driverA, driverB;

before(async () => {
  backend = await startBackend();
  ({ a, b } = await twoTeams(backend, { names: ['Alpha', 'Bravo'] }));
  anon = await clientFor(backend);
  driverA = (await a.client.from('map_users').insert({ name: 'Dana', role: 'driver' }).select().single()).data;
  driverB = (await b.client.from('map_users').insert({ name: 'Eli', role: 'driver' }).select().single()).data;
}, hookLimit);
after(() => backend?.stop(), hookLimit);

const login = (name, password) => anon.rpc('map_team_login', { p_login_name: name, p_password: password });

describe('map_team_login', suiteLimit, () => {
  test('answers the team with a fresh device token, or zero rows', testLimit, async () => {
    const ok = await login('  ALPHA ', 'alpha-pass');
    assert.equal(ok.error, null);
    assert.deepEqual(Object.keys(ok.data[0]), ['id', 'name', 'login_name', 'device_token']);
    assert.equal(ok.data[0].login_name, 'alpha');
    assert.notEqual(ok.data[0].device_token, a.token);
    for (const [name, password] of [['alpha', 'wrong'], ['nobody', 'alpha-pass'], ['', '']]) {
      const r = await login(name, password);
      assert.equal(r.error, null);
      assert.deepEqual(r.data, [], `${name}/${password}`);
    }
  });

  test('an unknown name takes as long to refuse as a wrong password', testLimit, async () => {
    await backend.createTeam('timing', 'timing-pass');
    const fastest = async (names) => {
      let best = Infinity;
      for (const name of names) {
        const started = performance.now();
        assert.deepEqual((await login(name, 'not-it')).data, []);
        best = Math.min(best, performance.now() - started);
      }
      return best;
    };
    // Three tries each stay below the backoff; bcrypt dominates a known name's time.
    const known = await fastest(['timing', 'timing', 'timing']);
    const unknown = await fastest(['ghost-1', 'ghost-2', 'ghost-3']);
    assert.ok(unknown > known * 0.5, `unknown ${unknown.toFixed(1)} ms, known ${known.toFixed(1)} ms`);
  });

  test('single() answers the team row; maybeSingle() a refusal as null, still counted', testLimit, async () => {
    const one = await anon.rpc('map_team_login', { p_login_name: 'alpha', p_password: 'alpha-pass' }).single();
    assert.equal(one.error, null);
    assert.equal(one.data.login_name, 'alpha');
    await backend.createTeam('golf', 'golf-pass');
    for (let i = 0; i < 4; i++) {
      const refused = await anon.rpc('map_team_login', { p_login_name: 'golf', p_password: 'nope' }).maybeSingle();
      assert.deepEqual([refused.data, refused.error], [null, null]);
    }
    assert.equal((await login('golf', 'golf-pass')).status, 429, 'the refusals were recorded');
  });

  test('attempts sent at once take turns with the backoff', testLimit, async () => {
    await backend.createTeam('foxtrot', 'foxtrot-pass');
    const answers = await Promise.all(Array.from({ length: 8 }, () => login('foxtrot', 'nope')));
    const checked = answers.filter((r) => r.status === 200).length;
    assert.ok(checked <= 4, `${checked} passwords were checked; the 5th attempt should already be locked`);
    assert.equal(answers.filter((r) => r.status === 429).length, 8 - checked);
  });

  test('called by GET it is refused before it runs and cannot issue a token', testLimit, async () => {
    const r = await anon.rpc('map_team_login', { p_login_name: 'alpha', p_password: 'alpha-pass' }, { get: true });
    assert.equal(r.status, 405);
    assert.equal(r.error?.code, 'PGRST117');
    assert.equal(r.data, null);
  });

  test('an inactive team cannot sign in and its tokens stop working', testLimit, async () => {
    await backend.createTeam('charlie', 'charlie-pass');
    const c = await signIn(backend, 'charlie', 'charlie-pass');
    await backend.sql(`UPDATE map_teams SET active = false WHERE login_name = 'charlie'`);
    assert.deepEqual((await login('charlie', 'charlie-pass')).data, []);
    assert.equal((await c.client.from('map_users').select('id')).status, 401);
  });

  test('consecutive failures lock the login name without checking the password', testLimit, async () => {
    await backend.createTeam('delta', 'delta-pass');
    for (let i = 0; i < 4; i++) assert.deepEqual((await login('delta', 'nope')).data, []);
    const locked = await login('delta', 'delta-pass');
    assert.equal(locked.status, 429);
    assert.match(locked.error.message, /Wait \d+ seconds/);
    assert.deepEqual((await login('alpha', 'alpha-pass')).data.length, 1, 'other names are not locked');
    await sleep(2100);
    assert.equal((await login('delta', 'delta-pass')).data.length, 1);
    const backoff = await backend.sql(`SELECT count(*) FROM map_signin_backoff WHERE subject = 'team:delta'`);
    assert.equal(backoff, '0', 'a success clears the count');
  });
});

describe('calls by GET', suiteLimit, () => {
  before(async () => {
    await backend.sql(`CREATE FUNCTION public.test_echo_arguments(p_a text, p_b text) RETURNS text
      LANGUAGE sql STABLE AS $$ SELECT p_a || ',' || p_b $$;
      GRANT EXECUTE ON FUNCTION public.test_echo_arguments(text, text) TO anon, authenticated;`);
  }, hookLimit);

  test('each query name is one argument, its last value counting', testLimit, async () => {
    const call = (query) =>
      fetch(`${backend.url}/rest/v1/rpc/test_echo_arguments?${query}`, { headers: { apikey: backend.key }, signal: AbortSignal.timeout(20_000) })
        .then(async (res) => [res.status, await res.json()]);
    const missing = (names) => ({
      code: 'PGRST202',
      message: `Could not find the function public.test_echo_arguments(${names}) in the schema cache`,
      details: null,
      hint: null,
    });
    const cases = [
      ['p_a=1&p_b=2', 200, '1,2'],
      ['p_b=2&p_a=1', 200, '1,2'],
      ['p_a=1&p_b=2&p_a=3', 200, '3,2'],
      ['p_a=1&p_a=2&p_b=x&p_a=3&p_b=y', 200, '3,y'],
      ['p_c=1&p_b=2&p_a=1&p_c=2&p_b=3', 404, missing('p_a, p_b, p_c')],
      ['z=1&p_a=1&a=2&z=3&p_b=1&a=4', 404, missing('a, p_a, p_b, z')],
    ];
    for (const [query, status, answer] of cases) assert.deepEqual(await call(query), [status, answer], query);
  });
});

describe('team and user passwords', suiteLimit, () => {
  test('map_set_team_password changes the password of the own team only', testLimit, async () => {
    await backend.createTeam('echo', 'echo-old');
    const e = await signIn(backend, 'echo', 'echo-old');
    assert.equal((await e.client.rpc('map_set_team_password', { p_team_id: e.team.id, p_password: 'echo-new' })).error, null);
    assert.deepEqual((await login('echo', 'echo-old')).data, []);
    assert.equal((await login('echo', 'echo-new')).data.length, 1);
    const hash = await backend.sql(`SELECT password_hash FROM map_teams WHERE login_name = 'echo'`);
    assert.match(hash, /^\$2a\$10\$/);

    const foreign = await e.client.rpc('map_set_team_password', { p_team_id: a.team.id, p_password: 'x' });
    assert.equal(foreign.error?.code, '42501');
    const unsigned = await anon.rpc('map_set_team_password', { p_team_id: a.team.id, p_password: 'x' });
    assert.equal(unsigned.status, 401);
    assert.equal((await login('alpha', 'alpha-pass')).data.length, 1);
  });

  test('a user password is set, verified, locked after failures and cleared', testLimit, async () => {
    const verify = (password, user = driverA.id) =>
      a.client.rpc('map_verify_user_password', { p_user_id: user, p_password: password });
    assert.equal((await verify('anything')).data, false, 'no password set');
    await a.client.rpc('map_set_user_password', { p_user_id: driverA.id, p_password: 's3cret' });
    let row = (await a.client.from('map_users').select('*').eq('id', driverA.id).single()).data;
    assert.equal(row.has_password, true);
    assert.ok(!('password_hash' in row));
    assert.equal((await verify('s3cret')).data, true);
    for (let i = 0; i < 4; i++) assert.equal((await verify('bad')).data, false);
    const locked = await verify('s3cret');
    assert.equal(locked.status, 429);
    assert.match(locked.error.message, /Wait \d+ seconds/);

    await a.client.rpc('map_set_user_password', { p_user_id: driverA.id, p_password: '' });
    row = (await a.client.from('map_users').select('has_password').eq('id', driverA.id).single()).data;
    assert.equal(row.has_password, false);
    assert.equal((await verify('s3cret')).data, false);
  });

  test('user procedures refuse users of another team', testLimit, async () => {
    const calls = [
      ['map_verify_user_password', { p_user_id: driverB.id, p_password: 'x' }],
      ['map_set_user_password', { p_user_id: driverB.id, p_password: 'x' }],
      ['map_set_driver_pin', { p_user_id: driverB.id, p_pin: '1234' }],
    ];
    for (const [name, args] of calls) {
      const r = await a.client.rpc(name, args);
      assert.equal(r.error?.code, '42501', name);
      assert.equal(r.status, 403, name);
    }
    const eli = await backend.sql(`SELECT has_password, pin_hash IS NULL FROM map_users WHERE id = '${driverB.id}'`);
    assert.equal(eli, 'f|t');
  });
});

describe('map_set_driver_pin', suiteLimit, () => {
  async function webCryptoPin(pin, saltHex) {
    const enc = new TextEncoder();
    const key = await crypto.subtle.importKey('raw', enc.encode(pin), 'PBKDF2', false, ['deriveBits']);
    const bits = await crypto.subtle.deriveBits(
      { name: 'PBKDF2', hash: 'SHA-256', salt: enc.encode(saltHex), iterations: 10000 }, key, 256);
    return Buffer.from(bits).toString('hex');
  }

  test('stores a fresh salt and the hash the launcher computes with Web Crypto', testLimit, async () => {
    for (const pin of ['0420', '987654']) {
      assert.equal((await a.client.rpc('map_set_driver_pin', { p_user_id: driverA.id, p_pin: pin })).error, null);
      const row = (await a.client.from('map_users').select('pin_hash, pin_salt, pin_length').eq('id', driverA.id).single()).data;
      assert.match(row.pin_salt, /^[0-9a-f]{32}$/);
      assert.equal(row.pin_length, pin.length);
      assert.equal(row.pin_hash, await webCryptoPin(pin, row.pin_salt));
    }
  });

  test('refuses anything but 4 to 6 digits and clears on empty', testLimit, async () => {
    for (const pin of ['123', '1234567', '12a4', ' 1234']) {
      const r = await a.client.rpc('map_set_driver_pin', { p_user_id: driverA.id, p_pin: pin });
      assert.equal(r.error?.code, '22023', pin);
    }
    await a.client.rpc('map_set_driver_pin', { p_user_id: driverA.id, p_pin: '' });
    const row = (await a.client.from('map_users').select('pin_hash, pin_salt, pin_length').eq('id', driverA.id).single()).data;
    assert.deepEqual(row, { pin_hash: null, pin_salt: null, pin_length: null });
  });
});

describe('map_close_stale_route_sessions', suiteLimit, () => {
  test('closes the own team runs idle for that many hours at their last activity', testLimit, async () => {
    const hoursAgo = (h) => new Date(Date.now() - h * 3600e3).toISOString();
    const [stale, busy, other, picked, pickedLately, idle, finished] = Array.from({ length: 7 }, () => crypto.randomUUID());
    const finishedAt = hoursAgo(11);
    await a.client.from('map_route_sessions').upsert([
      { id: stale, route_number: 1, started_at: hoursAgo(12) },
      { id: busy, route_number: 2, started_at: hoursAgo(12) },
      { id: picked, route_number: 3, started_at: hoursAgo(12) },
      { id: pickedLately, route_number: 4, started_at: hoursAgo(12) },
      { id: idle, route_number: 5, started_at: hoursAgo(12) },
      { id: finished, route_number: 6, started_at: hoursAgo(13), ended_at: finishedAt, end_reason: 'finished' },
    ]);
    await b.client.from('map_route_sessions').upsert({ id: other, route_number: 1, started_at: hoursAgo(12) });
    const lastFix = hoursAgo(7);
    const lastPickup = hoursAgo(6);
    await a.client.from('map_truck_locations').upsert([
      { id: crypto.randomUUID(), session_id: stale, lat: 1, lon: 1, recorded_at: lastFix },
      { id: crypto.randomUUID(), session_id: busy, lat: 1, lon: 1, recorded_at: hoursAgo(1) },
      { id: crypto.randomUUID(), session_id: picked, lat: 1, lon: 1, recorded_at: hoursAgo(9) },
    ]);
    // Pickups count for their own run only, however recent another run's are.
    await a.client.from('map_waypoint_pickup_events').upsert([
      { id: crypto.randomUUID(), session_id: picked, published_waypoint_id: 'w1', pickup_outcome: 'done', extra_gallons: 96, recorded_at: hoursAgo(8) },
      { id: crypto.randomUUID(), session_id: picked, published_waypoint_id: 'w2', pickup_outcome: 'done', extra_gallons: 48, recorded_at: lastPickup },
      { id: crypto.randomUUID(), session_id: picked, pickup_outcome: 'done', recorded_at: hoursAgo(7) },
      { id: crypto.randomUUID(), session_id: pickedLately, pickup_outcome: 'done', recorded_at: hoursAgo(1) },
      { id: crypto.randomUUID(), session_id: finished, pickup_outcome: 'done', recorded_at: hoursAgo(2) },
    ]);

    const r = await a.client.rpc('map_close_stale_route_sessions', { p_idle_hours: 5 });
    assert.equal(r.error, null);
    const ids = [stale, busy, picked, pickedLately, idle, finished];
    const rows = (await a.client.from('map_route_sessions').select('id, started_at, ended_at, end_reason, stops_serviced, total_extra_gallons, gps_fix_count').in('id', ids)).data;
    const byId = Object.fromEntries(rows.map((row) => [row.id, row]));
    const ended = (id) => byId[id].ended_at && Date.parse(byId[id].ended_at);
    for (const [name, id, at] of [['by its last fix', stale, lastFix], ['by its last pickup', picked, lastPickup], ['by its start', idle, byId[idle].started_at]]) {
      assert.equal(byId[id].end_reason, 'auto_closed', name);
      assert.equal(ended(id), Date.parse(at), name);
    }
    // A closed run carries what is stored of it: its stops, their gallons, its fixes.
    const totals = (id) => [byId[id].stops_serviced, byId[id].total_extra_gallons, byId[id].gps_fix_count];
    assert.deepEqual(totals(picked), [3, 144, 1], 'the totals of its pickups and fixes');
    assert.deepEqual(totals(stale), [0, null, 1], 'a run without pickups: its fixes only');
    assert.equal(byId[busy].ended_at, null, 'a recent fix keeps a run open');
    assert.equal(byId[pickedLately].ended_at, null, 'a recent pickup keeps a run open');
    assert.deepEqual([byId[finished].end_reason, ended(finished)], ['finished', Date.parse(finishedAt)], 'a finished run stays as it was');
    const untouched = (await b.client.from('map_route_sessions').select('ended_at').eq('id', other).single()).data;
    assert.equal(untouched.ended_at, null);
    assert.equal((await anon.rpc('map_close_stale_route_sessions', { p_idle_hours: 5 })).status, 401);
  });
});
