// The route editor's drive panel, drive path map and drive order proposal in Chromium
// against the real local backend, with capture runs and fixes made as rows and this
// browser's outbox filled through the driver app's own store (console and driver app
// share one origin): the return watch, the poll, the 50-fix rule, the queue actions,
// the map and its replay, Accept, the copy, Reject and the late answer of another route.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { fileLimit, hookLimit, suiteLimit, testLimit } from '../support/limits.js';
import { mountRasterTiles } from '../../tools/outside-services/outside-services.js';
import { addUsers, consoleSkip, consoleStack, enterAs, newTeam, openConsole, sqlText } from './admin/support.js';
import { haversineMeters } from '../../desktop-dist/shared/reporting.js';
import { pageCall } from './browser/harness.js';

const skip = consoleSkip();
fileLimit(import.meta);
const limit = { ...testLimit, skip };

let backend;
let pages;
let browser;
let team;
let t;
const ids = {};
const sql = (text) => backend.sql(text);
const one = async (text) => (await sql(text)).trim();

// Four stops on the corners of a square about 450 m wide, one far away, and a drive
// that reaches them in the order C, A, D, B, one fix every 2 s about 15 m apart.
const STOPS = {
  A: [43.73, 7.42],
  B: [43.73, 7.4256],
  C: [43.734, 7.42],
  D: [43.734, 7.4256],
};
const FAR = [43.75, 7.46];

function drive(points, stepM = 15) {
  const out = [];
  for (let i = 0; i + 1 < points.length; i += 1) {
    const [a, b] = [points[i], points[i + 1]];
    const n = Math.max(1, Math.ceil(haversineMeters(a[0], a[1], b[0], b[1]) / stepM));
    for (let k = 0; k < n; k += 1) out.push([a[0] + ((b[0] - a[0]) * k) / n, a[1] + ((b[1] - a[1]) * k) / n]);
  }
  out.push(points[points.length - 1]);
  return out;
}

const ORDERED = drive([[43.7355, 7.418], STOPS.C, STOPS.A, STOPS.D, STOPS.B, [43.7285, 7.427]]);

async function session(fields) {
  const cols = Object.keys(fields);
  return one(`INSERT INTO map_route_sessions (team_id, ${cols.join(', ')}) VALUES (${t}, ${cols.map((c) => fields[c]).join(', ')}) RETURNING id`);
}

async function fixes(sessionId, points, { start = "now() - interval '2 hours'", truck = ids.truck } = {}) {
  const values = points.map(([lat, lon], i) => `(${t}, ${sqlText(truck)}, ${sqlText(sessionId)}, ${lat}, ${lon}, ${start} + ${i * 2} * interval '1 second')`);
  await sql(`INSERT INTO map_truck_locations (team_id, truck_id, session_id, lat, lon, recorded_at) VALUES ${values.join(',')}`);
}

async function seed() {
  t = sqlText(team.id);
  await addUsers(backend, team, [{ name: 'Ann', role: 'administrator', is_admin: true }]);
  ids.truck = await one(`INSERT INTO map_trucks (team_id, name) VALUES (${t}, 'Blue') RETURNING id`);
  await sql(`INSERT INTO map_home_settings (team_id, name, address, lat, lon) VALUES (${t}, 'Yard', '1 Depot Rd', 43.736, 7.417)
    ON CONFLICT DO NOTHING`);
  await sql(`UPDATE map_home_settings SET address = '1 Depot Rd', lat = 43.736, lon = 7.417 WHERE team_id = ${t}`);
  const customer = await one(`INSERT INTO map_customers (team_id, name) VALUES (${t}, 'Acme') RETURNING id`);
  ids.wp = {};
  const stops = [...Object.entries(STOPS), ['E', FAR]];
  for (const [i, [key, [lat, lon]]] of stops.entries()) {
    const label = key === 'B' ? '<img src=x onerror="window.__xss=1">B' : `Stop ${key}`;
    ids.wp[key] = await one(`INSERT INTO map_waypoints (team_id, customer_id, label, address, lat, lon)
      VALUES (${t}, ${sqlText(customer)}, ${sqlText(label)}, '${i + 1} Main St', ${lat}, ${lon}) RETURNING id`);
  }
  await sql(`INSERT INTO map_routes (team_id, route_number, name, notes, is_active, weekdays) VALUES
    (${t}, 1, 'North', 'north notes', true, '{Mon}'), (${t}, 2, 'South', '', true, '{Tue}'), (${t}, 3, 'West', '', true, '{}')`);
  for (const [i, key] of ['A', 'B', 'C', 'D', 'E'].entries()) {
    await sql(`INSERT INTO map_route_waypoints (team_id, route_number, waypoint_id, sort_order) VALUES (${t}, 1, ${sqlText(ids.wp[key])}, ${i})`);
  }
  for (const [i, key] of ['A', 'B'].entries()) {
    await sql(`INSERT INTO map_route_waypoints (team_id, route_number, waypoint_id, sort_order) VALUES (${t}, 2, ${sqlText(ids.wp[key])}, ${i})`);
  }
  // Route 1: a finished capture whose row on the server has no end yet.
  ids.capture = await session({
    truck_id: sqlText(ids.truck), route_number: 1, session_type: "'order_capture'", started_at: "now() - interval '2 hours'",
  });
  await fixes(ids.capture, ORDERED);
  // Route 2: an ordinary run whose counter stayed at 0 with 60 fixes on the server, a
  // newer one with too few, and a simulation with a 2 km teleport.
  ids.zeroCounter = await session({
    truck_id: sqlText(ids.truck), route_number: 2, started_at: "now() - interval '5 hours'", ended_at: "now() - interval '4 hours'",
    end_reason: "'completed'", gps_fix_count: 0,
  });
  await fixes(ids.zeroCounter, ORDERED.slice(0, 60), { start: "now() - interval '5 hours'" });
  ids.few = await session({
    truck_id: sqlText(ids.truck), route_number: 2, started_at: "now() - interval '3 hours'", ended_at: "now() - interval '170 minutes'",
    end_reason: "'completed'", gps_fix_count: 49,
  });
  await fixes(ids.few, ORDERED.slice(0, 10), { start: "now() - interval '3 hours'" });
  ids.sim = await session({
    truck_id: sqlText(ids.truck), route_number: 2, is_simulation: true, started_at: "now() - interval '6 hours'",
    ended_at: "now() - interval '5 hours'", end_reason: "'completed'", gps_fix_count: 20,
  });
  const east = drive([[43.73, 7.42], [43.7305, 7.4215]], 12).slice(0, 10);
  const west = east.map(([lat, lon]) => [lat + 0.018, lon]);
  await fixes(ids.sim, [...east, ...west], { start: "now() - interval '6 hours'" });
  // Route 3: a capture with a single fix.
  await sql(`INSERT INTO map_route_waypoints (team_id, route_number, waypoint_id, sort_order) VALUES (${t}, 3, ${sqlText(ids.wp.A)}, 0)`);
  ids.single = await session({
    truck_id: sqlText(ids.truck), route_number: 3, session_type: "'order_capture'", started_at: "now() - interval '1 hour'",
    ended_at: "now() - interval '50 minutes'", end_reason: "'completed'", gps_fix_count: 1,
  });
  await fixes(ids.single, [STOPS.A]);
  // A deleted route's number is never handed out again: 9 was used and removed.
  const nine = await team.client.rpc('map_create_route', { p_name: 'Gone', p_notes: '' });
  for (let n = nine.data; n < 9; n += 1) await team.client.rpc('map_create_route', { p_name: 'Gone', p_notes: '' });
  await sql(`DELETE FROM map_routes WHERE team_id = ${t} AND name = 'Gone'`);
}

// A held request may already have been passed on when the test removed its handler on
// the way out; only that is let go.
function continueUnlessHandled(route) {
  return route.continue().catch((error) => {
    if (!/already handled/i.test(String(error?.message))) throw error;
  });
}

const stack = consoleStack();
before(async () => {
  if (skip) return;
  const outside = (s) => {
    process.env.QUORVANEL_SETTING_RASTER_TILE_URL_TEMPLATE = mountRasterTiles(s).template;
  };
  ({ backend, pages, browser } = await stack.start({ outside }));
  team = await newTeam(backend, 'Capture Crew');
  await seed();
}, hookLimit);
after(() => stack.stop(), hookLimit);

// The console in a context of its own; `before(page)` runs on the console's origin
// before the console itself loads (to fill this browser's outbox).
async function console_({ path = '/admin/', before: prepare } = {}) {
  const opened = await openConsole(browser, pages.url, team, { wait: false });
  if (prepare) await prepare(opened.page);
  await opened.page.goto(`${pages.url}${path}`);
  await enterAs(opened.page, 'Ann');
  return opened;
}

const store = (page, fn, arg) => page.evaluate(pageCall(String(fn), ['/apps/quorvanel/webapp/offline-store.js'], arg));

const title = (page) => page.locator('#capturePanelTitle');
const status = (page) => page.locator('#routeStatus');

async function openRoute(page, n) {
  await page.click('#tabRoutes');
  if (await page.locator('[data-card-action="back"]').count()) await page.locator('[data-card-action="back"]').click();
  await page.locator(`[data-route-card="${n}"] .route-card-title`).click();
  await page.locator(`[data-route-card="${n}"].is-open`).waitFor();
}

const routeOrder = async (n) => (await sql(`SELECT string_agg(waypoint_id, ',' ORDER BY sort_order) FROM map_route_waypoints WHERE team_id = ${t} AND route_number = ${n}`)).split(',');

describe('drive panel', suiteLimit, () => {
  test('the return watch selects the capture, shows it in progress while its finished row waits here, polls, then uploads', limit, async () => {
    const finished = { id: ids.capture, team_id: team.id, truck_id: ids.truck, route_number: 1, session_type: 'order_capture', ended_at: new Date().toISOString(), end_reason: 'completed', gps_fix_count: ORDERED.length };
    const { page, context, pageErrors } = await console_({
      path: `/admin/?x=1&captureReturn=1&captureSession=${encodeURIComponent(ids.capture)}#top`,
      before: (p) => store(p, (m, row) => m.enqueueOutbox('map_route_sessions', row), finished),
    });
    // The console stays on its tab; the route's editor and panel are ready behind Routes.
    await page.waitForFunction(() => document.getElementById('capturePanelTitle')?.textContent === 'Capture in progress');
    await page.click('#tabRoutes');
    await page.locator('[data-route-card="1"].is-open').waitFor();
    assert.equal(await page.evaluate(() => location.search + location.hash), '?x=1#top');
    assert.match(await page.locator('#capturePanelPhase').textContent(), new RegExp(`^Driver is recording — ${ORDERED.length} GPS fixes so far\\.$`));
    assert.equal(await page.locator('#capturePanelSession').textContent(), `Session ${ids.capture.slice(0, 8)}…`);
    assert.equal(await page.locator('#captureUploadBtn').isVisible(), true);
    assert.equal(await page.locator('#captureDismissBtn').isVisible(), true);

    // The server learns of the end without this page doing anything: the 5 s poll shows it.
    await sql(`UPDATE map_route_sessions SET ended_at = now(), end_reason = 'completed' WHERE id = ${sqlText(ids.capture)}`);
    await title(page).filter({ hasText: 'Capture ready' }).waitFor({ timeout: 15000 });

    // Offline, the upload refuses; online it drains this browser's queue (the guarded pass).
    await context.setOffline(true);
    await page.click('#captureUploadBtn');
    await status(page).filter({ hasText: 'No network — connect this device, then try Upload from this device again.' }).waitFor();
    await context.setOffline(false);
    await page.click('#captureUploadBtn');
    await status(page).filter({ hasText: 'Upload attempt finished — check status above.' }).waitFor();
    assert.equal(await store(page, (m) => m.outboxCount()), 0);
    assert.equal(await one(`SELECT gps_fix_count FROM map_route_sessions WHERE id = ${sqlText(ids.capture)}`), String(ORDERED.length));
    await page.locator('#captureUploadBtn').waitFor({ state: 'hidden' });
    assert.equal(await page.locator('#capturePanelPhase').textContent(), `${ORDERED.length} GPS fixes uploaded — ready to infer order in admin.`);
    await page.click('#captureDismissBtn');
    await page.locator('#captureDismissBtn').waitFor({ state: 'hidden' });
    assert.deepEqual(pageErrors, []);
    await context.close();
  });

  test('the 50-fix rule counts the server for a 0 counter; the map, its replay and a hidden teleport', limit, async () => {
    const { page, context, pageErrors } = await console_();
    await openRoute(page, 2);
    await title(page).filter({ hasText: 'Drive for ordering' }).waitFor();
    const options = await page.locator('#inferDriveSelect option').allTextContents();
    assert.equal(options.length, 1, options.join('\n'));
    assert.match(options[0], / · normal · 60 GPS · Completed$/);

    await page.click('#captureViewPathBtn');
    await page.locator('#captureRoutePathStatus', { hasText: '60 GPS fix(es) · 3 route stop(s) on map' }).waitFor();
    await page.locator('#capturePathScrubber:not([hidden])').waitFor();
    // The label and the playhead's popup read the fix's time in the page's own local form.
    const [first, last] = (await one(`SELECT (to_json(min(recorded_at)) #>> '{}') || '|' || (to_json(max(recorded_at)) #>> '{}')
      FROM map_truck_locations WHERE session_id = ${sqlText(ids.zeroCounter)}`)).split('|');
    const local = (iso) => page.evaluate((at) => new Date(at).toLocaleString(), iso);
    assert.equal(await page.locator('#capturePathScrubTime').textContent(), `${await local(last)} · 60/60 fixes`);
    const solid = () => page.locator('#captureRoutePathMap path[stroke-width="5"]').count();
    assert.equal(await solid(), 1);
    await page.locator('#capturePathScrubRange').evaluate((el) => {
      el.value = '0';
      el.dispatchEvent(new Event('input', { bubbles: true }));
    });
    assert.equal(await page.locator('#capturePathScrubTime').textContent(), `${await local(first)} · 1/60 fixes`);
    await page.locator('#captureRoutePathMap path[fill="#fbbf24"]').click();
    assert.equal(await page.locator('#captureRoutePathMap .leaflet-popup-content').textContent(), `Playhead: ${await local(first)}`);
    assert.equal(await solid(), 0);
    await page.click('#capturePathScrubPlay');
    assert.equal(await page.locator('#capturePathScrubPlay').textContent(), 'Pause');
    await page.waitForFunction(() => !/ · 1\/60 fixes$/.test(document.getElementById('capturePathScrubTime').textContent));
    // Hiding the path while playing destroys the replay: no later tick draws.
    await page.click('#captureViewPathBtn');
    await page.locator('#captureRoutePathSection').waitFor({ state: 'hidden' });
    assert.equal(await page.locator('#capturePathScrubPlay').textContent(), 'Play');
    assert.equal(await page.locator('#capturePathScrubber').isHidden(), true);
    assert.equal(await page.locator('#captureViewPathBtn').textContent(), 'View drive path');

    // A simulation (not in the list) opened as the report does: its 2 km leg is a jump,
    // and the replay's solid part is cut there too.
    await page.evaluate((id) => import('/admin/capture-review.js').then((m) => m.openRouteEditorWithDrive(2, id)), ids.sim);
    await page.locator('#captureRoutePathStatus', { hasText: '20 GPS fix(es) · 1 teleport jump(s) hidden · 3 route stop(s) on map' }).waitFor();
    await status(page).filter({ hasText: 'Drive loaded — review the path, then Infer from drive.' }).waitFor();
    assert.equal(await solid(), 2);

    // One fix on a route with a stop: the stops only, no replay.
    await openRoute(page, 3);
    await title(page).filter({ hasText: 'Capture drive finished' }).waitFor();
    await page.click('#captureViewPathBtn');
    await page.locator('#captureRoutePathStatus', { hasText: /^2 route stop\(s\) on map$/ }).waitFor();
    assert.equal(await page.locator('#capturePathScrubber').isHidden(), true);
    assert.equal(await page.locator('#captureReturnInferBtn').isDisabled(), true);
    assert.deepEqual(pageErrors, []);
    await context.close();
  });

  test("a run report replays its drive, and its reorder button opens the route with that drive", limit, async () => {
    const { page, context, pageErrors } = await console_();
    await page.click('#tabReports');
    await page.locator('#reportStatus', { hasText: /run\(s\)$/ }).waitFor();
    await page.locator(`#reportList tr[data-run-id="${ids.zeroCounter}"]`).click();
    await page.locator('#reportScrubber:not([hidden])').waitFor();
    assert.equal(await page.locator('#reportMap path[stroke-width="5"]').count(), 1);
    await page.click('#reportScrubberPlay');
    assert.equal(await page.locator('#reportScrubberPlay').textContent(), 'Pause');
    await page.click('#reportReorderBtn');
    await status(page).filter({ hasText: 'Drive loaded — review the path, then Infer from drive.' }).waitFor();
    await page.locator('[data-route-card="2"].is-open').waitFor();
    assert.equal(await page.locator('#inferDriveSelect').inputValue(), ids.zeroCounter);
    await page.locator('#captureRoutePathStatus', { hasText: '60 GPS fix(es)' }).waitFor();
    assert.deepEqual(pageErrors, []);
    await context.close();
  });

  test('queue actions keep the capture and a run open in another tab; the confirm names the pickups', limit, async () => {
    const openRun = 'open-run-in-another-tab';
    const { page, context, pageErrors } = await console_({
      before: (p) => store(p, async (m, a) => {
        localStorage.setItem('quorvanel_route_session', JSON.stringify({ id: a.openRun, started_at: new Date().toISOString() }));
        await m.enqueueOutbox('map_truck_locations', { id: 'f-own', session_id: a.capture, lat: 1, lon: 1 });
        await m.enqueueOutbox('map_truck_locations', { id: 'f-open', session_id: a.openRun, lat: 1, lon: 1 });
        await m.enqueueOutbox('map_waypoint_pickup_events', { session_id: a.openRun, route_number: 1 });
        await m.enqueueOutbox('map_truck_locations', { id: 'f-old', session_id: 'old-run', lat: 1, lon: 1 });
        await m.enqueueOutbox('map_waypoint_pickup_events', { session_id: 'old-run', route_number: 1 });
        await m.enqueueOutbox('map_waypoint_pickup_events', { route_number: 1 });
      }, { openRun, capture: ids.capture }),
    });
    await openRoute(page, 1);
    await page.locator('#captureClearQueueBtn', { hasText: 'Clear older queue (3)' }).waitFor();
    assert.equal(await page.locator('#captureQueueWarning').textContent(),
      '3 queued items from earlier runs on this browser are still waiting. Upload from this device flushes everything; Clear older queue drops only the backlog from other sessions.');
    let asked = null;
    page.once('dialog', (dialog) => {
      asked = dialog.message();
      void dialog.accept();
    });
    await page.click('#captureClearQueueBtn');
    await status(page).filter({ hasText: 'Cleared 3 older queued items.' }).waitFor();
    assert.match(asked, /^Discard 3 queued items from earlier runs on this browser\?\n2 of them are pickup records, which will be lost\.\n\n/);
    const left = await store(page, (m) => m.getOutboxItems().then((items) => items.map((i) => i.row.id ?? i.row.session_id).sort()));
    assert.deepEqual(left, ['f-open', 'f-own', openRun].sort());
    await page.locator('#captureClearQueueBtn').waitFor({ state: 'hidden' });
    await store(page, (m) => Promise.all([m.getOutboxItems().then((items) => m.deleteOutboxItems(items.map((i) => i.seq)))]));
    assert.deepEqual(pageErrors, []);
    await context.close();
  });
});

describe('drive order proposal', suiteLimit, () => {
  test('infer, reject, accept with a stop added since, a failed save, and the copy', limit, async () => {
    const { page, context, pageErrors } = await console_();
    await openRoute(page, 1);
    await title(page).filter({ hasText: /^Capture/ }).waitFor();
    await page.click('#inferOrderBtnTop');
    await status(page).filter({ hasText: 'Review the inferred order below.' }).waitFor();
    const rows = () => page.locator('#captureSummary li').evaluateAll((els) => els.map((e) => e.textContent));
    assert.deepEqual(await rows(), ['Stop C', 'Stop A', 'Stop D', '<img src=x onerror="window.__xss=1">B', 'Stop E unvisited']);
    assert.match(await page.locator('#captureSummary').textContent(), new RegExp(`Inferred order from ${ORDERED.length} GPS fix\\(es\\) recorded .*Never visited: Stop E`));
    assert.equal(await page.evaluate(() => window.__xss), undefined);
    await page.click('#captureRejectBtn');
    await status(page).filter({ hasText: 'Inferred order discarded.' }).waitFor();
    assert.equal(await page.locator('#captureProposal').isHidden(), true);

    // A save that fails reports as the save does, never as an updated order.
    await page.click('#inferOrderBtn');
    await page.locator('#captureProposal:not([hidden])').waitFor();
    await page.route('**/rest/v1/rpc/map_replace_route_stops', (route) => route.fulfill({ status: 500, body: '{"message":"down"}' }));
    await page.click('#captureAcceptBtn');
    await status(page).filter({ hasText: 'Route save failed.' }).waitFor();
    await page.unroute('**/rest/v1/rpc/map_replace_route_stops');
    assert.deepEqual(await routeOrder(1), ['A', 'B', 'C', 'D', 'E'].map((k) => ids.wp[k]));

    // A stop added to the draft after the inference stays, after the proposed ones.
    await page.click('#inferOrderBtn');
    await page.locator('#captureProposal:not([hidden])').waitFor();
    const extra = await one(`INSERT INTO map_waypoints (team_id, customer_id, label, address, lat, lon)
      SELECT ${t}, id, 'Late', '9 Late Rd', 43.74, 7.43 FROM map_customers WHERE team_id = ${t} LIMIT 1 RETURNING id`);
    await page.evaluate((id) => import('/admin/state.js').then(({ state }) => {
      state.waypoints.push({ id, label: 'Late', address: '9 Late Rd', lat: 43.74, lon: 7.43 });
      state.routeDraftWaypointIds = [state.routeDraftWaypointIds[0], id, ...state.routeDraftWaypointIds.slice(1)];
    }), extra);
    await page.click('#captureAcceptBtn');
    await status(page).filter({ hasText: 'Route order updated from drive.' }).waitFor();
    const accepted = ['C', 'A', 'D', 'B', 'E'].map((k) => ids.wp[k]);
    assert.deepEqual(await routeOrder(1), [...accepted, extra]);
    assert.equal(await one(`SELECT count(*) FROM map_published_waypoints WHERE team_id = ${t} AND route_number = 1`), '7');

    // The copy: the backend's next number (9 was used once), inactive, the proposed order.
    await page.click('#inferOrderBtn');
    await page.locator('#captureProposal:not([hidden])').waitFor();
    await page.click('#captureAcceptCopyBtn');
    await status(page).filter({ hasText: 'Created "North – Captured Order" with the captured order.' }).waitFor();
    assert.equal(await one(`SELECT route_number || ' ' || is_active FROM map_routes WHERE team_id = ${t} AND name = 'North – Captured Order'`), '10 false');
    assert.deepEqual(await routeOrder(10), [...accepted, extra]);
    assert.deepEqual(await routeOrder(1), [...accepted, extra]);
    await page.locator('[data-route-card="10"].is-open').waitFor();

    // A copy stored while the reload fails says so instead of reporting success.
    await openRoute(page, 1);
    await page.click('#inferOrderBtn');
    await page.locator('#captureProposal:not([hidden])').waitFor();
    const routesRead = (url) => url.pathname.endsWith('/rest/v1/map_routes');
    await page.route(routesRead, (route) =>
      route.request().method() === 'GET' ? route.fulfill({ status: 500, body: '{"message":"down"}' }) : continueUnlessHandled(route));
    await page.click('#captureAcceptCopyBtn');
    await status(page).filter({ hasText: 'Created "North – Captured Order", but reloading failed' }).waitFor();
    await page.unroute(routesRead);
    assert.equal(await one(`SELECT count(*) FROM map_routes WHERE team_id = ${t} AND name = 'North – Captured Order'`), '2');
    assert.deepEqual(pageErrors, []);
    await context.close();
  });

  test('a late answer for one route is dropped when another route opened meanwhile', limit, async () => {
    const { page, context, pageErrors } = await console_();
    await openRoute(page, 1);
    await title(page).filter({ hasText: /^Capture/ }).waitFor();
    let release;
    const held = new Promise((r) => (release = r));
    let holding = null;
    const fixRead = (url) => url.pathname.endsWith('/map_truck_locations') && String(url.searchParams.get('select')).includes('speed_mps');
    await page.route(fixRead, async (route) => {
      holding?.();
      await held;
      await continueUnlessHandled(route);
    });
    const reached = new Promise((r) => (holding = r));
    await page.click('#inferOrderBtnTop');
    await reached;
    assert.equal(await page.locator('#inferOrderBtnTop').isDisabled(), true);
    await openRoute(page, 2);
    release();
    await page.locator('#inferOrderBtnTop:not([disabled])').waitFor();
    assert.equal(await page.locator('#captureProposal').count() === 0 || (await page.locator('#captureProposal').isHidden()), true);
    assert.notEqual(await status(page).textContent(), 'Review the inferred order below.');
    assert.equal(await page.evaluate(() => import('/admin/capture-proposal.js').then((m) => m.pendingCaptureInference())), null);
    await page.unroute(fixRead);
    assert.deepEqual(pageErrors, []);
    await context.close();
  });

  test('CAPTURE opens the driver app in capture mode as the simulator when no driver is assigned', limit, async () => {
    const { page, context, pageErrors } = await console_();
    await page.click('#tabRoutes');
    const [opened] = await Promise.all([context.waitForEvent('page'), page.locator('[data-route-card="2"] [data-card-action="capture"]').click()]);
    await opened.waitForURL(/capture=1/);
    const url = new URL(opened.url());
    const sim = await one(`SELECT u.id || ' ' || k.id FROM map_users u, map_trucks k WHERE u.team_id = ${t} AND k.team_id = ${t} AND u.is_simulator AND k.is_simulator`);
    assert.equal(url.pathname, '/apps/quorvanel/webapp/');
    assert.deepEqual([url.searchParams.get('route'), `${url.searchParams.get('driver')} ${url.searchParams.get('truck')}`, url.searchParams.get('capture'), url.searchParams.get('capsrc')], ['2', sim, '1', null]);
    assert.equal(await one(`SELECT count(*) FROM map_trip_log WHERE team_id = ${t}`), '0');
    assert.deepEqual(pageErrors, []);
    await context.close();
  });
});
