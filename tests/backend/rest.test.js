// The REST protocol as supabase-js speaks it: filters, order, paging past the row
// cap, counts, single rows, upserts and the error codes the pages read.
import assert from 'node:assert/strict';
import http from 'node:http';
import { after, before, describe, test } from 'node:test';

import { startBackend } from './harness.js';
import { twoTeams } from './support.js';
import { fileLimit, hookLimit, suiteLimit, testLimit } from '../support/limits.js';

fileLimit(import.meta);

let backend, a, b;

before(async () => {
  backend = await startBackend();
  ({ a, b } = await twoTeams(backend));
}, hookLimit);
after(() => backend?.stop(), hookLimit);

async function fetchAll(client, table, applyOrder) {
  const rows = [];
  let requests = 0;
  for (let from = 0; ; from += 1000) {
    requests++;
    const { data, error } = await applyOrder(client.from(table).select('*')).range(from, from + 999);
    assert.equal(error, null);
    rows.push(...data);
    if (data.length < 1000) return { rows, requests };
  }
}

describe('reads', suiteLimit, () => {
  before(async () => {
    const rows = [
      { id: 'w1', label: 'A', lat: 1.5, is_inactive: false, seasonal_start_month: 4, notes: 'gate code' },
      { id: 'w2', label: 'B', lat: 2.5, is_inactive: true, seasonal_start_month: null, notes: null },
      { id: 'w3', label: 'C', lat: 3.5, is_inactive: false, seasonal_start_month: 11, notes: 'Back GATE' },
      { id: 'w4', label: "D, \"E\"", lat: 4.5, is_inactive: false, seasonal_start_month: null, notes: null },
    ];
    assert.equal((await a.client.from('map_waypoints').insert(rows)).error, null);
  }, hookLimit);

  test('filters select the rows Postgres would', testLimit, async () => {
    const cases = [
      [(q) => q.eq('label', 'A'), ['w1']],
      [(q) => q.neq('label', 'A'), ['w2', 'w3', 'w4']],
      [(q) => q.gt('lat', 2.5), ['w3', 'w4']],
      [(q) => q.gte('lat', 2.5).lte('lat', 3.5), ['w2', 'w3']],
      [(q) => q.lt('lat', 2), ['w1']],
      [(q) => q.in('label', ['A', 'C', 'D, "E"']), ['w1', 'w3', 'w4']],
      [(q) => q.is('seasonal_start_month', null), ['w2', 'w4']],
      [(q) => q.not('seasonal_start_month', 'is', null), ['w1', 'w3']],
      [(q) => q.eq('is_inactive', true), ['w2']],
      [(q) => q.like('notes', '%gate%'), ['w1']],
      [(q) => q.ilike('notes', '%gate%'), ['w1', 'w3']],
      [(q) => q.not('label', 'in', '(A,B)'), ['w3', 'w4']],
    ];
    for (const [filter, ids] of cases) {
      const { data, error } = await filter(a.client.from('map_waypoints').select('id')).order('id');
      assert.equal(error, null, filter.toString());
      assert.deepEqual(data.map((r) => r.id), ids, filter.toString());
    }
  });

  test('order takes several columns and nulls placement; limit, offset and renames work', testLimit, async () => {
    const q = (order) => order(a.client.from('map_waypoints').select('id'));
    const first = await q((s) => s.order('seasonal_start_month', { ascending: false, nullsFirst: true }).order('id'));
    assert.deepEqual(first.data.map((r) => r.id), ['w2', 'w4', 'w3', 'w1']);
    const last = await q((s) => s.order('seasonal_start_month', { nullsFirst: false }).order('id', { ascending: false }));
    assert.deepEqual(last.data.map((r) => r.id), ['w1', 'w3', 'w4', 'w2']);
    const page = await a.client.from('map_waypoints').select('name:label').order('id').range(1, 2);
    assert.deepEqual(page.data, [{ name: 'B' }, { name: 'C' }]);
    const limited = await a.client.from('map_waypoints').select('id').order('id').limit(1);
    assert.deepEqual(limited.data, [{ id: 'w1' }]);
  });

  test('single and maybeSingle answer one row, null, or PGRST116', testLimit, async () => {
    assert.equal((await a.client.from('map_waypoints').select('label').eq('id', 'w1').single()).data.label, 'A');
    const none = await a.client.from('map_waypoints').select('label').eq('id', 'none').maybeSingle();
    assert.deepEqual([none.data, none.error], [null, null]);
    const many = await a.client.from('map_waypoints').select('label').single();
    assert.equal(many.error.code, 'PGRST116');
    assert.equal(many.status, 406);
    const zero = await a.client.from('map_waypoints').select('label').eq('id', 'none').single();
    assert.equal(zero.error.code, 'PGRST116');
  });

  test('exact counts, with rows and head-only', testLimit, async () => {
    const head = await a.client.from('map_waypoints').select('*', { count: 'exact', head: true }).eq('is_inactive', false);
    assert.deepEqual([head.count, head.data], [3, null]);
    const withRows = await a.client.from('map_waypoints').select('id', { count: 'exact' }).range(0, 1);
    assert.deepEqual([withRows.count, withRows.data.length], [4, 2]);
  });
});

describe('concurrency', suiteLimit, () => {
  test('more requests at once than database connections all complete', testLimit, async () => {
    const results = await Promise.all(
      Array.from({ length: 40 }, (_, i) => (i % 2 ? a : b).client.from('map_waypoints').select('id').limit(1)));
    assert.deepEqual([...new Set(results.map((r) => r.status))], [200]);
  });
});

describe('the 1000-row cap', suiteLimit, () => {
  test('no request returns more than 1000 rows; paging reads 1000 and 2500 rows whole', testLimit, async () => {
    await backend.sql(`INSERT INTO map_customers (id, team_id, name)
      SELECT 'c' || lpad(g::text, 5, '0'), '${a.team.id}', 'Customer ' || g FROM generate_series(1, 1000) g`);
    const capped = await a.client.from('map_customers').select('id').limit(5000);
    assert.equal(capped.data.length, 1000);
    const wide = await a.client.from('map_customers').select('id').range(0, 4999);
    assert.equal(wide.data.length, 1000);

    let all = await fetchAll(a.client, 'map_customers', (q) => q.order('name').order('id'));
    assert.deepEqual([all.rows.length, all.requests], [1000, 2]);

    await backend.sql(`INSERT INTO map_customers (id, team_id, name)
      SELECT 'c' || lpad(g::text, 5, '0'), '${a.team.id}', 'Customer ' || g FROM generate_series(1001, 2500) g`);
    all = await fetchAll(a.client, 'map_customers', (q) => q.order('id'));
    assert.deepEqual([all.rows.length, all.requests], [2500, 3]);
    assert.deepEqual(all.rows.map((r) => r.id), Array.from({ length: 2500 }, (_, i) => `c${String(i + 1).padStart(5, '0')}`));
    assert.equal((await b.client.from('map_customers').select('id')).data.length, 0);
  });
});

describe('writes', suiteLimit, () => {
  test('an upsert replayed twice stores one row with the last values', testLimit, async () => {
    const row = { id: crypto.randomUUID(), route_number: 7, started_at: new Date().toISOString(), stops_serviced: 0 };
    await a.client.from('map_route_sessions').upsert(row, { onConflict: 'id' });
    await a.client.from('map_route_sessions').upsert([{ ...row, stops_serviced: 3 }], { onConflict: 'id' });
    const stored = await a.client.from('map_route_sessions').select('stops_serviced').eq('id', row.id);
    assert.deepEqual(stored.data, [{ stops_serviced: 3 }]);
  });

  test('a batch naming one row twice fails whole with 21000', testLimit, async () => {
    const id = crypto.randomUUID();
    const fix = { id, lat: 1, lon: 2, recorded_at: new Date().toISOString() };
    const r = await a.client.from('map_truck_locations').upsert([fix, { ...fix, lat: 3 }], { onConflict: 'id' });
    assert.equal(r.error?.code, '21000');
    assert.deepEqual((await a.client.from('map_truck_locations').select('id').eq('id', id)).data, []);
  });

  test('route numbers are per team and the route upsert conflicts on the own team only', testLimit, async () => {
    for (const { client } of [a, b]) {
      const r = await client.from('map_routes').upsert({ route_number: 1, name: 'Route 1' }, { onConflict: 'route_number' });
      assert.equal(r.error, null);
    }
    await a.client.from('map_routes').upsert({ route_number: 1, name: 'Monday', weekdays: ['Mon'] }, { onConflict: 'route_number' });
    assert.deepEqual((await a.client.from('map_routes').select('name, weekdays')).data, [{ name: 'Monday', weekdays: ['Mon'] }]);
    assert.deepEqual((await b.client.from('map_routes').select('name, weekdays')).data, [{ name: 'Route 1', weekdays: [] }]);
  });

  test('array inserts fill keys a row lacks with NULL; ids and created_at come from the backend', testLimit, async () => {
    const r = await a.client.from('map_services').insert([{ name: 'Garbage', color: '#3b82f6' }, { name: 'Recycling' }]).select();
    assert.equal(r.error, null);
    assert.deepEqual(r.data.map((s) => [s.name, s.color]), [['Garbage', '#3b82f6'], ['Recycling', null]]);
    for (const s of r.data) {
      assert.match(s.id, /^[0-9a-f-]{36}$/);
      assert.ok(Date.parse(s.created_at));
    }
  });

  test('missing=default fills absent keys with defaults; ignoreDuplicates keeps the stored row', testLimit, async () => {
    const r = await a.client.from('map_customers')
      .insert([{ id: 'md1', name: 'Kept default' }, { id: 'md2', name: 'Explicit', active: false }], { defaultToNull: false })
      .select('id, active');
    assert.deepEqual(r.data, [{ id: 'md1', active: true }, { id: 'md2', active: false }]);
    const ignored = await a.client.from('map_customers')
      .upsert({ id: 'md1', name: 'Replaced' }, { onConflict: 'id', ignoreDuplicates: true });
    assert.equal(ignored.error, null);
    assert.equal((await a.client.from('map_customers').select('name').eq('id', 'md1').single()).data.name, 'Kept default');
  });

  test('update and delete follow their filters and answer the rows when asked', testLimit, async () => {
    await a.client.from('map_trip_log').insert([{ route_number: 1 }, { route_number: 2 }, { route_number: 2 }]);
    const upd = await a.client.from('map_trip_log').update({ truck_id: 't9' }).eq('route_number', 2).select('route_number, truck_id');
    assert.deepEqual(upd.data, [{ route_number: 2, truck_id: 't9' }, { route_number: 2, truck_id: 't9' }]);
    const del = await a.client.from('map_trip_log').delete().eq('truck_id', 't9');
    assert.deepEqual([del.error, del.status], [null, 204]);
    assert.deepEqual((await a.client.from('map_trip_log').select('route_number')).data, [{ route_number: 1 }]);
  });
});

describe('Prefer on several lines', suiteLimit, () => {
  // An insert of one customer with `prefer` sent as one header line per item of the
  // list: [status, rows answered or null, Content-Range or null].
  const insert = (prefer, name) =>
    new Promise((resolve, reject) => {
      const body = JSON.stringify({ name });
      const req = http.request({
        host: '127.0.0.1', port: new URL(backend.url).port, method: 'POST', path: '/rest/v1/map_customers?select=name',
        headers: { apikey: backend.key, 'x-team-token': a.token, 'content-type': 'application/json', 'content-length': body.length, prefer },
        timeout: 20_000,
      }, (res) => {
        const parts = [];
        res.on('data', (d) => parts.push(d));
        res.on('end', () => {
          const text = Buffer.concat(parts).toString();
          resolve([res.statusCode, text ? JSON.parse(text) : null, res.headers['content-range'] ?? null]);
        });
      });
      req.on('timeout', () => req.destroy(new Error('no answer to the insert')));
      req.on('error', reject);
      req.end(body);
    });

  test('the lines read as one list, a later return over an earlier one', testLimit, async () => {
    const cases = [
      [['return=representation', 'count=exact'], true, '*/1'],
      [['return=representation, count=exact'], true, '*/1'],
      [['return=representation', 'return=minimal'], false, null],
      [['return=minimal', 'return=representation'], true, null],
      [['count=exact', 'no=such-item', 'return=minimal, return=representation'], true, '*/1'],
      [['resolution=ignore-duplicates', 'missing=default', 'return=minimal'], false, null],
    ];
    for (const [i, [prefer, answered, range]] of cases.entries()) {
      const name = `prefer-${i}`;
      assert.deepEqual(await insert(prefer, name), [201, answered ? [{ name }] : null, range], prefer.join(' | '));
    }
  });
});

describe('errors the pages read', suiteLimit, () => {
  test('23505, 23503, 42P01 and unknown columns', testLimit, async () => {
    const customer = (await a.client.from('map_customers').insert({ name: 'Zed' }).select().single()).data;
    const wp = { customer_id: customer.id, address: '1 Main St', label: 'Front' };
    assert.equal((await a.client.from('map_waypoints').insert(wp)).error, null);
    const dup = await a.client.from('map_waypoints').insert(wp);
    assert.equal(dup.error.code, '23505');
    const missing = await a.client.from('map_waypoints').insert({ ...wp, customer_id: 'no-such-customer' });
    assert.equal(missing.error.code, '23503');
    const foreignCustomer = (await b.client.from('map_customers').insert({ name: 'B only' }).select().single()).data;
    const crossTeam = await a.client.from('map_waypoints').insert({ ...wp, customer_id: foreignCustomer.id });
    assert.equal(crossTeam.error.code, '23503', 'a waypoint cannot name another team’s customer');
    const blocked = await a.client.from('map_customers').delete().eq('id', customer.id);
    assert.equal(blocked.error.code, '23503');

    const noTable = await a.client.from('map_drivers').select('*').eq('active', true);
    assert.equal(noTable.error.code, '42P01');
    assert.match(noTable.error.message, /map_drivers/);
    for (const r of [
      await a.client.from('map_routes').select('route_number, no_such_col'),
      await a.client.from('map_routes').upsert({ route_number: 5, no_such_col: ['Mon'] }, { onConflict: 'route_number' }),
      await a.client.from('map_routes').select('route_number').eq('no_such_col', 1),
    ]) {
      assert.match(r.error.message, /no_such_col/);
      assert.match(r.error.message, /schema cache/);
    }
  });

  test('deleting a waypoint removes its route links and service entries', testLimit, async () => {
    const customer = (await a.client.from('map_customers').insert({ name: 'Linked' }).select().single()).data;
    const wp = (await a.client.from('map_waypoints').insert({ customer_id: customer.id, address: '9 Elm' }).select().single()).data;
    await a.client.from('map_route_waypoints').insert({ route_number: 1, waypoint_id: wp.id, sort_order: 0 });
    await a.client.from('map_waypoint_services').insert({ waypoint_id: wp.id, service_id: 's1', frequency: 'weekly' });
    await a.client.from('map_waypoints').delete().eq('id', wp.id);
    assert.deepEqual((await a.client.from('map_route_waypoints').select('id').eq('waypoint_id', wp.id)).data, []);
    assert.deepEqual((await a.client.from('map_waypoint_services').select('service_id').eq('waypoint_id', wp.id)).data, []);
  });
});

describe('odd input', suiteLimit, () => {
  const raw = (pathAndQuery, init = {}) =>
    fetch(`${backend.url}/rest/v1/${pathAndQuery}`, {
      ...init,
      headers: { apikey: backend.key, 'x-team-token': a.token, 'content-type': 'application/json', ...init.headers },
    });

  test('a deeply nested body is refused and the server keeps answering', testLimit, async () => {
    const depth = 200000;
    const body = `{"name":${'['.repeat(depth)}${']'.repeat(depth)}}`;
    for (const target of ['map_customers', 'rpc/map_set_driver_pin']) {
      const r = await raw(target, { method: 'POST', body });
      assert.equal(r.status, 400, target);
      assert.equal((await r.json()).code, 'PGRST102', target);
    }
    const shallow = await a.client.from('map_routes').upsert({ route_number: 90, osrm_response: { a: [[[{ b: [1] }]]] } }, { onConflict: 'route_number' });
    assert.equal(shallow.error, null, 'ordinary nesting still stores');
  });

  test('a body without a stated length is refused before it is read', testLimit, async () => {
    const { port } = new URL(backend.url);
    const status = await new Promise((resolve, reject) => {
      const req = http.request({
        host: '127.0.0.1', port, method: 'POST', path: '/rest/v1/map_trip_log',
        headers: { apikey: backend.key, 'x-team-token': a.token, 'content-type': 'application/json' },
      }, (res) => {
        res.resume();
        resolve(res.statusCode);
      });
      req.on('error', reject);
      // Written in pieces, so node frames it as chunked: the size cap could not apply.
      req.write('{"route_number":');
      req.end('77}');
    });
    assert.equal(status, 411);
    assert.deepEqual((await a.client.from('map_trip_log').select('id').eq('route_number', 77)).data, []);
  });

  test('rows that name no column store as rows of defaults', testLimit, async () => {
    const one = await a.client.from('map_trip_log').insert({}).select('route_number, is_simulation');
    assert.deepEqual([one.status, one.data], [201, [{ route_number: null, is_simulation: false }]]);
    const two = await a.client.from('map_trip_log').insert([{}, {}]).select('id');
    assert.deepEqual([two.status, two.data.length], [201, 2]);
    assert.equal((await raw('map_trip_log', { method: 'POST', body: '' })).status, 201, 'an empty body is one row of defaults');
  });

  test('a select list names each column at most twice over, on reads and on the rows a write answers', testLimit, async () => {
    // Each item is a column of every row of the answer: "note" under thousands of names
    // made a request of a few kilobytes answer megabytes at the row cap.
    const columns = Number(await backend.sql("SELECT count(*) FROM information_schema.columns WHERE table_schema = 'public' AND table_name = 'map_trip_log'"));
    const list = (n) => Array.from({ length: n }, (_, i) => `a${i}:route_number`).join(',');
    const cases = [
      ['twice the columns', list(2 * columns), 'map_trip_log?limit=1', {}, 200],
      ['one more', list(2 * columns + 1), 'map_trip_log?limit=1', {}, 400],
      ['"*" and the columns again', `*,${list(columns)}`, 'map_trip_log?limit=1', {}, 200],
      ['"*" three times', '*,*,*', 'map_trip_log?limit=1', {}, 400],
      ['a write answering its row', list(2 * columns + 1), 'map_trip_log', { method: 'POST', body: '{}', headers: { prefer: 'return=representation' } }, 400],
    ];
    const stored = () => backend.sql('SELECT count(*) FROM map_trip_log');
    const before = await stored();
    const answers = [];
    for (const [name, select, target, init, status] of cases) {
      const r = await raw(`${target}${target.includes('?') ? '&' : '?'}select=${encodeURIComponent(select)}`, init);
      const body = await r.json();
      answers.push([name, r.status, r.status === 400 ? body.code : status === 200 && Array.isArray(body)]);
    }
    assert.deepEqual(answers, cases.map(([name, , , , status]) => [name, status, status === 400 ? 'PGRST100' : true]));
    assert.equal(await stored(), before, 'the refused write stored nothing');
  });

  test('NUL characters and bytes that are not UTF-8 get JSON errors, never a cut value or a 500', testLimit, async () => {
    const cut = await raw('map_waypoints?select=id&id=eq.w1%00x');
    assert.equal(cut.status, 400, 'a NUL would have cut the value to "w1"');
    const pin = await a.client.rpc('map_set_driver_pin', { p_user_id: 'x', p_pin: '1234\u0000' });
    assert.equal(pin.status, 400);
    const name = await raw('map_waypoints?select=%FF');
    assert.equal(name.status, 400);
    assert.match((await name.json()).message, /schema cache/);
    // A header value that is not UTF-8 (undici sends latin-1 bytes as they are).
    const header = await raw('map_waypoints?select=id&limit=1', { headers: { 'x-odd': '\u00ff\u00fe' } });
    assert.equal(header.status, 200);
  });
});
