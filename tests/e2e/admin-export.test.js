// The backup export in Chromium against the real local backend, read back in node
// with the same spreadsheet library.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { fileLimit, hookLimit, testLimit } from '../support/limits.js';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import XLSX from '@e965/xlsx';
import { addUsers, consoleSkip, consoleStack, newTeam, openConsole, sqlText } from './admin/support.js';

const skip = consoleSkip();
fileLimit(import.meta);
const limit = { ...testLimit, skip };

let backend;
let pages;
let browser;
let dir;
let team;
let entries;
const stack = consoleStack();
before(async () => {
  if (skip) return;
  ({ backend, pages, browser } = await stack.start());
  dir = mkdtempSync(join(tmpdir(), 'qv-export-'));

  team = await newTeam(backend, 'Export Crew');
  const t = sqlText(team.id);
  const [, driver] = await addUsers(backend, team, [
    { name: 'Ann', role: 'administrator', password: 'secret words' },
    { name: 'Dee', role: 'driver' },
  ]);
  const pin = await team.client.rpc('map_set_driver_pin', { p_user_id: driver.id, p_pin: '4321' });
  assert.equal(pin.error, null);
  // A precomputed route: its road answer alone is far past a cell's limit.
  const steps = Array.from({ length: 1200 }, (_, i) => ({ name: `Road ${i}`, distance: i, maneuver: { type: 'turn', location: [-73.9, 40.7] } }));
  const osrm = JSON.stringify({ distance: 1, duration: 2, legs: [{ steps }] });
  assert.ok(osrm.length > 100000);
  await backend.sql(`INSERT INTO map_routes (team_id, route_number, name, weekdays, osrm_response, polyline_coords, tile_bbox)
    VALUES (${t}, 1, 'Tue/Thu', '{Tue,Thu}', ${sqlText(osrm)}::jsonb,
            '{"type":"LineString","coordinates":[[-73.9,40.7],[-73.8,40.8]]}', '{"west":-73.93,"south":40.67,"east":-73.77,"north":40.83}'),
           (${t}, 2, 'Spare', '{}', NULL, NULL, NULL)`);
  const customer = await backend.sql(`INSERT INTO map_customers (team_id, name, notes) VALUES (${t}, 'Acme', ${sqlText('n'.repeat(40000))}) RETURNING id`);
  const wp = await backend.sql(`INSERT INTO map_waypoints (team_id, customer_id, address, lat, lon) VALUES (${t}, ${sqlText(customer)}, '1 Main St', 40.7, -73.9) RETURNING id`);
  await backend.sql(`INSERT INTO map_route_waypoints (team_id, route_number, waypoint_id, sort_order) VALUES (${t}, 1, ${sqlText(wp)}, 0)`);
  const [garbage, recycling] = (await backend.sql(`INSERT INTO map_services (team_id, name) VALUES (${t}, 'Garbage'), (${t}, 'Recycling') RETURNING id`)).split('\n');
  await backend.sql(`INSERT INTO map_waypoint_services (team_id, waypoint_id, service_id, frequency, cart_count, gallons_per_cart, cadence_anchor_date)
    VALUES (${t}, ${sqlText(wp)}, ${sqlText(garbage)}, 'biweekly', 2, 95, '2026-03-05'), (${t}, ${sqlText(wp)}, ${sqlText(recycling)}, 'monthly', 1, 60, NULL)`);
  entries = { wp, garbage, recycling };
  await backend.sql(`INSERT INTO map_published_waypoints (team_id, route_number, waypoint_id, sort_order, service_names, service_colors)
    VALUES (${t}, 1, ${sqlText(wp)}, 1, '{"Garbage 2x95gal weekly","Recycling 1x60gal biweekly"}', '{"#3b82f6","#22c55e"}')`);
  const truck = await backend.sql(`INSERT INTO map_trucks (team_id, name, gps_port) VALUES (${t}, 'T1', 'COM3') RETURNING id`);
  await backend.sql(`INSERT INTO map_driver_trucks (team_id, driver_id, truck_id) VALUES (${t}, ${sqlText(driver.id)}, ${sqlText(truck)})`);
  await backend.sql(`INSERT INTO map_driver_routes (team_id, driver_id, route_number, position) VALUES (${t}, ${sqlText(driver.id)}, 1, 1)`);

  const other = await newTeam(backend, 'Other Crew');
  await backend.sql(`INSERT INTO map_customers (team_id, name) VALUES (${sqlText(other.id)}, 'Not ours')`);
  await backend.sql(`INSERT INTO map_routes (team_id, route_number, name) VALUES (${sqlText(other.id)}, 9, 'Not ours')`);
  const o = sqlText(other.id);
  const theirs = await backend.sql(`INSERT INTO map_waypoints (team_id, address, lat, lon) VALUES (${o}, '9 Far Rd', 41, -74) RETURNING id`);
  const theirService = await backend.sql(`INSERT INTO map_services (team_id, name) VALUES (${o}, 'Garbage') RETURNING id`);
  await backend.sql(`INSERT INTO map_waypoint_services (team_id, waypoint_id, service_id, frequency) VALUES (${o}, ${sqlText(theirs)}, ${sqlText(theirService)}, 'weekly')`);
}, hookLimit);
after(async () => {
  await stack.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
}, hookLimit);

function localStamp(date = new Date()) {
  const pad = (n) => String(n).padStart(2, '0');
  return `${date.getFullYear()}${pad(date.getMonth() + 1)}${pad(date.getDate())}`;
}

async function exportWorkbook(page, name) {
  await page.click('#settingsBtn');
  const [download] = await Promise.all([page.waitForEvent('download', { timeout: 30000 }), page.click('#exportBackupBtn')]);
  await page.locator('#exportStatus', { hasText: 'Download started.' }).waitFor({ timeout: 10000 });
  const file = join(dir, name);
  await download.saveAs(file);
  return { workbook: XLSX.read(readFileSync(file)), suggested: download.suggestedFilename() };
}

const rowsOf = (workbook, sheet) => XLSX.utils.sheet_to_json(workbook.Sheets[sheet], { defval: null });

test('the backup holds every sheet of this team only, no credentials, lists as JSON text', limit, async () => {
  const { page, context, pageErrors } = await openConsole(browser, pages.url, team);
  const warnings = [];
  page.on('console', (m) => m.type() === 'warning' && warnings.push(m.text()));
  await page.evaluate(() => sessionStorage.setItem('quorvanel_user_unlocks', '[]'));
  await page.getByRole('button', { name: 'Sign in as Ann' }).click();
  await page.fill('#authPasswordInput', 'secret words');
  await page.click('#authUnlockBtn');
  await page.locator('#appShell:not([hidden])').waitFor({ timeout: 20000 });

  const { workbook, suggested } = await exportWorkbook(page, 'full.xlsx');
  assert.equal(suggested, `quorvanel-backup-${localStamp()}.xlsx`);
  assert.deepEqual(workbook.SheetNames, [
    'Routes', 'Waypoints', 'Published Waypoints', 'Route Waypoints', 'Customers', 'Services',
    'Users', 'Trucks', 'Driver Routes', 'Driver Trucks', 'Home Settings', 'Waypoint Services',
  ]);
  for (const sheet of workbook.SheetNames) {
    const rows = rowsOf(workbook, sheet);
    assert.ok(rows.length > 0, `${sheet} has rows`);
    for (const row of rows) {
      assert.equal(row.team_id, team.id, `${sheet}: only this team's rows`);
      for (const column of Object.keys(row)) assert.doesNotMatch(column, /(hash|salt)$/, `${sheet}.${column}`);
    }
  }
  const routes = rowsOf(workbook, 'Routes');
  assert.deepEqual(routes.map((r) => [r.route_number, r.weekdays]), [[1, '["Tue","Thu"]'], [2, '[]']]);
  assert.ok(!('osrm_response' in routes[0]) && !('polyline_coords' in routes[0]));
  assert.deepEqual(JSON.parse(routes[0].tile_bbox), { west: -73.93, south: 40.67, east: -73.77, north: 40.83 });
  const published = rowsOf(workbook, 'Published Waypoints');
  assert.deepEqual(JSON.parse(published[0].service_names), ['Garbage 2x95gal weekly', 'Recycling 1x60gal biweekly']);
  // Each stop's services come back whole: frequency, cans and the anchor date.
  const services = rowsOf(workbook, 'Waypoint Services').map((r) => [r.waypoint_id, r.service_id, r.frequency, r.cart_count, r.gallons_per_cart, r.cadence_anchor_date]);
  assert.deepEqual(services.sort(), [
    [entries.wp, entries.garbage, 'biweekly', 2, 95, '2026-03-05'],
    [entries.wp, entries.recycling, 'monthly', 1, 60, null],
  ].sort());
  const users = rowsOf(workbook, 'Users');
  assert.deepEqual(users.filter((u) => !u.is_simulator).map((u) => [u.name, u.has_password]).sort(), [['Ann', true], ['Dee', false]]);
  assert.equal(rowsOf(workbook, 'Customers')[0].notes.length, 32767);
  assert.ok(warnings.some((w) => w.includes('Customers') && w.includes('notes')), warnings.join('\n'));
  assert.deepEqual(pageErrors, []);
  await context.close();
});

test('a table that fails to read is left out and the download still starts', limit, async () => {
  const { page, context } = await openConsole(browser, pages.url, team);
  await page.evaluate(() => sessionStorage.setItem('quorvanel_admin_session', 'nobody'));
  await page.getByRole('button', { name: 'Sign in as Ann' }).waitFor();
  const errors = [];
  page.on('console', (m) => m.type() === 'error' && errors.push(m.text()));
  await context.route(/\/rest\/v1\/map_trucks\?.*gps_port/, (route) =>
    route.fulfill({ status: 500, contentType: 'application/json', body: '{"code":"XX000","message":"trucks down"}' }));
  // Straight to Settings without the password: the export reads what the device token may.
  await page.evaluate(() => {
    document.getElementById('adminGate').hidden = true;
    document.getElementById('appShell').hidden = false;
  });
  const { workbook } = await exportWorkbook(page, 'partial.xlsx');
  assert.ok(!workbook.SheetNames.includes('Trucks'));
  assert.equal(workbook.SheetNames.length, 11);
  assert.ok(errors.some((e) => e.startsWith('Export Trucks failed:')), errors.join('\n'));
  await context.close();
});
