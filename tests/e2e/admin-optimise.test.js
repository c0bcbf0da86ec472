// "Optimize Route" in Chromium against the real local backend, with the route and trip
// services answered by our own engine on the Monaco graph: the request, the accepted
// order stored and published for that route only, a copy that never takes a deleted
// route's number, rejecting, a late answer after another route was opened, an accept
// after the stops changed, and the service's refusals.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { fileLimit, hookLimit, suiteLimit, testLimit } from '../support/limits.js';
import { ARTIFACTS_DIR } from './browser/harness.js';
import { buildMonacoGraph, mountRasterTiles, mountRoutingService, mountTripService } from '../../tools/outside-services/outside-services.js';
import { addUsers, consoleSkip, consoleStack, enterAs, logStatusLine, newTeam, openConsole, routeOrders, sqlText, statusShown, until } from './admin/support.js';
import { MONACO_HOME, qvInvokePath } from '../../tools/outside-services/routing-service.js';

const skip = consoleSkip([qvInvokePath(), 'build/qv-invoke is not built']);
fileLimit(import.meta);

// Five stops around the harbour in an order that zigzags, one paused and one without a
// latitude: only the five go to the trip service.
const STOPS = [
  { label: 'Charles', lat: 43.7365, lon: 7.4215 },
  { label: 'Albert', lat: 43.7311, lon: 7.4197 },
  { label: 'Fontvieille', lat: 43.729, lon: 7.415 },
  { label: 'Gabian', lat: 43.7335, lon: 7.4165 },
  { label: 'Princesse', lat: 43.7349, lon: 7.4205 },
  { label: 'Paused', lat: 43.7340, lon: 7.4180, is_inactive: true },
  { label: 'Nolat', lat: 0, lon: 7.4190 },
];

let backend, pages, browser, services, graph, trip, team, t, orders;
const ids = {};
const stack = consoleStack();

before(async () => {
  if (skip) return;
  const outside = async (s) => {
    graph = await buildMonacoGraph();
    mountRoutingService(s, graph);
    trip = mountTripService(s, graph);
    Object.assign(process.env, {
      QUORVANEL_SETTING_OSRM_ROUTE_URL: s.url,
      QUORVANEL_SETTING_RASTER_TILE_URL_TEMPLATE: mountRasterTiles(s).template,
    });
  };
  ({ backend, pages, browser, services } = await stack.start({ outside }));
  team = await newTeam(backend, 'Harbour Crew');
  await addUsers(backend, team, [{ name: 'Ann', role: 'administrator', is_admin: true }]);
  t = sqlText(team.id);
  orders = routeOrders(backend, team.id);
  await backend.sql(`INSERT INTO map_home_settings (team_id, name, address, lat, lon) VALUES (${t}, 'Yard', ${sqlText(MONACO_HOME.address)}, ${MONACO_HOME.lat}, ${MONACO_HOME.lon})`);
  const customer = await backend.sql(`INSERT INTO map_customers (team_id, name) VALUES (${t}, 'Harbour Office') RETURNING id`);
  for (const s of STOPS) {
    ids[s.label] = await backend.sql(`INSERT INTO map_waypoints (team_id, customer_id, label, address, lat, lon, is_inactive)
      VALUES (${t}, ${sqlText(customer)}, ${sqlText(s.label)}, ${sqlText(`${s.label} street, Monaco`)}, ${s.lat}, ${s.lon}, ${s.is_inactive ? 'true' : 'false'}) RETURNING id`);
  }
  // Every leg between these points is made once here, not while a page waits.
  await tripOrder(SENT);
  mkdirSync(ARTIFACTS_DIR, { recursive: true });
}, hookLimit);
after(async () => {
  await stack.stop();
  await graph?.close();
}, hookLimit);

// Route `n` named `name` holding `labels` in that order, with published rows as a
// save would leave them (home, then the active stops).
async function seedRoute(n, name, labels, notes = '') {
  await backend.sql(`DELETE FROM map_route_waypoints WHERE team_id = ${t} AND route_number = ${n}`);
  await backend.sql(`DELETE FROM map_published_waypoints WHERE team_id = ${t} AND route_number = ${n}`);
  await backend.sql(`DELETE FROM map_routes WHERE team_id = ${t} AND route_number = ${n}`);
  await backend.sql(`INSERT INTO map_routes (team_id, route_number, name, caption, notes, is_active) VALUES (${t}, ${n}, ${sqlText(name)}, ${sqlText(name)}, ${sqlText(notes)}, true)`);
  for (const [i, label] of labels.entries()) {
    await backend.sql(`INSERT INTO map_route_waypoints (team_id, route_number, waypoint_id, sort_order) VALUES (${t}, ${n}, ${sqlText(ids[label])}, ${i})`);
  }
  const published = ['Yard', ...labels.filter((l) => !STOPS.find((s) => s.label === l).is_inactive)];
  for (const [i, label] of published.entries()) {
    await backend.sql(`INSERT INTO map_published_waypoints (team_id, route_number, waypoint_id, nickname, sort_order, is_home)
      VALUES (${t}, ${n}, ${i ? sqlText(ids[label]) : 'NULL'}, ${sqlText(label)}, ${i}, ${i ? 'false' : 'true'})`);
  }
}

// The console on the Routes tab with route `n` open, its status line logged as 'route'.
async function openRoute(n) {
  const opened = await openConsole(browser, pages.url, team);
  const { page } = opened;
  await enterAs(page, 'Ann');
  await page.click('#tabRoutes');
  await page.locator(`[data-route-card="${n}"]`).click();
  await page.locator('[data-route-wp-row]').first().waitFor();
  await logStatusLine(page, '#routeStatus', 'route');
  return opened;
}

const optimizeButtons = (page) => page.locator('.route-action-optimize');
const proposal = (page) => page.locator('#optimizeProposal');

// The labels in the order the trip service gives for home, `labels`, home.
async function tripOrder(labels) {
  const at = (p) => [Number(p.lon.toFixed(6)), Number(p.lat.toFixed(6))];
  const coords = [at(MONACO_HOME), ...labels.map((l) => at(STOPS.find((s) => s.label === l))), at(MONACO_HOME)];
  return (await trip.expectedOrder(coords)).map((i) => labels[i - 1]);
}

const DRAFT = ['Charles', 'Paused', 'Albert', 'Fontvieille', 'Nolat', 'Gabian', 'Princesse'];
const SENT = ['Charles', 'Albert', 'Fontvieille', 'Gabian', 'Princesse'];

describe('route optimisation', { ...suiteLimit, skip }, () => {
  test('accept: the five stops sent in fixed decimals; the trip order stored and published for this route only', testLimit, async () => {
    await seedRoute(1, 'Harbour loop', DRAFT);
    await seedRoute(2, 'Shared stops', ['Gabian', 'Albert', 'Charles']);
    const before = trip.requests.length;
    const { page, pageErrors } = await openRoute(1);
    await optimizeButtons(page).first().click();
    await proposal(page).locator('[data-optimize-action="accept"]').waitFor();

    assert.equal(trip.requests.length, before + 1);
    assert.equal(trip.requests[before].coords.length, SENT.length + 2);
    const tripAsk = services.requests.filter((r) => r.url.pathname.startsWith('/trip/')).at(-1).url;
    const expectedPoints = [MONACO_HOME, ...SENT.map((l) => STOPS.find((s) => s.label === l)), MONACO_HOME]
      .map((p) => `${p.lon.toFixed(6)},${p.lat.toFixed(6)}`)
      .join(';');
    assert.equal(decodeURIComponent(tripAsk.pathname), `/trip/v1/driving/${expectedPoints}`);
    assert.equal(tripAsk.search, '?source=first&destination=last&roundtrip=false&geometries=geojson');
    const distanceAsk = services.requests.filter((r) => r.url.pathname.startsWith('/route/v1/driving/') && r.url.search === '?overview=false').at(-1);
    assert.equal(decodeURIComponent(distanceAsk.url.pathname), `/route/v1/driving/${expectedPoints}`);

    await proposal(page).screenshot({ path: path.join(ARTIFACTS_DIR, 'optimise-proposal.png') });
    const text = await proposal(page).textContent();
    assert.match(text, /Current:\s*\d+\.\d mi → Optimized:\s*\d+\.\d mi/);
    assert.match(text, /Saves \d+\.\d mi \(\d+%\)|No distance improvement found/);
    const order = await tripOrder(SENT);
    assert.notDeepEqual(order, SENT, 'the fixture order is not already the best');

    await proposal(page).locator('[data-optimize-action="accept"]').click();
    const expected = [...order, 'Paused', 'Nolat'].join(',');
    await until(async () => (await orders.stored(1)) === expected, 'the optimised order stored');
    await until(async () => (await orders.published(1)) === ['Yard', ...order, 'Nolat'].join(','), 'the optimised order published');
    await statusShown(page, 'route', 'Route optimized.');
    assert.equal(await proposal(page).isHidden(), true);
    assert.equal(await orders.stored(2), 'Gabian,Albert,Charles');
    assert.equal(await orders.published(2), 'Yard,Gabian,Albert,Charles');
    assert.deepEqual(pageErrors, []);
    await page.context().close();
  });

  test('accept as copy after a deleted higher route: the copy takes a new number, inactive, with the order', testLimit, async () => {
    await seedRoute(1, 'Harbour loop', DRAFT, 'Gate code 12');
    await seedRoute(3, 'Gone soon', ['Albert']);
    await backend.sql(`DELETE FROM map_route_waypoints WHERE team_id = ${t} AND route_number = 3`);
    await backend.sql(`DELETE FROM map_published_waypoints WHERE team_id = ${t} AND route_number = 3`);
    await backend.sql(`DELETE FROM map_routes WHERE team_id = ${t} AND route_number = 3`);
    const { page, pageErrors } = await openRoute(1);
    await optimizeButtons(page).first().click();
    await proposal(page).locator('[data-optimize-action="copy"]').click();
    const name = 'Harbour loop – AI Optimized';
    await statusShown(page, 'route', `Created "${name}" with optimized order.`);
    const row = await backend.sql(`SELECT route_number || '|' || name || '|' || caption || '|' || notes || '|' || is_active FROM map_routes WHERE team_id = ${t} AND name = ${sqlText(name)}`);
    assert.equal(row, `4|${name}|${name}|Gate code 12|false`);
    assert.equal(await orders.stored(4), [...(await tripOrder(SENT)), 'Paused', 'Nolat'].join(','));
    assert.equal(await orders.stored(1), DRAFT.join(','));
    assert.equal(await orders.published(4), '');
    await page.locator('.route-card.is-open[data-route-card="4"]').waitFor();
    assert.deepEqual(pageErrors, []);
    await page.context().close();
  });

  test('reject leaves the order; an accept after the stops changed is discarded', testLimit, async () => {
    await seedRoute(1, 'Harbour loop', DRAFT);
    const { page } = await openRoute(1);
    await optimizeButtons(page).first().click();
    await proposal(page).locator('[data-optimize-action="reject"]').click();
    await statusShown(page, 'route', 'Optimization discarded.');
    assert.equal(await page.locator('#routeStatus').getAttribute('data-status-type'), 'muted');
    assert.equal(await proposal(page).isHidden(), true);

    await optimizeButtons(page).first().click();
    await proposal(page).locator('[data-optimize-action="accept"]').waitFor();
    page.on('dialog', (dialog) => dialog.accept());
    await page.locator(`[data-route-wp-row="${ids.Fontvieille}"] [data-stop-remove]`).click();
    const without = DRAFT.filter((l) => l !== 'Fontvieille').join(',');
    await until(async () => (await orders.stored(1)) === without, 'the removal stored');
    await proposal(page).locator('[data-optimize-action="accept"]').click();
    await statusShown(page, 'route', 'Optimization discarded: the route changed.');
    assert.equal(await orders.stored(1), without);
    await page.context().close();
  });

  test('a held answer that arrives after another route was opened is dropped', testLimit, async () => {
    await seedRoute(1, 'Harbour loop', DRAFT);
    await seedRoute(2, 'Shared stops', ['Gabian', 'Albert', 'Charles']);
    const { page } = await openRoute(1);
    let release;
    trip.mode.hold = new Promise((resolve) => (release = resolve));
    const before = trip.requests.length;
    try {
      await optimizeButtons(page).first().click();
      await trip.waitForRequests(before + 1);
      await until(async () => (await optimizeButtons(page).evaluateAll((bs) => bs.length === 2 && bs.every((b) => b.disabled))), 'both buttons disabled');
      await page.locator('[data-card-action="back"]').click();
      await page.locator('[data-route-card="2"]').click();
      await page.locator(`[data-route-wp-row="${ids.Gabian}"]`).waitFor();
      assert.equal(await optimizeButtons(page).first().isDisabled(), true, 'still running after the route change');
    } finally {
      trip.mode.hold = null;
      release();
    }
    await statusShown(page, 'route', 'Optimization discarded: the route changed.');
    await until(async () => (await optimizeButtons(page).evaluateAll((bs) => bs.every((b) => !b.disabled))), 'the buttons enabled');
    assert.equal(await proposal(page).isVisible(), false);
    assert.equal(await orders.stored(2), 'Gabian,Albert,Charles');
    assert.equal(await orders.stored(1), DRAFT.join(','));
    await page.context().close();
  });

  test('refusals and failures show their texts and change nothing', testLimit, async () => {
    await seedRoute(1, 'Harbour loop', DRAFT);
    await seedRoute(5, 'Lone stop', ['Albert', 'Paused', 'Nolat']);
    const hint = ' (public OSRM demo caps trip size — try fewer stops)';
    const { page } = await openRoute(1);
    const cases = [
      [() => (trip.mode.fixture = 'tooBig'), `OSRM optimization failed [TooBig]: Too many trip coordinates${hint}`],
      [() => (trip.mode.fixture = 'sizeMessage'), `OSRM optimization failed [InvalidOptions]: Number of trip coordinates is too big for this server${hint}`],
      [() => (trip.mode.fixture = 'noTrips'), 'OSRM optimization failed [NoTrips]: No trip visiting all destinations possible.'],
      [() => (trip.mode.fixture = 'notJson'), 'Route optimization failed.'],
      [() => services.faults.set('/route/v1/', { mode: 'refuse' }), 'Route optimization failed.'],
    ];
    try {
      for (const [arrange, text] of cases) {
        arrange();
        await page.evaluate(() => void (window.__statusLog.route.length = 0));
        await optimizeButtons(page).first().click();
        await statusShown(page, 'route', text);
        assert.equal(await page.locator('#routeStatus').getAttribute('data-status-type'), 'error', text);
        assert.equal(await optimizeButtons(page).first().isDisabled(), false, text);
        assert.equal(await proposal(page).isVisible(), false, text);
        trip.mode.fixture = null;
        services.faults.clear();
      }
    } finally {
      trip.mode.fixture = null;
      services.faults.clear();
    }
    const asked = trip.requests.length;
    await page.locator('[data-card-action="back"]').click();
    await page.locator('[data-route-card="5"]').click();
    await page.locator(`[data-route-wp-row="${ids.Albert}"]`).waitFor();
    await optimizeButtons(page).first().click();
    await statusShown(page, 'route', 'Need at least 2 active waypoints with valid coordinates to optimize.');
    await page.context().close();
    await backend.sql(`UPDATE map_home_settings SET address = '' WHERE team_id = ${t}`);
    try {
      const { page: homeless } = await openRoute(1);
      await optimizeButtons(homeless).first().click();
      await statusShown(homeless, 'route', 'Set a home address before optimizing.');
      await homeless.context().close();
    } finally {
      await backend.sql(`UPDATE map_home_settings SET address = ${sqlText(MONACO_HOME.address)} WHERE team_id = ${t}`);
    }
    assert.equal(trip.requests.length, asked, 'no request for a refused start');
    assert.equal(await orders.stored(1), DRAFT.join(','));
  });
});
