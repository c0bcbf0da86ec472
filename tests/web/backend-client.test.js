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
// The offset of every read, and what runs once after the next reply arrives and before
// the caller sees it.
let offsets = [];
let afterNextReply = null;
let client;
before(async () => {
  if (skip) return;
  const { startBackend } = await import(HARNESS);
  backend = await startBackend();
  client = createBackendClient({
    createClient: library.createClient,
    url: backend.url,
    key: backend.key,
    fetch: async (input, init) => {
      requests += 1;
      if ((init?.method ?? 'GET') === 'GET') offsets.push(new URL(String(input.url ?? input)).searchParams.get('offset') ?? '0');
      const reply = await fetch(input, init);
      const hook = afterNextReply;
      afterNextReply = null;
      await hook?.();
      return reply;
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

async function seedCustomers(count, first = 0) {
  for (let start = first; start < first + count; start += 1000) {
    const rows = Array.from({ length: Math.min(1000, first + count - start) }, (_, i) => ({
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

const customerNames = (count) => Array.from({ length: count }, (_, i) => `Customer ${String(i).padStart(5, '0')}`);

test('fetchAllRows pages past the row cap, in order, per team', { ...testLimit, skip }, async () => {
  const sizes = { cap999: 999, cap1000: 1000, cap2000: 2000, cap2500: 2500 };
  for (const [login, count] of Object.entries(sizes)) {
    await backend.createTeam(login, 'pw-' + login);
    await signInAs(login);
    await seedCustomers(count);
  }
  // The ranges of reading page after page until one comes back short, whichever go
  // together.
  const expectedOffsets = {
    cap999: ['0'],
    cap1000: ['0', '1000'],
    cap2000: ['0', '1000', '2000'],
    cap2500: ['0', '1000', '2000'],
  };
  for (const [login, count] of Object.entries(sizes)) {
    await signInAs(login);
    const plain = await client.from('map_customers').select('id').limit(5000);
    assert.equal(plain.data.length, Math.min(count, 1000), 'the server caps a read at 1000 rows');

    requests = 0;
    offsets = [];
    const { data, error } = await fetchAllRows('map_customers', (q) => q.order('name').order('id'), client);
    assert.equal(error, null);
    assert.equal(requests, expectedOffsets[login].length, login);
    assert.deepEqual(offsets.sort((a, b) => a - b), expectedOffsets[login], login);
    assert.equal(data.length, count, login);
    assert.equal(new Set(data.map((r) => r.id)).size, count);
    assert.deepEqual(data.map((r) => r.name), customerNames(count));
    assert.ok(data.every((r) => r.team_id === data[0].team_id));
  }
});

test('fetchAllRows reads the rows added after its first page, page after page', { ...testLimit, skip }, async () => {
  await backend.createTeam('grown', 'pw-grown');
  await signInAs('grown');
  await seedCustomers(2000);
  // The first page counts 2000 rows; 1500 more arrive before the next pages are read.
  afterNextReply = () => seedCustomers(1500, 2000);
  offsets = [];
  const { data, error } = await fetchAllRows('map_customers', (q) => q.order('name').order('id'), client);
  assert.equal(error, null);
  assert.deepEqual(data.map((r) => r.name), customerNames(3500));
  assert.deepEqual(offsets.sort((a, b) => a - b), ['0', '1000', '2000', '3000']);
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
