// The demo team that backend/dev.sh start makes for make run: a driver who can sign in
// with the printed PIN, the truck assigned to them and a published route due every
// day; a second start adds nothing and leaves every other team as it was.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import path from 'node:path';
import { promisify } from 'node:util';
import { after, before, test } from 'node:test';

import { signIn, startBackend } from './harness.js';
import { fileLimit, hookLimit, testLimit } from '../support/limits.js';

fileLimit(import.meta);
const run = promisify(execFile);
const DEV = path.resolve(import.meta.dirname, '../../backend/dev.sh');

let backend, secrets;

// Rows per team table, as the superuser sees them, for one team.
const TABLES = [
  'map_users', 'map_trucks', 'map_driver_trucks', 'map_driver_routes', 'map_routes', 'map_customers',
  'map_waypoints', 'map_services', 'map_waypoint_services', 'map_route_waypoints', 'map_published_waypoints',
  'map_home_settings',
];
async function counts(teamId) {
  const text = await backend.sql(TABLES.map((t) => `SELECT '${t}', count(*) FROM ${t} WHERE team_id = '${teamId}'`).join(' UNION ALL '));
  return Object.fromEntries(text.split('\n').map((l) => l.split('|')));
}

before(async () => {
  backend = await startBackend({ demo: true });
  ({ secrets } = backend);
}, hookLimit);
after(() => backend?.stop(), hookLimit);

test('the printed login and PIN lead to a driver with a truck and a published route due every day', testLimit, async () => {
  const { client } = await signIn(backend, 'demo', secrets.DEMO_PASSWORD);
  const users = (await client.from('map_users').select('id,name,pin_length').eq('is_simulator', false)).data;
  assert.deepEqual(users.map((u) => [u.name, u.pin_length]), [['Demo Driver', secrets.DEMO_PIN.length]]);
  const driver = users[0].id;
  const pinMatches = await backend.sql(
    `SELECT pin_hash = map_pin_hash('${secrets.DEMO_PIN}', pin_salt) FROM map_users WHERE id = '${driver}'`,
  );
  assert.equal(pinMatches, 't', 'the stored PIN is the one in secrets.env');

  const trucks = (await client.from('map_driver_trucks').select('truck_id').eq('driver_id', driver)).data;
  assert.equal(trucks.length, 1);
  const truck = (await client.from('map_trucks').select('name,is_simulator').eq('id', trucks[0].truck_id).single()).data;
  assert.equal(truck.is_simulator, false);

  // On the launcher's first route button.
  const links = (await client.from('map_driver_routes').select('route_number,position').eq('driver_id', driver)).data;
  assert.deepEqual(links, [{ route_number: 1, position: 1 }]);
  const sizes = (await client.from('map_waypoint_services').select('gallons_per_cart')).data;
  assert.ok(sizes.length > 0 && sizes.every((s) => [30, 60, 95].includes(s.gallons_per_cart)), JSON.stringify(sizes));
  const route = (await client.from('map_routes').select('is_active,weekdays').eq('route_number', 1).single()).data;
  assert.deepEqual(route, { is_active: true, weekdays: ['Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat', 'Sun'] });

  const stops = (await client.from('map_published_waypoints').select('sort_order,is_home,lat,lon,customer_name,service_names')
    .eq('route_number', 1).order('sort_order')).data;
  assert.ok(stops.length >= 4, `a handful of stops: ${stops.length}`);
  assert.equal(stops[0].is_home, true);
  for (const stop of stops.slice(1)) {
    assert.equal(stop.is_home, false);
    assert.ok(stop.customer_name && stop.service_names.length > 0, `stop ${stop.sort_order} has its customer and services`);
    for (const label of stop.service_names) assert.match(label, /^\S+ \d+x(30|60|95)gal weekly$/);
    // On the Monaco extract's streets.
    assert.ok(stop.lat > 43.72 && stop.lat < 43.76 && stop.lon > 7.40 && stop.lon < 7.44, JSON.stringify(stop));
  }
  const planned = (await client.from('map_route_waypoints').select('waypoint_id').eq('route_number', 1)).data;
  assert.equal(planned.length, stops.length - 1, 'the office sees the same stops in its route');
  const { stdout } = await run('bash', [DEV, 'start'], { env: backend.env });
  assert.match(stdout, new RegExp(`login name demo, password ${secrets.DEMO_PASSWORD}; driver Demo Driver, PIN ${secrets.DEMO_PIN}`));
});

test('a second start adds nothing and leaves another team alone', testLimit, async () => {
  const demoId = await backend.sql("SELECT id FROM map_teams WHERE login_name = 'demo'");
  const otherId = await backend.createTeam('harbour', 'tide table 7');
  const { client } = await signIn(backend, 'harbour', 'tide table 7');
  assert.equal((await client.from('map_customers').insert({ name: 'Own customer' })).error, null);
  const before = { demo: await counts(demoId), other: await counts(otherId) };

  await run('bash', [DEV, 'start'], { env: backend.env });
  assert.deepEqual(await counts(demoId), before.demo);
  assert.deepEqual(await counts(otherId), before.other);
  assert.equal(before.other.map_routes, '0');
});

test('a start after the office published the demo route leaves the published route as the office made it', testLimit, async () => {
  const { client } = await signIn(backend, 'demo', secrets.DEMO_PASSWORD);
  const published = async () => (await client.from('map_published_waypoints').select('*').eq('route_number', 1).order('sort_order')).data;
  // As the console publishes: the route's rows replaced by rows the server gives new ids.
  const seeded = await published();
  const rows = seeded.map(({ id, team_id, created_at, ...row }) => row);
  assert.equal((await client.rpc('map_replace_published_waypoints', { p_route_number: 1, p_rows: rows })).error, null);
  const office = await published();
  assert.equal(office.length, seeded.length);
  assert.ok(office.every((row) => !seeded.some((s) => s.id === row.id)), 'the publish gave the rows new ids');

  await run('bash', [DEV, 'start'], { env: backend.env });
  assert.deepEqual((await published()).map((row) => row.id), office.map((row) => row.id));
});
