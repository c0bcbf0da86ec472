// Team isolation enforced by the database: two teams, each seeing, changing and
// deleting only its own rows whatever filter it sends; no token, no rows.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { clientFor, signIn, startBackend } from './harness.js';
import { twoTeams } from './support.js';
import { fileLimit, hookLimit, suiteLimit, testLimit } from '../support/limits.js';

fileLimit(import.meta);

let backend, a, b, anon;

before(async () => {
  backend = await startBackend();
  ({ a, b } = await twoTeams(backend, { names: ['Alpha', 'Bravo'] }));
  anon = await clientFor(backend);
}, hookLimit);
after(() => backend?.stop(), hookLimit);

describe('rows of another team', suiteLimit, () => {
  test('are invisible, unchangeable and undeletable whatever the filter', testLimit, async () => {
    const ins = await a.client.from('map_customers').insert({ name: 'Acme' }).select().single();
    assert.equal(ins.error, null);
    assert.equal(ins.data.team_id, a.team.id, 'a row without team_id takes the device team');
    const id = ins.data.id;

    const seen = await b.client.from('map_customers').select('*').eq('team_id', a.team.id);
    assert.deepEqual(seen.data, []);
    const byId = await b.client.from('map_customers').select('*').eq('id', id);
    assert.deepEqual(byId.data, []);

    const upd = await b.client.from('map_customers').update({ name: 'Hijacked' }).eq('id', id).select();
    assert.deepEqual(upd.data, []);
    const del = await b.client.from('map_customers').delete().eq('id', id).select();
    assert.deepEqual(del.data, []);

    const still = await a.client.from('map_customers').select('name').eq('id', id).single();
    assert.equal(still.data.name, 'Acme');
  });

  test('cannot be written into another team or moved there', testLimit, async () => {
    const foreign = await b.client.from('map_customers').insert({ name: 'Planted', team_id: a.team.id });
    assert.equal(foreign.error?.code, '42501');
    assert.equal(foreign.status, 403);

    const own = await b.client.from('map_customers').insert({ name: 'Own' }).select().single();
    const moved = await b.client.from('map_customers').update({ team_id: a.team.id }).eq('id', own.data.id);
    assert.equal(moved.error?.code, '42501');
    const countA = await a.client.from('map_customers').select('*', { count: 'exact', head: true }).eq('name', 'Planted');
    assert.equal(countA.count, 0);
  });

  test('an upsert on an id of another team is refused, not merged', testLimit, async () => {
    const id = crypto.randomUUID();
    await a.client.from('map_route_sessions').upsert({ id, route_number: 1, started_at: new Date().toISOString() });
    const hit = await b.client.from('map_route_sessions').upsert({ id, route_number: 2 }, { onConflict: 'id' });
    assert.equal(hit.error?.code, '42501');
    const row = await a.client.from('map_route_sessions').select('route_number').eq('id', id).single();
    assert.equal(row.data.route_number, 1);
  });
});

describe('requests without a valid device token', suiteLimit, () => {
  test('answer 401 with a code on every team table and on map_teams', testLimit, async () => {
    for (const table of ['map_users', 'map_customers', 'map_truck_locations_latest', 'map_teams']) {
      const r = await anon.from(table).select('*');
      assert.equal(r.status, 401, table);
      assert.equal(r.error.code, '42501', table);
    }
    const write = await anon.from('map_customers').insert({ name: 'x', team_id: a.team.id });
    assert.equal(write.status, 401);
    const unknown = await clientFor(backend, 'f'.repeat(64));
    assert.equal((await unknown.from('map_users').select('id')).status, 401);
  });

  test('a revoked token stops working at once', testLimit, async () => {
    const extra = await signIn(backend, 'alpha', 'alpha-pass');
    assert.equal((await extra.client.from('map_users').select('id')).status, 200);
    await backend.sql(`UPDATE map_device_tokens SET revoked_at = now()
                        WHERE token_hash = encode(extensions.digest('${extra.token}', 'sha256'), 'hex')`);
    assert.equal((await extra.client.from('map_users').select('id')).status, 401);
    assert.equal((await a.client.from('map_users').select('id')).status, 200, 'other devices stay signed in');
  });

  test('the token is stored only as a hash', testLimit, async () => {
    const stored = await backend.sql(`SELECT count(*) FROM map_device_tokens WHERE token_hash = '${a.token}'`);
    assert.equal(stored, '0');
    assert.match(a.token, /^[0-9a-f]{64}$/);
  });
});

describe('remote procedures', suiteLimit, () => {
  test('a function added to public later is not callable until granted by name', testLimit, async () => {
    await backend.sql(`CREATE FUNCTION public.map_probe_later() RETURNS integer LANGUAGE sql AS 'SELECT 1'`);
    try {
      const r = await a.client.rpc('map_probe_later');
      assert.equal(r.error?.code, 'PGRST202');
    } finally {
      await backend.sql('DROP FUNCTION public.map_probe_later()');
    }
  });
});

describe('map_teams', suiteLimit, () => {
  test('shows and renames only the own team, never its password hash', testLimit, async () => {
    const all = await a.client.from('map_teams').select('*');
    assert.deepEqual(all.data.map((t) => t.login_name), ['alpha']);
    assert.ok(!('password_hash' in all.data[0]) && !('password_salt' in all.data[0]));
    const hash = await a.client.from('map_teams').select('password_hash');
    assert.equal(hash.error?.code, '42501');

    const now = new Date().toISOString();
    await a.client.from('map_teams').update({ name: 'Alpha Co', updated_at: now }).eq('id', a.team.id);
    await a.client.from('map_teams').update({ name: 'Renamed by alpha' }).eq('id', b.team.id);
    assert.equal(await backend.sql(`SELECT name FROM map_teams WHERE id = '${a.team.id}'`), 'Alpha Co');
    assert.equal(await backend.sql(`SELECT name FROM map_teams WHERE id = '${b.team.id}'`), 'Bravo');
  });
});

describe('backend-kept rows', suiteLimit, () => {
  test('each team has its own simulator driver and truck', testLimit, async () => {
    for (const { client } of [a, b]) {
      const users = await client.from('map_users').select('name, role, is_simulator').eq('is_simulator', true);
      assert.deepEqual(users.data, [{ name: 'Simulator', role: 'driver', is_simulator: true }]);
      const trucks = await client.from('map_trucks').select('is_simulator').eq('is_simulator', true);
      assert.equal(trucks.data.length, 1);
    }
  });

  test('user passwords, PIN writes and the simulator flag are not columns a page may write', testLimit, async () => {
    const cases = [{ password_hash: 'x' }, { pin_hash: 'x' }, { has_password: true }, { is_simulator: true }];
    for (const row of cases) {
      const r = await a.client.from('map_users').insert({ name: 'Probe', ...row });
      assert.equal(r.error?.code, '42501', JSON.stringify(row));
    }
    const users = await a.client.from('map_users').select('*');
    for (const u of users.data) assert.ok(!('password_hash' in u) && !('password_salt' in u));
  });

  test('the latest position per truck follows the newest fix only', testLimit, async () => {
    const fix = (minutes, lat) => ({
      id: crypto.randomUUID(), truck_id: 'truck-1', driver_id: 'd1', route_number: 3, lat, lon: -73,
      recorded_at: new Date(Date.UTC(2026, 0, 1, 8, minutes)).toISOString(),
    });
    await a.client.from('map_truck_locations').upsert([fix(10, 41.1), fix(20, 41.2)], { onConflict: 'id' });
    await a.client.from('map_truck_locations').insert(fix(5, 40.9)); // a late, older fix
    const latest = await a.client.from('map_truck_locations_latest').select('truck_id, lat, recorded_at');
    assert.deepEqual(latest.data, [{ truck_id: 'truck-1', lat: 41.2, recorded_at: '2026-01-01T08:20:00+00:00' }]);
    assert.deepEqual((await b.client.from('map_truck_locations_latest').select('*')).data, []);
    const write = await a.client.from('map_truck_locations_latest').insert({ truck_id: 'x' });
    assert.equal(write.error?.code, '42501');
  });
});
