// The pages' backend client against the real local backend: team login issuing the
// device token, paging past the 1000-row cap, team isolation through the token, the
// optional-column retry on the server's own error texts.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import * as library from '@supabase/supabase-js';
import { installStorage } from './support/page-globals.js';
import { fileLimit, hookLimit, testLimit } from '../support/limits.js';

fileLimit(import.meta);

const HARNESS = new URL('../backend/harness.js', import.meta.url);
const skip = existsSync(HARNESS) ? false : 'the local backend harness is not built yet';

globalThis.supabase = library;
installStorage();
const { createBackendClient, fetchAllRows, retryWithoutOptionalColumns, ERROR_CODES } = await import(
  '../../desktop-dist/shared/supabase.js'
);
const { loginTeam, clearTeamSession, getDeviceToken } = await import('../../desktop-dist/shared/team-auth.js');

let backend;
let requests = 0;
let client;
before(async () => {
  if (skip) return;
  const { startBackend } = await import(HARNESS);
  backend = await startBackend();
  client = createBackendClient({
    createClient: library.createClient,
    url: backend.url,
    key: backend.key,
    fetch: (...args) => {
      requests += 1;
      return fetch(...args);
    },
  });
}, hookLimit);
after(async () => {
  await backend?.stop();
}, hookLimit);

async function signInAs(login) {
  clearTeamSession();
  const answer = await loginTeam(client, login, 'pw-' + login);
  assert.ok(answer.session, JSON.stringify(answer));
  return answer.session;
}

async function seedCustomers(count) {
  for (let start = 0; start < count; start += 1000) {
    const rows = Array.from({ length: Math.min(1000, count - start) }, (_, i) => ({
      name: `Customer ${String(start + i).padStart(5, '0')}`,
      active: true,
    }));
    const { error } = await client.from('map_customers').insert(rows);
    assert.equal(error, null);
  }
}

test('login online: right and wrong password, token issued and sent', { ...testLimit, skip }, async () => {
  await backend.createTeam('alpha', 'pw-alpha');
  const wrong = await loginTeam(client, 'alpha', 'nope');
  assert.deepEqual(wrong, { error: 'Team name or password is incorrect.' });
  assert.equal(getDeviceToken(), null);

  const { session } = await loginTeam(client, '  ALPHA ', 'pw-alpha');
  assert.equal(session.loginName, 'alpha');
  assert.ok(getDeviceToken());

  // Without the token the team tables are closed.
  const token = getDeviceToken();
  localStorage.removeItem('quorvanel_device_token');
  const closed = await client.from('map_customers').select('*');
  assert.ok(closed.error, 'a request without a device token is refused');
  localStorage.setItem('quorvanel_device_token', token);
  const open = await client.from('map_customers').select('*');
  assert.equal(open.error, null);
});

test('fetchAllRows pages past the row cap, in order, per team', { ...testLimit, skip }, async () => {
  const sizes = { cap999: 999, cap1000: 1000, cap2500: 2500 };
  for (const [login, count] of Object.entries(sizes)) {
    await backend.createTeam(login, 'pw-' + login);
    await signInAs(login);
    await seedCustomers(count);
  }
  const expectedRequests = { cap999: 1, cap1000: 2, cap2500: 3 };
  for (const [login, count] of Object.entries(sizes)) {
    await signInAs(login);
    const plain = await client.from('map_customers').select('id').limit(5000);
    assert.equal(plain.data.length, Math.min(count, 1000), 'the server caps a read at 1000 rows');

    requests = 0;
    const { data, error } = await fetchAllRows('map_customers', (q) => q.order('name').order('id'), client);
    assert.equal(error, null);
    assert.equal(requests, expectedRequests[login], login);
    assert.equal(data.length, count, login);
    assert.equal(new Set(data.map((r) => r.id)).size, count);
    assert.deepEqual(
      data.map((r) => r.name),
      Array.from({ length: count }, (_, i) => `Customer ${String(i).padStart(5, '0')}`),
    );
    assert.ok(data.every((r) => r.team_id === data[0].team_id));
  }
});

test('optional-column retry on the server: a missing column is dropped, other errors are final', { ...testLimit, skip }, async () => {
  await backend.createTeam('beta', 'pw-beta');
  await signInAs('beta');
  const attempts = [];
  const insertCustomer = (row) => (dropped) => {
    const body = { ...row };
    for (const column of dropped) delete body[column];
    attempts.push(Object.keys(body));
    return client.from('map_customers').insert(body).select().single();
  };
  const added = await retryWithoutOptionalColumns(
    insertCustomer({ name: 'Optional', legacy_rating: 3 }),
    [['legacy_rating']],
    ['legacy_rating', 'schema cache', 'column'],
  );
  assert.equal(added.error, null);
  assert.deepEqual(added.dropped, ['legacy_rating']);
  assert.deepEqual(attempts, [['name', 'legacy_rating'], ['name']]);

  attempts.length = 0;
  const { data: customer } = await client.from('map_customers').insert({ name: 'C' }).select().single();
  const waypoint = { customer_id: customer.id, address: '1 Main St', lat: 1, lon: 2 };
  assert.equal((await client.from('map_waypoints').insert(waypoint)).error, null);
  const duplicate = await retryWithoutOptionalColumns(
    (dropped) => {
      attempts.push(dropped);
      return client.from('map_waypoints').insert(waypoint);
    },
    [['alert']],
    ['alert', 'schema cache', 'column'],
  );
  assert.equal(duplicate.error.code, ERROR_CODES.UNIQUE_VIOLATION);
  assert.equal(attempts.length, 1);
});
