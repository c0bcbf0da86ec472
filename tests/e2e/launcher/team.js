// A launcher team on the real local backend, seeded through supabase-js with the team's
// own device token (so the backend's team isolation applies), PINs set by the backend's
// own procedure. Shared by the launcher's browser and shell tests.
import { signIn } from '../../backend/harness.js';

export const PINS = { ana: '482913', ben: null, cho: '0707' };

async function must(promise, what) {
  const { data, error } = await promise;
  if (error) throw new Error(`${what}: ${error.message}`);
  return data;
}

// Stops as published rows: row 0 the home, then `count` stops of the route.
export function publishedRows(routeNumber, count, { home = '1 Depot Road, Millbrook', nickname = null } = {}) {
  const rows = [{ route_number: routeNumber, sort_order: 0, is_home: true, address: home, nickname }];
  for (let i = 1; i <= count; i += 1) rows.push({ route_number: routeNumber, sort_order: i, address: `${i} Elm St, Millbrook` });
  return rows;
}

async function insertAll(client, table, rows) {
  for (let i = 0; i < rows.length; i += 500) await must(client.from(table).insert(rows.slice(i, i + 500)), table);
}

// Drivers Ana (6-digit PIN), Ben (none) and Cho (4-digit PIN); trucks; routes 11 (three
// stops, a repeated sort order), 12 (inactive), 13 (home only), 14 (nothing published).
// `extraRoutes` adds more published routes for Ana ({ routeNumber, stops }).
export async function seedLauncherTeam(backend, login, password, { extraRoutes = [], truckPort = null } = {}) {
  const teamId = await backend.createTeam(login, password, `${login} depot`);
  const { client, token } = await signIn(backend, login, password);
  const users = await must(
    client.from('map_users').insert([
      { name: 'Ana Ruiz', phone: '555-0101', role: 'driver', active: true },
      { name: 'Ben <b>Okafor</b>', phone: '555-0102', role: 'driver', active: true },
      { name: 'Cho Park', phone: '555-0103', role: 'driver', active: true },
      { name: 'Dee Gone', role: 'driver', active: false },
      { name: 'Office Olga', role: 'admin', active: true },
    ]).select(),
    'users',
  );
  const byName = Object.fromEntries(users.map((u) => [u.name.split(' ')[0].toLowerCase(), u]));
  for (const [name, pin] of Object.entries(PINS)) {
    if (pin) await must(client.rpc('map_set_driver_pin', { p_user_id: byName[name].id, p_pin: pin }), 'pin');
  }
  const trucks = await must(
    client.from('map_trucks').insert([
      { name: 'Truck 7', identifier: 'NY-7777', active: true, gps_port: truckPort, gps_baud: 4800 },
      { name: 'Truck <i>9</i>', identifier: 'NY-9999', active: true, gps_port: null },
      { name: 'Old Truck', identifier: 'NY-0000', active: false },
    ]).select(),
    'trucks',
  );
  const sim = await must(client.from('map_users').select('id,name').eq('is_simulator', true), 'simulator');
  const simTruck = await must(client.from('map_trucks').select('id').eq('is_simulator', true), 'simulator truck');
  const [t7, t9] = trucks;
  const { ana, ben, cho } = byName;
  await must(
    client.from('map_driver_trucks').insert([
      { driver_id: ana.id, truck_id: t7.id },
      { driver_id: ana.id, truck_id: t9.id },
      { driver_id: ben.id, truck_id: t9.id },
      { driver_id: cho.id, truck_id: t7.id },
      { driver_id: sim[0].id, truck_id: simTruck[0].id },
    ]),
    'driver trucks',
  );
  const routes = [
    { route_number: 11, name: 'North Loop', is_active: true },
    { route_number: 12, name: 'Closed Road', is_active: false },
    { route_number: 13, name: null, is_active: true },
    { route_number: 14, name: 'Not Yet', is_active: true },
    ...extraRoutes.map(({ routeNumber }) => ({ route_number: routeNumber, name: `Big ${routeNumber}`, is_active: true })),
  ];
  await must(client.from('map_routes').insert(routes), 'routes');
  const published = [
    ...publishedRows(11, 3),
    { route_number: 11, sort_order: 3, address: 'duplicate of stop 3' },
    ...publishedRows(12, 2),
    ...publishedRows(13, 0, { nickname: 'Yard' }),
    ...extraRoutes.flatMap(({ routeNumber, stops }) => publishedRows(routeNumber, stops)),
  ];
  await insertAll(client, 'map_published_waypoints', published);
  const slots = [11, 12, 13, 14, ...extraRoutes.map((r) => r.routeNumber)];
  await must(
    client.from('map_driver_routes').insert([
      ...slots.map((n, i) => ({ driver_id: ana.id, route_number: n, position: i + 1 })),
      { driver_id: ben.id, route_number: 13, position: 1 },
      { driver_id: cho.id, route_number: 11, position: 2 },
    ]),
    'driver routes',
  );
  return {
    teamId,
    token,
    client,
    session: { teamId, teamName: `${login} depot`, loginName: login },
    drivers: { ana, ben, cho },
    trucks: { t7, t9 },
  };
}

// Puts the team session and device token into a fresh context's local storage, once.
export function signInContext(context, team, extra = {}) {
  return context.addInitScript(
    ([session, token, items]) => {
      if (sessionStorage.getItem('qv-test-seeded')) return;
      sessionStorage.setItem('qv-test-seeded', '1');
      localStorage.setItem('quorvanel_team_session', JSON.stringify(session));
      if (token) localStorage.setItem('quorvanel_device_token', token);
      for (const [key, value] of Object.entries(items)) localStorage.setItem(key, value);
    },
    [team.session, team.token, extra],
  );
}

// The driver app has its own page: tests answer its address with a stub.
export function stubDriverApp(context) {
  return context.route('**/apps/quorvanel/webapp/**', (route) =>
    route.fulfill({ contentType: 'text/html', body: '<!doctype html><title>driver app stub</title><p>stub</p>' }),
  );
}
