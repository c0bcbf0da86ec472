import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import * as library from '@supabase/supabase-js';
import { installStorage } from './support/page-globals.js';
import { recordingFetch } from './support/recording-fetch.js';

globalThis.supabase = library;
const { createBackendClient } = await import('../../desktop-dist/shared/supabase.js');
const { stampRows, TEAM_TABLES } = await import('../../desktop-dist/shared/team-scope.js');
const { TEAM_SESSION_KEY, DEVICE_TOKEN_KEY } = await import('../../desktop-dist/shared/team-auth.js');

let recorder;
let client;
beforeEach(() => {
  installStorage();
  recorder = recordingFetch();
  client = createBackendClient({
    createClient: library.createClient,
    url: 'http://127.0.0.1:9',
    key: 'public-key',
    fetch: recorder.fetch,
  });
});

const signIn = (teamId) => localStorage.setItem(TEAM_SESSION_KEY, JSON.stringify({ teamId }));
const last = () => recorder.requests.at(-1);

test('team tables are filtered and stamped with the team current at query start', async () => {
  signIn('team-a');
  await client.from('map_routes').select('route_number,name').order('name');
  assert.equal(last().url.searchParams.get('team_id'), 'eq.team-a');
  assert.equal(last().url.searchParams.get('order'), 'name.asc');

  await client.from('map_customers').update({ name: 'X' }).eq('id', 'c1');
  assert.equal(last().method, 'PATCH');
  assert.equal(last().url.searchParams.get('team_id'), 'eq.team-a');
  assert.deepEqual(last().body, { name: 'X' });

  await client.from('map_waypoints').delete().eq('id', 'w1');
  assert.equal(last().method, 'DELETE');
  assert.equal(last().url.searchParams.get('team_id'), 'eq.team-a');

  signIn('team-b');
  await client.from('map_waypoint_pickup_events').insert([{ note: 'a' }, { note: 'b', team_id: null }]);
  assert.deepEqual(last().body, [
    { note: 'a', team_id: 'team-b' },
    { note: 'b', team_id: 'team-b' },
  ]);
  assert.equal(last().url.searchParams.get('team_id'), null);

  await client
    .from('map_stop_proof_photos')
    .upsert({ id: 'p1', team_id: 'team-own' }, { onConflict: 'id' });
  assert.deepEqual(last().body, { id: 'p1', team_id: 'team-own' });
  assert.equal(last().url.searchParams.get('on_conflict'), 'id');
  assert.match(last().headers.get('prefer'), /resolution=merge-duplicates/);
});

test('other tables, rpc and a missing session go out untouched', async () => {
  signIn('team-a');
  await client.from('map_teams').select('*').eq('id', 't');
  assert.equal(last().url.searchParams.get('team_id'), null);
  await client.rpc('map_close_stale_route_sessions', { p_idle_hours: 5 });
  assert.deepEqual(last().body, { p_idle_hours: 5 });
  assert.match(last().url.pathname, /\/rest\/v1\/rpc\/map_close_stale_route_sessions$/);

  localStorage.removeItem(TEAM_SESSION_KEY);
  await client.from('map_users').select('*');
  assert.equal(last().url.searchParams.get('team_id'), null);
  await client.from('map_users').insert({ name: 'n' });
  assert.deepEqual(last().body, { name: 'n' });
});

test('every request carries the device token read at request time', async () => {
  await client.from('map_teams').select('*');
  assert.equal(last().headers.get('x-team-token'), null);
  assert.equal(last().headers.get('apikey'), 'public-key');
  localStorage.setItem(DEVICE_TOKEN_KEY, 'tok-1');
  await client.rpc('map_team_login', {});
  assert.equal(last().headers.get('x-team-token'), 'tok-1');
  const { error } = await client.storage
    .from('waypoint-photos')
    .upload('w.jpg', new Blob(['x']), { upsert: true });
  assert.equal(error, null);
  assert.match(last().url.pathname, /\/storage\/v1\/object\/waypoint-photos\/w\.jpg$/);
  assert.equal(last().headers.get('x-team-token'), 'tok-1');
});

test('stampRows and the team table set', () => {
  assert.equal(TEAM_TABLES.size, 18);
  assert.ok(!TEAM_TABLES.has('map_teams') && !TEAM_TABLES.has('map_drivers'));
  const row = { a: 1 };
  assert.deepEqual(stampRows(row, 't'), { a: 1, team_id: 't' });
  assert.deepEqual(row, { a: 1 }, 'the caller row is not changed');
  assert.deepEqual(stampRows([{ team_id: 'x' }, { team_id: undefined }], 't'), [
    { team_id: 'x' },
    { team_id: 't' },
  ]);
});
