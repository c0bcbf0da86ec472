// The console's Users and Trucks tabs and the Team and Home blocks in Chromium against
// the real local backend: rows written through the credential and link procedures, the
// PIN as the launcher recomputes it, failures that keep the stored rows, port detection
// through the shell's object, the home geocoded by the fake outside-services geocoder
// and published as the start of every live route.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { pbkdf2Sync } from 'node:crypto';
import { fileLimit, hookLimit, suiteLimit, testLimit } from '../support/limits.js';
import { mountGeoServices } from '../../tools/outside-services/outside-services.js';
import { addUsers, consoleSkip, consoleStack, enterAs, newTeam, openConsole, sqlText } from './admin/support.js';

const skip = consoleSkip();
fileLimit(import.meta);

const DEPOT = { address: 'Quai Antoine 1er', display: 'Quai Antoine 1er, 98000 Monaco', lat: 43.7352, lon: 7.4228 };

let backend;
let pages;
let browser;
let services;
let geo;
const stack = consoleStack();
before(async () => {
  if (skip) return;
  const outside = (s) => {
    geo = mountGeoServices(s, { places: [DEPOT] });
    Object.assign(process.env, geo.settings);
  };
  ({ backend, pages, browser, services } = await stack.start({ outside }));
}, hookLimit);
after(() => stack.stop(), hookLimit);

const statusIs = (page, id, text) => page.locator(`#${id}`, { hasText: text }).waitFor({ timeout: 20000 });
const sql = (text) => backend.sql(text);

async function teamWithAdmin(extraUsers = []) {
  const team = await newTeam(backend);
  const users = await addUsers(backend, team, [{ name: 'Ann', role: 'administrator', is_admin: true }, ...extraUsers]);
  for (const n of [1, 2, 3]) {
    await sql(`INSERT INTO map_routes (team_id, route_number, name) VALUES (${sqlText(team.id)}, ${n}, 'Route ${n} Mon')`);
  }
  const truckId = await sql(
    `INSERT INTO map_trucks (team_id, name, year, make) VALUES (${sqlText(team.id)}, 'Unit 4', '2019', 'Mack') RETURNING id`,
  );
  return { team, users, truckId };
}

async function usersTab(team, options) {
  const opened = await openConsole(browser, pages.url, team, options);
  await enterAs(opened.page, 'Ann');
  await opened.page.click('#tabDrivers');
  await opened.page.locator('#driverList .record-row').first().waitFor();
  return opened;
}

const rowOf = (page, name) => page.locator('#driverList .record-row', { hasText: name });

describe('users', { ...suiteLimit, skip }, () => {
  test('a new driver with PIN 0042, slots 1 and 3 and a truck; a short PIN refused', testLimit, async () => {
    const { team, truckId } = await teamWithAdmin();
    const { page, context, pageErrors } = await usersTab(team);
    await page.click('#newDriverBtn');
    await page.fill('#userNameInput', 'Dee');
    await page.fill('#userPinInput', '123');
    await page.click('#saveUserBtn');
    await statusIs(page, 'driverStatus', 'PIN must be 4-6 digits.');
    assert.equal(await sql(`SELECT count(*) FROM map_users WHERE team_id = ${sqlText(team.id)} AND name = 'Dee'`), '0');

    await page.fill('#userPinInput', '0042');
    await page.selectOption('select[data-slot="1"]', '1');
    await page.check(`#userTrucksBlock input[data-truck-id="${truckId}"]`);
    await page.click('#saveUserBtn');
    await statusIs(page, 'driverStatus', 'User saved.');
    // The next free slot appears after a save; slot 3 is reached through slot 2.
    await page.locator('select[data-slot="2"]').waitFor();
    await page.selectOption('select[data-slot="2"]', '2');
    await page.click('#saveUserBtn');
    await page.locator('select[data-slot="3"]').waitFor();
    await page.selectOption('select[data-slot="2"]', '');
    await page.selectOption('select[data-slot="3"]', '3');
    await page.click('#saveUserBtn');
    await page.locator('select[data-slot="4"]').waitFor();

    const [id, salt, hash, length, isAdmin] = (
      await sql(`SELECT id, pin_salt, pin_hash, pin_length, is_admin FROM map_users WHERE team_id = ${sqlText(team.id)} AND name = 'Dee'`)
    ).split('|');
    assert.equal(salt.length, 32);
    assert.equal(hash, pbkdf2Sync('0042', Buffer.from(salt, 'utf8'), 10000, 32, 'sha256').toString('hex'));
    assert.equal(length, '4');
    assert.equal(isAdmin, 'f');
    assert.equal(await sql(`SELECT string_agg(route_number || '@' || position, ',' ORDER BY position) FROM map_driver_routes WHERE driver_id = ${sqlText(id)}`), '1@1,3@3');
    assert.equal(await sql(`SELECT truck_id FROM map_driver_trucks WHERE driver_id = ${sqlText(id)}`), truckId);
    assert.equal(await rowOf(page, 'Dee').locator('.record-row-subtitle').textContent(), 'Driver · Routes: 1, 3 · Trucks: Unit 4');
    assert.deepEqual(pageErrors, []);
    await context.close();
  });

  test('demoting an administrator to Driver drops admin access; a password keeps its outer blanks', testLimit, async () => {
    const { team } = await teamWithAdmin([{ name: 'Bo', role: 'office_staff', is_admin: true }]);
    const { page, context } = await usersTab(team);
    await rowOf(page, 'Bo').click();
    await page.locator('#userRoleSelect').waitFor();
    assert.equal(await page.locator('#userAdminToggle').isChecked(), true);
    await page.selectOption('#userRoleSelect', 'driver');
    assert.equal(await page.locator('#userAdminField').isVisible(), false);
    await page.fill('#userPasswordInput', '  tide pool ');
    await page.click('#saveUserBtn');
    await statusIs(page, 'driverStatus', 'User saved.');
    const [id, role, isAdmin] = (await sql(`SELECT id, role, is_admin FROM map_users WHERE team_id = ${sqlText(team.id)} AND name = 'Bo'`)).split('|');
    assert.deepEqual([role, isAdmin], ['driver', 'f']);
    for (const [typed, passes] of [['  tide pool ', true], ['tide pool', false]]) {
      const { data, error } = await team.client.rpc('map_verify_user_password', { p_user_id: id, p_password: typed });
      assert.equal(error, null);
      assert.equal(data, passes, JSON.stringify(typed));
    }
    await context.close();
  });

  test('a failed link write and a failed delete show their errors and keep the rows', testLimit, async () => {
    const { team, users } = await teamWithAdmin([{ name: 'Cy', role: 'driver' }]);
    const cy = users[1];
    await sql(`INSERT INTO map_driver_routes (team_id, driver_id, route_number, position) VALUES (${sqlText(team.id)}, ${sqlText(cy.id)}, 2, 1)`);
    const { page, context } = await usersTab(team);
    await page.route('**/rest/v1/rpc/map_set_driver_links', (route) =>
      route.fulfill({ status: 400, contentType: 'application/json', body: JSON.stringify({ message: 'links refused', code: 'XX000' }) }),
    );
    await rowOf(page, 'Cy').click();
    await page.locator('select[data-slot="1"]').waitFor();
    await page.selectOption('select[data-slot="1"]', '3');
    await page.click('#saveUserBtn');
    await statusIs(page, 'driverStatus', 'Save failed: links refused');
    assert.equal(await sql(`SELECT route_number || '@' || position FROM map_driver_routes WHERE driver_id = ${sqlText(cy.id)}`), '2@1');

    await page.route('**/rest/v1/map_users?**', (route) =>
      route.request().method() === 'DELETE'
        ? route.fulfill({ status: 403, contentType: 'application/json', body: JSON.stringify({ message: 'not allowed' }) })
        : route.fallback(),
    );
    page.once('dialog', (dialog) => dialog.accept());
    await page.click('#deleteUserBtn');
    await statusIs(page, 'driverStatus', 'Delete failed: not allowed');
    assert.equal(await sql(`SELECT count(*) FROM map_users WHERE id = ${sqlText(cy.id)}`), '1');
    await context.close();
  });

  test('a user deleted elsewhere fails the save; a markup name stays text', testLimit, async () => {
    const { team, users } = await teamWithAdmin([{ name: '<img src=x onerror=alert(1)>', role: 'office_staff' }]);
    const { page, context, pageErrors } = await usersTab(team);
    const row = rowOf(page, '<img src=x onerror=alert(1)>');
    assert.equal(await row.locator('img').count(), 0);
    await row.click();
    await page.locator('#userNameInput').waitFor();
    await sql(`DELETE FROM map_users WHERE id = ${sqlText(users[1].id)}`);
    await page.click('#saveUserBtn');
    await statusIs(page, 'driverStatus', 'Save failed: this user no longer exists.');
    assert.deepEqual(pageErrors, []);
    await context.close();
  });
});

describe('trucks, team and home', { ...suiteLimit, skip }, () => {
  test('a truck saved with its baud rounded; Detect ports only in the shell, picking from its list', testLimit, async () => {
    const { team } = await teamWithAdmin();
    const shell = { list_serial_ports: [{ name: 'COM3', port_type: 'USB' }, { name: 'COM5', port_type: 'USB' }] };
    const { page, context } = await openConsole(browser, pages.url, team, { shell });
    await enterAs(page, 'Ann');
    await page.click('#tabTrucks');
    await page.click('#newTruckBtn');
    await page.fill('#truckNameInput', 'Unit 9');
    await page.fill('#truckBaudInput', '4800.6');
    await page.click('#detectPortsBtn');
    await page.locator('.qv-gps-port', { hasText: 'COM5' }).click();
    await statusIs(page, 'truckStatus', 'Port set to COM5. Save to persist.');
    await page.click('#saveTruckBtn');
    await statusIs(page, 'truckStatus', 'Truck saved.');
    assert.equal(await sql(`SELECT gps_port || '|' || gps_baud || '|' || cam_provider FROM map_trucks WHERE team_id = ${sqlText(team.id)} AND name = 'Unit 9'`), 'COM5|4801|usb');
    await context.close();

    const plain = await openConsole(browser, pages.url, team);
    await enterAs(plain.page, 'Ann');
    await plain.page.click('#tabTrucks');
    await plain.page.locator('#truckList .record-row', { hasText: 'Unit 9' }).click();
    await plain.page.locator('#truckPortInput').waitFor();
    assert.equal(await plain.page.locator('#detectPortsBtn').count(), 0);
    assert.equal(await plain.page.inputValue('#truckPortInput'), 'COM5');
    await plain.context.close();
  });

  test('the load after sign-in, finishing while a new truck is typed, keeps the field focused', testLimit, async () => {
    const { team } = await teamWithAdmin();
    const { page, context } = await openConsole(browser, pages.url, team);
    let release;
    const held = new Promise((resolve) => {
      release = resolve;
    });
    await page.route(
      (url) => url.pathname.endsWith('/rest/v1/map_trucks'),
      async (route) => {
        if (route.request().method() === 'GET') await held;
        await route.continue();
      },
    );
    try {
      await enterAs(page, 'Ann');
      await page.click('#tabTrucks');
      await page.click('#newTruckBtn');
      await page.fill('#truckNameInput', 'Unit 9');
      await page.focus('#truckBaudInput');
      const drawn = await page.evaluate(() => performance.getEntriesByName('renderAll').length);
      release();
      await page.waitForFunction((before) => performance.getEntriesByName('renderAll').length > before, drawn);
      assert.equal(await page.evaluate(() => document.activeElement?.id), 'truckBaudInput');
      await page.keyboard.press('Control+A');
      await page.keyboard.type('4800');
      assert.equal(await page.inputValue('#truckBaudInput'), '4800');
      assert.equal(await page.inputValue('#truckNameInput'), 'Unit 9');
    } finally {
      release();
      await context.close();
    }
  });

  test('team: a short password refused; a name alone saved and shown', testLimit, async () => {
    const { team } = await teamWithAdmin();
    const { page, context } = await openConsole(browser, pages.url, team);
    await enterAs(page, 'Ann');
    await page.click('#settingsBtn');
    await page.fill('#teamDisplayNameInput', 'Tide Crew');
    await page.fill('#teamPasswordInput', 'abc');
    await page.click('#saveTeamBtn');
    await statusIs(page, 'teamStatus', 'Team password must be at least 4 characters.');
    await page.fill('#teamPasswordInput', '');
    await page.click('#saveTeamBtn');
    await statusIs(page, 'teamStatus', 'Team saved.');
    assert.equal(await sql(`SELECT name FROM map_teams WHERE id = ${sqlText(team.id)}`), 'Tide Crew');
    assert.equal(await page.locator('#headerTeamName').textContent(), 'Tide Crew');
    assert.equal(JSON.parse(await page.evaluate(() => localStorage.getItem('quorvanel_team_session'))).teamName, 'Tide Crew');
    await context.close();
  });

  test('home: nothing written without an address or a geocoder; a typed address geocoded, stored and published on every live route', testLimit, async () => {
    const { team } = await teamWithAdmin();
    const t = sqlText(team.id);
    await sql(`INSERT INTO map_home_settings (team_id, name, address, notes) VALUES (${t}, 'Home', '', 'gate code 12')`);
    await sql(`UPDATE map_routes SET is_active = true WHERE team_id = ${t} AND route_number IN (1, 2)`);
    const customer = await sql(`INSERT INTO map_customers (team_id, name) VALUES (${t}, 'Cliff Cafe') RETURNING id`);
    for (const [n, label, lat] of [[1, 'Terrace', 43.731], [2, 'Kitchen', 43.733]]) {
      const wp = await sql(
        `INSERT INTO map_waypoints (team_id, customer_id, label, address, lat, lon) VALUES (${t}, ${sqlText(customer)}, '${label}', '${n} Rue Basse', ${lat}, 7.42) RETURNING id`,
      );
      await sql(`INSERT INTO map_route_waypoints (team_id, route_number, waypoint_id, sort_order) VALUES (${t}, ${n}, ${sqlText(wp)}, 0)`);
    }
    const home = () => sql(`SELECT name || '|' || address || '|' || coalesce(lat::text, '-') || '|' || coalesce(lon::text, '-') || '|' || notes FROM map_home_settings WHERE team_id = ${t}`);
    const published = (n) =>
      sql(`SELECT coalesce(string_agg(concat_ws('@', nickname, address, lat, lon, is_home), ' / ' ORDER BY sort_order), '') FROM map_published_waypoints WHERE team_id = ${t} AND route_number = ${n}`);
    const { page, context, pageErrors } = await openConsole(browser, pages.url, team);
    await enterAs(page, 'Ann');
    await page.click('#settingsBtn');
    assert.equal(await page.inputValue('#homeNameInput'), 'Home');

    await page.click('#saveHomeBtn');
    await statusIs(page, 'homeStatus', 'Enter a valid home address first.');
    geo.down = true;
    try {
      await page.fill('#homeAddressInput', DEPOT.address);
      await page.click('#saveHomeBtn');
      await statusIs(page, 'homeStatus', 'Could not reach the geocoder.');
    } finally {
      geo.down = false;
    }
    assert.equal(await home(), 'Home||-|-|gate code 12');

    await page.fill('#homeNameInput', '  Port Depot ');
    await page.click('#saveHomeBtn');
    await statusIs(page, 'homeStatus', 'Home saved.');
    const at = `${DEPOT.display}@${DEPOT.lat}@${DEPOT.lon}`;
    assert.equal(await home(), `Port Depot|${at.replaceAll('@', '|')}|`);
    assert.equal(await published(1), `Port Depot@${at}@t / Terrace@1 Rue Basse@43.731@7.42@f`);
    assert.equal(await published(2), `Port Depot@${at}@t / Kitchen@2 Rue Basse@43.733@7.42@f`);
    assert.equal(await published(3), '', 'a route that is not live publishes nothing');
    const asked = services.requests.filter((r) => r.url.pathname === '/nominatim/search').map((r) => r.url.searchParams.get('q'));
    assert.deepEqual(asked, [DEPOT.address, DEPOT.address]);
    assert.deepEqual(pageErrors, []);
    await context.close();
  });
});
