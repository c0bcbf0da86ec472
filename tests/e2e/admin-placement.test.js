// Stop placement in Chromium against the real local backend: the route editor's
// proposal after a stop is appended (text, preview map, "Move to suggested spot" with
// its move labels, "Keep at end", none when the end is best), and the Customers tab's
// route fit ("Suggest route fit", the bar after a waypoint is created there, "Add to
// route" stored and published, the applied bar, a stop without a position).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { fileLimit, hookLimit, suiteLimit, testLimit } from '../support/limits.js';
import { ARTIFACTS_DIR } from './browser/harness.js';
import { mountGeoServices, mountRasterTiles } from '../../tools/outside-services/outside-services.js';
import { addUsers, consoleSkip, consoleStack, enterAs, logStatusLine, newTeam, openConsole, routeOrders, sqlText, statusShown, until } from './admin/support.js';

const skip = consoleSkip();
fileLimit(import.meta);

// A line of stops going north from the yard, about 1.1 km apart.
const HOME = { lat: 43.7, lon: 7.42 };
const LINE = ['Ash', 'Birch', 'Cedar', 'Dogwood'].map((label, i) => ({ label, lat: 43.71 + i * 0.01, lon: 7.42 }));
const OFF_ROUTE = [
  { label: 'Middle', lat: 43.725, lon: 7.425 }, // between Birch and Cedar, off the line
  { label: 'Beyond', lat: 43.75, lon: 7.42 }, // past Dogwood: best at the end
  { label: 'Early', lat: 43.705, lon: 7.4205 }, // between the yard and Ash
];
const PLACES = [{ address: '5 Quai Antoine, Monaco', lat: 43.7355, lon: 7.4212, properties: { housenumber: '5', street: 'Quai Antoine', city: 'Monaco' } }];

let backend, pages, browser, team, t, garbage, orders;
const ids = {};
const stack = consoleStack();

before(async () => {
  if (skip) return;
  const outside = (s) => {
    const geo = mountGeoServices(s, { places: PLACES });
    Object.assign(process.env, geo.settings, { QUORVANEL_SETTING_RASTER_TILE_URL_TEMPLATE: mountRasterTiles(s).template });
  };
  ({ backend, pages, browser } = await stack.start({ outside }));
  team = await newTeam(backend, 'Placement Crew');
  await addUsers(backend, team, [{ name: 'Ann', role: 'administrator', is_admin: true }]);
  t = sqlText(team.id);
  orders = routeOrders(backend, team.id);
  await backend.sql(`INSERT INTO map_home_settings (team_id, name, address, lat, lon) VALUES (${t}, 'Yard', '1 Yard Lane', ${HOME.lat}, ${HOME.lon})`);
  garbage = await backend.sql(`INSERT INTO map_services (team_id, name, color) VALUES (${t}, 'Garbage', '#3b82f6') RETURNING id`);
  await backend.sql(`INSERT INTO map_services (team_id, name, color) VALUES (${t}, 'Recycling', '#22c55e')`);
  const customer = await backend.sql(`INSERT INTO map_customers (team_id, name) VALUES (${t}, 'Line Works') RETURNING id`);
  const loose = await backend.sql(`INSERT INTO map_customers (team_id, name) VALUES (${t}, 'Cy Dune') RETURNING id`);
  const add = async (s, owner, extra = '') => {
    ids[s.label] = await backend.sql(`INSERT INTO map_waypoints (team_id, customer_id, label, address, lat, lon${extra ? ', needs_geocode' : ''})
      VALUES (${t}, ${sqlText(owner)}, ${sqlText(s.label)}, ${sqlText(`${s.label} Road`)}, ${s.lat}, ${s.lon}${extra}) RETURNING id`);
    await backend.sql(`INSERT INTO map_waypoint_services (team_id, waypoint_id, service_id) VALUES (${t}, ${sqlText(ids[s.label])}, ${sqlText(garbage)})`);
  };
  for (const s of [...LINE, ...OFF_ROUTE]) await add(s, customer);
  await add({ label: 'Lone', lat: 43.7352, lon: 7.4208 }, loose);
  await add({ label: 'Unplaced', lat: 0, lon: 0 }, loose, ', true');
  // Route 1: the line; route 2: one stop far to the east.
  await backend.sql(`INSERT INTO map_routes (team_id, route_number, name, is_active) VALUES (${t}, 1, 'North Line', true), (${t}, 2, 'East End', true)`);
  for (const [i, s] of LINE.entries()) {
    await backend.sql(`INSERT INTO map_route_waypoints (team_id, route_number, waypoint_id, sort_order) VALUES (${t}, 1, ${sqlText(ids[s.label])}, ${i})`);
  }
  ids.East = await backend.sql(`INSERT INTO map_waypoints (team_id, customer_id, label, address, lat, lon) VALUES (${t}, ${sqlText(customer)}, 'East', 'East Road', 43.73, 7.6) RETURNING id`);
  await backend.sql(`INSERT INTO map_route_waypoints (team_id, route_number, waypoint_id, sort_order) VALUES (${t}, 2, ${sqlText(ids.East)}, 0)`);
  mkdirSync(ARTIFACTS_DIR, { recursive: true });
}, hookLimit);
after(() => stack.stop(), hookLimit);

async function signedIn() {
  const opened = await openConsole(browser, pages.url, team);
  await enterAs(opened.page, 'Ann');
  return opened;
}

async function appendExisting(page, label) {
  await page.click('[data-add-waypoint]');
  await page.fill('[data-route-search]', label);
  await page.locator('[data-search-results] *', { hasText: label }).first().click();
}

const panel = (page) => page.locator('#placementProposal');
const row = (page, label) => page.locator(`[data-route-wp-row="${ids[label]}"]`);

describe('stop placement', { ...suiteLimit, skip }, () => {
  test('route editor: proposal with preview, move with labels, keep at end, none when the end is best', testLimit, async () => {
    const { page, pageErrors } = await signedIn();
    await page.click('#tabRoutes');
    await page.locator('[data-route-card="1"]').click();
    await row(page, 'Dogwood').waitFor();
    await logStatusLine(page, '#routeStatus', 'route');

    await appendExisting(page, 'Middle');
    await panel(page).locator('[data-placement-action="accept"]').waitFor();
    assert.equal(
      (await panel(page).locator('.route-proposal-text').textContent()).trim(),
      'Suggested placement for Middle: stop 3, between Birch and Cedar (+0.2 mi vs +1.1 mi at the end).',
    );
    const map = panel(page).locator('.placement-preview-map');
    await map.locator('.leaflet-tile-loaded').first().waitFor();
    assert.deepEqual(await map.locator('.placement-pin.is-context').allTextContents(), ['1', '2', '3', '4']);
    assert.equal(await map.locator('.placement-pin.is-ghost').textContent(), '3');
    assert.equal(await map.locator('.placement-pin.is-home').count(), 0);
    await until(async () => (await orders.stored(1)) === 'Ash,Birch,Cedar,Dogwood,Middle', 'the append stored');
    await panel(page).screenshot({ path: path.join(ARTIFACTS_DIR, 'placement-route-editor.png') });

    await panel(page).locator('[data-placement-action="accept"]').click();
    await until(async () => (await orders.stored(1)) === 'Ash,Birch,Middle,Cedar,Dogwood', 'the move stored');
    await until(async () => (await orders.published(1)) === 'Yard,Ash,Birch,Middle,Cedar,Dogwood', 'the move published');
    await statusShown(page, 'route', 'Stop moved to suggested position.');
    const chips = async (label) => (await row(page, label).locator('.stop-chip').allTextContents()).join('→');
    assert.equal(await chips('Middle'), '5→3');
    assert.equal(await chips('Cedar'), '3→4');
    assert.equal(await chips('Dogwood'), '4→5');
    assert.equal(await chips('Birch'), '2');
    assert.equal(await panel(page).isVisible(), false);

    await appendExisting(page, 'Beyond');
    await until(async () => (await orders.stored(1)) === 'Ash,Birch,Middle,Cedar,Dogwood,Beyond', 'the second append stored');
    assert.equal(await panel(page).isVisible(), false, 'no proposal when the end is best');

    // The reload that ends the last save can redraw the editor between the search field
    // taking the focus and the typing; the typing must still land in the search.
    await page.click('[data-add-waypoint]');
    await page.focus('[data-route-search]');
    await page.locator('#hideInactiveToggle').dispatchEvent('change');
    await page.keyboard.insertText('Early');
    await page.locator('[data-search-results] *', { hasText: 'Early' }).first().click();
    await panel(page).locator('[data-placement-action="keep"]').waitFor();
    assert.match(await panel(page).locator('.route-proposal-text').textContent(), /: stop 1, between Home and Ash \(/);
    await panel(page).locator('.placement-pin.is-home').waitFor();
    await panel(page).locator('[data-placement-action="keep"]').click();
    await statusShown(page, 'route', 'Stop kept at end of route.');
    await until(async () => (await orders.stored(1)) === 'Ash,Birch,Middle,Cedar,Dogwood,Beyond,Early', 'kept at the end');
    assert.deepEqual(pageErrors, []);
    await page.context().close();
  });

  test('customers: suggest route fit, add to route, the bar after a create, a stop without a position', testLimit, async () => {
    await backend.sql(`DELETE FROM map_route_waypoints WHERE team_id = ${t} AND route_number = 1`);
    for (const [i, s] of LINE.entries()) {
      await backend.sql(`INSERT INTO map_route_waypoints (team_id, route_number, waypoint_id, sort_order) VALUES (${t}, 1, ${sqlText(ids[s.label])}, ${i})`);
    }
    const { page, pageErrors } = await signedIn();
    await page.click('#tabClients');
    await page.locator('#clientList .record-row', { hasText: 'Cy Dune' }).click();
    const lone = page.locator(`[data-wp-row="${ids.Lone}"]`);
    await lone.locator('.wp-route-context', { hasText: 'Open a route' }).waitFor();
    await logStatusLine(page, '[data-client-status]', 'client');

    await page.locator(`[data-wp-suggest-fit="${ids.Unplaced}"]`).click();
    await page.locator('[data-client-status]', { hasText: 'This waypoint needs a resolved address/pin before a route can be suggested.' }).waitFor();

    await page.locator(`[data-wp-suggest-fit="${ids.Lone}"]`).click();
    const bar = page.locator(`[data-wp-placement-suggestion="${ids.Lone}"]`);
    await bar.waitFor();
    // Lone sits between Cedar (stop 3) and Dogwood of route 1.
    assert.equal((await bar.locator('.wp-placement-text').textContent()).trim(), 'Closest route fit for Lone: North Line, stop 4 (+0.0 mi)');
    const map = bar.locator('.placement-preview-map');
    await map.locator('.leaflet-tile-loaded').first().waitFor();
    assert.equal(await map.locator('.placement-pin.is-ghost').textContent(), '4');
    await bar.screenshot({ path: path.join(ARTIFACTS_DIR, 'placement-customers.png') });

    await bar.locator('[data-wp-placement-add]').click();
    const expected = 'Ash,Birch,Cedar,Lone,Dogwood';
    await until(async () => (await orders.stored(1)) === expected, 'Lone added to route 1');
    await until(async () => (await orders.published(1)) === `Yard,${expected}`, 'route 1 republished');
    await statusShown(page, 'client', 'Added to North Line.');
    await page.locator(`[data-wp-placement-applied="${ids.Lone}"]`, { hasText: 'Added Lone to North Line as stop 4.' }).waitFor();
    await lone.locator(`[data-wp-open-route="1"]`, { hasText: 'North Line · stop 4' }).waitFor();
    assert.equal(await orders.stored(2), 'East');

    // A waypoint created here gets the bar without asking.
    await page.click('#newWaypointBtn');
    const created = page.locator('[data-wp-row="new"]');
    await created.locator('[data-wp-label]').fill('Quayside');
    await created.locator('[data-wp-address-line]').click();
    await page.locator('[data-wp-editor="new"] [data-wp-address]').pressSequentially('5 Quai');
    await page.locator('.address-dropdown-item', { hasText: 'Quai Antoine' }).click();
    await page.locator('[data-wp-create]').click();
    await page.locator('[data-client-status]', { hasText: 'Waypoint saved.' }).waitFor();
    const quayside = await backend.sql(`SELECT id FROM map_waypoints WHERE team_id = ${t} AND label = 'Quayside'`);
    await page.locator(`[data-wp-placement-suggestion="${quayside}"]`, { hasText: 'Closest route fit for Quayside: North Line' }).waitFor();
    await page.locator(`[data-wp-placement-suggestion="${quayside}"] button`, { hasText: 'Dismiss' }).click();
    await page.locator(`[data-wp-placement-suggestion="${quayside}"]`).waitFor({ state: 'detached' });
    assert.equal(await orders.stored(1), expected);
    assert.deepEqual(pageErrors, []);
    await page.context().close();
  });
});
