import { test } from 'node:test';
import assert from 'node:assert/strict';
import { testLimit } from '../support/limits.js';
import * as library from '@supabase/supabase-js';
import { installStorage } from './support/page-globals.js';
import { recordingFetch } from './support/recording-fetch.js';

globalThis.supabase = library;
installStorage();
const {
  createBackendClient,
  retryWithoutOptionalColumns,
  omitColumns,
  isMissingTableError,
  fetchDriverRows,
  fetchAllRows,
} = await import('../../desktop-dist/shared/supabase.js');

const missing = (column) => ({
  code: 'PGRST204',
  message: `Could not find the '${column}' column of 'map_published_waypoints' in the schema cache`,
});

test('optional-column retry drops the named columns step by step', async (t) => {
  const terms = ['cadence_anchor_date', 'alert', 'schema cache', 'column'];
  const steps = [['alert'], ['alert', 'cadence_anchor_date']];
  const rows = [{ id: 1, alert: 'dog', cadence_anchor_date: '2026-01-05', notes: 'n' }];

  // `lacks`: the columns the database does not have; answers like the server would.
  const run = async (lacks, error) => {
    const sent = [];
    const result = await retryWithoutOptionalColumns(
      async (dropped) => {
        const body = omitColumns(rows, dropped);
        sent.push(body);
        if (error) return { data: null, error };
        const absent = lacks.find((c) => c in body[0]);
        return absent ? { data: null, error: missing(absent) } : { data: body, error: null };
      },
      steps,
      terms,
    );
    return { result, sent };
  };

  await t.test('nothing missing: one request', async () => {
    const { result, sent } = await run([]);
    assert.equal(sent.length, 1);
    assert.deepEqual(result.dropped, []);
  });
  await t.test('alert missing: resent once without alert only', async () => {
    const { result, sent } = await run(['alert']);
    assert.deepEqual(sent[1], [{ id: 1, cadence_anchor_date: '2026-01-05', notes: 'n' }]);
    assert.equal(sent.length, 2);
    assert.deepEqual(result.dropped, ['alert']);
    assert.equal(result.error, null);
  });
  await t.test('both missing: third request without both', async () => {
    const { result, sent } = await run(['alert', 'cadence_anchor_date']);
    assert.equal(sent.length, 3);
    assert.deepEqual(sent[2], [{ id: 1, notes: 'n' }]);
    assert.deepEqual(result.dropped, ['alert', 'cadence_anchor_date']);
  });
  await t.test('another error fails at once', async () => {
    const error = { code: '23503', message: 'insert or update violates foreign key constraint' };
    const { result, sent } = await run([], error);
    assert.equal(sent.length, 1);
    assert.equal(result.error, error);
    assert.deepEqual(result.dropped, []);
  });
  await t.test('still missing after the last step: that error stands', async () => {
    const { result, sent } = await run(['notes']);
    assert.equal(sent.length, 3);
    assert.match(result.error.message, /'notes' column/);
  });
});

test('missing users table detection', () => {
  const cases = [
    [{ code: '42P01', message: 'relation "x" does not exist' }, true],
    [{ code: 'PGRST205', message: "Could not find the table 'public.map_users' in the schema cache" }, true],
    [{ code: '', message: '', details: 'MAP_USERS does not exist' }, true],
    [{ code: '', message: 'map_users', hint: 'undefined table' }, true],
    [{ code: '42501', message: 'permission denied for table map_users' }, false],
    [{ code: 'PGRST205', message: "Could not find the table 'public.map_trucks'" }, false],
    [null, false],
  ];
  for (const [error, expected] of cases) assert.equal(isMissingTableError(error, 'map_users'), expected, JSON.stringify(error));
});

test('drivers come from map_drivers only when map_users is missing', async (t) => {
  const clientFor = (answers) => {
    const recorder = recordingFetch((request) => answers[request.url.pathname.split('/').pop()]);
    const client = createBackendClient({ createClient: library.createClient, url: 'http://127.0.0.1:9', key: 'k', fetch: recorder.fetch });
    return { client, recorder };
  };
  const gone = { status: 404, body: { code: '42P01', message: 'relation "public.map_users" does not exist' } };
  await t.test('users table present', async () => {
    const { client, recorder } = clientFor({ map_users: { body: [{ id: 'u1' }] } });
    const result = await fetchDriverRows('*', client);
    assert.deepEqual(result.data, [{ id: 'u1' }]);
    const query = recorder.requests[0].url.searchParams;
    assert.equal(query.get('role'), 'eq.driver');
    assert.equal(query.get('active'), 'eq.true');
    assert.equal(query.get('order'), 'name.asc');
  });
  await t.test('fallback used', async () => {
    const { client, recorder } = clientFor({ map_users: gone, map_drivers: { body: [{ id: 'd1' }] } });
    assert.deepEqual((await fetchDriverRows('*', client)).data, [{ id: 'd1' }]);
    assert.equal(recorder.requests[1].url.searchParams.get('role'), null);
  });
  await t.test('fallback failing: first error stands', async () => {
    const { client } = clientFor({ map_users: gone, map_drivers: { status: 500, body: { code: 'XX000', message: 'other' } } });
    assert.equal((await fetchDriverRows('*', client)).error.code, '42P01');
  });
  await t.test('another error: no fallback', async () => {
    const { client, recorder } = clientFor({ map_users: { status: 401, body: { code: '42501', message: 'denied' } } });
    assert.equal((await fetchDriverRows('*', client)).error.code, '42501');
    assert.equal(recorder.requests.length, 1);
  });
});

test('fetchAllRows stops at once on an error', async () => {
  const recorder = recordingFetch((request) =>
    request.url.searchParams.get('offset') === '1000'
      ? { status: 500, body: { code: 'XX000', message: 'broken' } }
      : { body: Array.from({ length: 1000 }, (_, i) => ({ id: i })) },
  );
  const client = createBackendClient({ createClient: library.createClient, url: 'http://127.0.0.1:9', key: 'k', fetch: recorder.fetch });
  const result = await fetchAllRows('map_customers', (q) => q.order('id'), client);
  assert.equal(result.data, null);
  assert.equal(result.error.message, 'broken');
  assert.equal(result.status, 500);
  assert.equal(recorder.requests.length, 2);
});

test('fetchAllRows selects the given columns and passes a refusal status on', testLimit, async () => {
  const recorder = recordingFetch(() => ({ status: 401, body: { code: '', message: 'no team' } }));
  const client = createBackendClient({ createClient: library.createClient, url: 'http://127.0.0.1:9', key: 'k', fetch: recorder.fetch });
  const result = await fetchAllRows('map_published_waypoints', (q) => q.order('id'), client, 'route_number,sort_order');
  assert.equal(result.status, 401);
  assert.equal(result.data, null);
  assert.equal(recorder.requests[0].url.searchParams.get('select'), 'route_number,sort_order');
});

test('fetchAllRows with a filter stops at its ceiling, asking no row past it', testLimit, async () => {
  const recorder = recordingFetch((request) => {
    const offset = Number(request.url.searchParams.get('offset') ?? 0);
    const limit = Number(request.url.searchParams.get('limit'));
    return { body: Array.from({ length: limit }, (_, i) => ({ id: offset + i })) };
  });
  const client = createBackendClient({ createClient: library.createClient, url: 'http://127.0.0.1:9', key: 'k', fetch: recorder.fetch });
  const result = await fetchAllRows('map_truck_locations', (q) => q.order('recorded_at').order('id'), client, 'lat,lon', {
    filter: (q) => q.eq('session_id', 's&1'),
    ceiling: 2500,
  });
  assert.equal(result.data.length, 2500);
  assert.deepEqual(recorder.requests.map((r) => [r.url.searchParams.get('offset') ?? '0', r.url.searchParams.get('limit')]), [
    ['0', '1000'], ['1000', '1000'], ['2000', '500'],
  ]);
  assert.equal(recorder.requests[0].url.searchParams.get('session_id'), 'eq.s&1');
});
