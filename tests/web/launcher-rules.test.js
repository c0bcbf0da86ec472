import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { resolve } from 'node:path';
import {
  normalizeLists,
  buildCacheDocument,
  parseCacheDocument,
  offlineBadgeText,
  initial,
  hasPin,
  teamLabel,
  trucksForDriver,
  groupPublishedByRoute,
  routeCardsForDriver,
  resumePlan,
  truckGpsSettings,
  gpsPillState,
  withTimeCap,
  listsFromReplies,
  pinHash,
  pinMatches,
} from '../../desktop-dist/launcher-rules.js';
import { fileLimit, hookLimit, testLimit } from '../support/limits.js';

fileLimit(import.meta);

test('cache documents count only for the team signed in now', testLimit, () => {
  const lists = normalizeLists({
    drivers: [{ id: 'd1' }, { id: 'sim', is_simulator: true }, { id: 'd2', is_simulator: false }],
    trucks: [{ id: 't-sim', is_simulator: 1 }, { id: 't1' }],
    routes: 'not a list',
  });
  assert.deepEqual(lists.drivers.map((d) => d.id), ['d1', 'd2']);
  assert.deepEqual(lists.trucks.map((t) => t.id), ['t1']);
  assert.deepEqual(lists.routes, []);
  const doc = buildCacheDocument(lists, 'team-a', '2026-03-08T14:05:00.000Z');
  assert.deepEqual(Object.keys(doc), [
    'teamId', 'drivers', 'trucks', 'driverRoutes', 'driverTrucks', 'routes', 'publishedWaypoints', 'savedAt',
  ]);
  const text = JSON.stringify(doc);
  assert.deepEqual(parseCacheDocument(text, 'team-a'), doc);
  const refused = [
    [text, 'team-b'],
    [text, null],
    [JSON.stringify({ ...doc, teamId: undefined }), 'team-a'],
    ['', 'team-a'],
    ['  ', 'team-a'],
    ['{"drivers":', 'team-a'],
    ['[]', 'team-a'],
    ['null', 'team-a'],
    [null, 'team-a'],
  ];
  for (const [input, team] of refused) assert.equal(parseCacheDocument(input, team), null, `${input} for ${team}`);
});

test('offline badge shows the save time in local time, else "previously"', testLimit, () => {
  const saved = new Date(2026, 0, 5, 7, 3).toISOString();
  assert.equal(offlineBadgeText(saved), 'Offline (synced 2026-01-05 07:03)');
  for (const bad of [undefined, null, '', 'yesterday', 42]) {
    assert.equal(offlineBadgeText(bad), 'Offline (synced previously)', String(bad));
  }
});

test('card texts', testLimit, () => {
  assert.equal(initial('ana'), 'A');
  assert.equal(initial('  émile'), 'É');
  assert.equal(initial('𝒵ed'), '𝒵');
  assert.equal(initial(''), '');
  assert.equal(initial(null), '');
  for (const [length, expected] of [[4, true], ['6', true], [0, false], [null, false], [undefined, false]]) {
    assert.equal(hasPin({ pin_length: length }), expected, String(length));
  }
  assert.equal(teamLabel({ teamName: 'North', loginName: 'north' }), 'North');
  assert.equal(teamLabel({ teamName: '', loginName: 'north' }), 'north');
  assert.equal(teamLabel({}), 'team');
  const trucks = [{ id: 't1' }, { id: 't2' }, { id: 't3' }];
  const links = [{ driver_id: 'd1', truck_id: 't3' }, { driver_id: 'd1', truck_id: 't1' }, { driver_id: 'd2', truck_id: 't2' }];
  assert.deepEqual(trucksForDriver('d1', trucks, links).map((t) => t.id), ['t1', 't3']);
  assert.deepEqual(trucksForDriver('d9', trucks, links), []);
});

test('route cards: caption, stop count, "Unavailable", slot order', testLimit, () => {
  const published = [
    { route_number: 1, sort_order: 0, is_home: true, nickname: 'Yard', address: '1 Depot Rd, Town' },
    { route_number: 1, sort_order: 1, address: 'a' },
    { route_number: 1, sort_order: 2, address: 'b' },
    { route_number: 1, sort_order: 2, address: 'b again' },
    { route_number: 2, sort_order: 0, is_home: true, address: '9 Main St, Village' },
    { route_number: 3, sort_order: 0, is_home: true, address: '' },
    { route_number: 3, sort_order: 1, address: 'x' },
    { route_number: 5, sort_order: 0, is_home: true, address: 'Home' },
    { route_number: 5, sort_order: 1, address: 'only' },
  ];
  const routes = [
    { route_number: 1, name: '', is_active: true },
    { route_number: 2, name: null, is_active: true },
    { route_number: 3, name: null, is_active: true },
    { route_number: 4, name: 'Empty', is_active: true },
    { route_number: 5, name: 'Hill', is_active: false },
    { route_number: 6, name: 'One', is_active: true },
  ];
  published.push({ route_number: 6, sort_order: 0, is_home: true }, { route_number: 6, sort_order: 3 });
  const links = [
    { driver_id: 'd1', route_number: 3, position: 3 },
    { driver_id: 'd1', route_number: 1, position: 1 },
    { driver_id: 'd1', route_number: 2, position: 2 },
    { driver_id: 'd1', route_number: 4, position: 4 },
    { driver_id: 'd1', route_number: 5, position: 5 },
    { driver_id: 'd1', route_number: 6, position: 6 },
    { driver_id: 'd2', route_number: 1, position: 1 },
  ];
  const cards = routeCardsForDriver('d1', links, routes, groupPublishedByRoute(published));
  assert.deepEqual(
    cards.map((c) => [c.position, c.routeNumber, c.caption, c.detail, c.disabled]),
    [
      [1, 1, 'Yard', '2 stops', false],
      [2, 2, '9 Main St', '0 stops', false],
      [3, 3, 'Route 3', '1 stop', false],
      [4, 4, 'Empty', 'Unavailable', true],
      [5, 5, 'Hill', 'Unavailable', true],
      [6, 6, 'One', '1 stop', false],
    ],
  );
});

test('stop counts of 1,200 published stops grouped by route', testLimit, () => {
  const rows = [];
  for (let route = 1; route <= 4; route += 1) {
    for (let i = 0; i <= 300; i += 1) rows.push({ route_number: route, sort_order: i, is_home: i === 0 });
  }
  const links = [1, 2, 3, 4].map((n) => ({ driver_id: 'd', route_number: n, position: n }));
  const routes = [1, 2, 3, 4].map((n) => ({ route_number: n, name: `R${n}`, is_active: true }));
  const cards = routeCardsForDriver('d', links, routes, groupPublishedByRoute(rows));
  assert.deepEqual(cards.map((c) => c.detail), ['300 stops', '300 stops', '300 stops', '300 stops']);
});

test('resume only an assigned pair; a PIN driver needs this tab\'s mark', testLimit, () => {
  const drivers = [{ id: 'd1', pin_length: 4 }, { id: 'd2', pin_length: 0 }];
  const trucks = [{ id: 't1' }, { id: 't2' }];
  const driverTrucks = [{ driver_id: 'd1', truck_id: 't1' }, { driver_id: 'd2', truck_id: 't2' }];
  const plan = (driverId, truckId, pinPassedDriverId = null) => {
    const p = resumePlan({ driverId, truckId, drivers, trucks, driverTrucks, pinPassedDriverId });
    return p && [p.driver.id, p.truck.id, p.needsPin];
  };
  assert.deepEqual(plan('d2', 't2'), ['d2', 't2', false]);
  assert.deepEqual(plan('d1', 't1'), ['d1', 't1', true]);
  assert.deepEqual(plan('d1', 't1', 'd2'), ['d1', 't1', true]);
  assert.deepEqual(plan('d1', 't1', 'd1'), ['d1', 't1', false]);
  assert.equal(plan('d1', 't2', 'd1'), null);
  assert.equal(plan('d9', 't1'), null);
  assert.equal(plan('d1', null), null);
  assert.equal(plan(null, null), null);
});

test('truck GPS settings and pill states', testLimit, () => {
  const cases = [
    [{ gps_port: ' /dev/ttyUSB0 ', gps_baud: 4800 }, { port: '/dev/ttyUSB0', baud: 4800 }],
    [{ gps_port: 'COM3', gps_baud: 0 }, { port: 'COM3', baud: 9600 }],
    [{ gps_port: 'COM3', gps_baud: null }, { port: 'COM3', baud: 9600 }],
    [{ gps_port: 'COM3', gps_baud: -5 }, { port: 'COM3', baud: 9600 }],
    [{ gps_port: '   ' }, { port: null, baud: 9600 }],
    [{}, { port: null, baud: 9600 }],
  ];
  for (const [truck, expected] of cases) assert.deepEqual(truckGpsSettings(truck), expected, JSON.stringify(truck));
  assert.deepEqual(gpsPillState('COM3', true), { state: 'connected', text: 'GPS · COM3 ✓' });
  assert.deepEqual(gpsPillState('COM3', false), { state: 'pending', text: 'GPS · COM3 …' });
  assert.deepEqual(gpsPillState(null, true), { state: 'missing', text: 'GPS · not set' });
});

test('load replies: the first error in document order fails the load; the cap names itself', testLimit, async () => {
  const ok = (data) => ({ data, error: null, status: 200 });
  const replies = [ok([]), { data: null, error: { message: 'trucks' }, status: 500 }, ok([]), ok([]),
    { data: null, error: { message: 'routes' }, status: 401 }, ok([])];
  assert.deepEqual(listsFromReplies(replies), { error: { message: 'trucks' }, status: 500 });
  const good = listsFromReplies([ok([1]), ok([2]), ok([3]), ok([4]), ok([5]), ok(null)]);
  assert.deepEqual(good.lists, {
    drivers: [1], trucks: [2], driverRoutes: [3], driverTrucks: [4], routes: [5], publishedWaypoints: [],
  });
  await assert.rejects(withTimeCap(new Promise(() => {}), 20, 'launcher load'), {
    message: 'launcher load timed out after 20ms',
  });
  assert.equal(await withTimeCap(Promise.resolve('fast'), 1000, 'x'), 'fast');
});

test('PIN hash: the salt is the hex text\'s own bytes', testLimit, async () => {
  const { pbkdf2Sync } = await import('node:crypto');
  const salt = '00ff'.repeat(8);
  const expected = pbkdf2Sync('4821', Buffer.from(salt, 'utf8'), 10000, 32, 'sha256').toString('hex');
  assert.equal(await pinHash('4821', salt), expected);
  assert.notEqual(expected, pbkdf2Sync('4821', Buffer.from(salt, 'hex'), 10000, 32, 'sha256').toString('hex'));
  const driver = { pin_hash: expected.toUpperCase(), pin_salt: salt, pin_length: 4 };
  assert.equal(await pinMatches(driver, '4821'), true);
  assert.equal(await pinMatches(driver, '4822'), false);
  assert.equal(await pinMatches({ ...driver, pin_hash: '' }, '4821'), false);
  assert.equal(await pinMatches({ ...driver, pin_salt: null }, '4821'), false);
  assert.equal(await pinHash('4821', salt, null), null);
});

const HARNESS = new URL('../backend/harness.js', import.meta.url);
const buildDir = process.env.QV_BUILD_DIR ?? resolve(new URL('../..', import.meta.url).pathname, 'build');
const noBackend = !existsSync(resolve(buildDir, 'qv-backend')) && 'qv-backend is not built';
let backend;
after(async () => {
  await backend?.stop();
}, hookLimit);

test('PIN hash agrees with what the backend stores', { ...testLimit, skip: noBackend }, async () => {
  const { startBackend, signIn } = await import(HARNESS);
  backend = await startBackend();
  await backend.createTeam('pins', 'pin team pass');
  const { client } = await signIn(backend, 'pins', 'pin team pass');
  const { data: user, error } = await client.from('map_users').insert({ name: 'Ana', role: 'driver' }).select().single();
  assert.equal(error, null);
  for (const pin of ['0042', '987654']) {
    assert.equal((await client.rpc('map_set_driver_pin', { p_user_id: user.id, p_pin: pin })).error, null);
    const { data: row } = await client.from('map_users').select('pin_hash,pin_salt,pin_length').eq('id', user.id).single();
    assert.match(row.pin_salt, /^[0-9a-f]{32}$/);
    assert.equal(row.pin_length, pin.length);
    assert.equal(await pinHash(pin, row.pin_salt), row.pin_hash);
    assert.equal(await pinMatches(row, pin), true);
    assert.equal(await pinMatches(row, pin.replace(/.$/, (d) => String((Number(d) + 1) % 10))), false);
  }
  const direct = await backend.sql(`SELECT map_pin_hash('1234', 'abcdef0123456789abcdef0123456789')`);
  assert.equal(await pinHash('1234', 'abcdef0123456789abcdef0123456789'), direct);
});
