// The driver app's capture-order mode in Chromium against the real local backend: a
// drive along real Monaco roads (made by our routing engine) is fed to the page as
// geolocation, through the gate, the recording line, FINISH CAPTURE and the upload
// status, offline and online, across reloads, back to the console or the launcher.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { fileLimit, hookLimit, suiteLimit, testLimit } from '../support/limits.js';
import { generateDrive, openArea, placeStops } from './drives/real-drive.js';
import { driverWorld, fix, must, openDriverContext, skipReason, waitFor } from './driver/support.js';
import { inferRouteOrder } from '../../desktop-dist/shared/infer-route-order.js';
import { pageCall } from './browser/harness.js';

const skip = skipReason({ routing: true });

fileLimit(import.meta);

const ROUTE = 7;
const ROUTE_NAME = 'Harbour <b>loop</b>';
const DRIVER = 'driver-capture';
const TRUCK = 'truck-capture';
// Fed one every four drive-seconds: 32 m apart, so the capture's sampling keeps each
// and every stop (at most 20 m off the road) still has a fix within 26 m.
const FEED_EVERY = 4;

const world = driverWorld();
let backend;
let browser;
let area;
let team;
let drive;
let stops;

before(async () => {
  if (skip) return;
  area = await openArea('monaco', { routeNumber: ROUTE });
  const generated = await generateDrive(area, { seed: 5, viaCount: 3 });
  // At most 110 fixes fed: the page takes each before the next.
  const driven = generated.fixes.slice(0, 110 * FEED_EVERY);
  drive = driven.filter((_, i) => i % FEED_EVERY === 0);
  stops = placeStops(driven, { count: 4, seed: 5 });
  ({ backend, browser } = await world.start({ graph: area.graph, teams: [['harbour', 'tide table 7']] }));
  const [signed] = world.teams;
  team = signed.session;
  const home = driven[0];
  const rows = [{ ...home, id: 'home' }, ...stops].map((p, i) => ({
    route_number: ROUTE, lat: p.lat, lon: p.lon, sort_order: i, is_home: i === 0, address: `Stop ${i}`,
  }));
  await must(signed.client.from('map_published_waypoints').insert(rows), 'published stops');
  await must(signed.client.from('map_routes').insert({ route_number: ROUTE, name: ROUTE_NAME, notes: 'Gate code 4411' }), 'route row');
}, hookLimit);

after(async () => {
  await world.stop();
  await area?.close();
}, hookLimit);

const readState = (page, fn, arg) =>
  page.evaluate(pageCall(`({ state }, store, a) => (${fn})(state, store, a)`,
    ['/apps/quorvanel/webapp/state.js', '/apps/quorvanel/webapp/offline-store.js'], arg));

const sql = (text) => backend.sql(text);
const count = async (text) => Number(await sql(text));
const text = (page, selector) => page.locator(selector).textContent();

async function openCapture({ capsrc = null } = {}) {
  const opened = await openDriverContext(browser, { session: team, at: drive[0] });
  const app = { ...opened, url: `${backend.url}/apps/quorvanel/webapp/index.html?route=${ROUTE}&driver=${DRIVER}&truck=${TRUCK}&capture=1${capsrc ? `&capsrc=${capsrc}` : ''}` };
  await load(app);
  return app;
}

// Loads (or reloads) the page and waits for the capture gate over the loaded route.
async function load(app, reload = false) {
  if (reload) await app.page.reload();
  else await app.page.goto(app.url);
  await waitFor(() => readState(app.page, (s, store, n) => s.waypoints.length === n, stops.length + 1), 'the route loaded');
  await app.page.clock.fastForward(400);
  await app.page.locator('#arrival-popup[data-purpose="capture-order"]').waitFor();
}

// Feeds fixes `from`..`to` of the drive, each taken by the page before the next.
async function feed(app, from, to) {
  for (let i = from; i < to; i += 1) await fix(app, drive[i], { speed: 8, forward: FEED_EVERY * 1000, what: `fix ${i}` });
}

// A click on the map as maplibre reports it (the page clock holds the frames that a
// pointer click would wait for).
const mapClick = (page) => readState(page, (s) => s.map.fire('click', { originalEvent: new MouseEvent('click'), lngLat: s.map.getCenter(), point: { x: 30, y: 30 } }) && true);
// One more fix at the drive's end, a hair away from the last so the page takes it.
function stand(app, k) {
  const last = drive[drive.length - 1];
  return fix(app, { lat: last.lat + k * 1e-7, lon: last.lon }, { what: 'a fix at the end' });
}

const recordingLine = (app) => text(app.page, '#directions-nextstop');
const logged = (app, id) => readState(app.page, (s, store, sid) => store.gpsLogCount(sid), id);
const sessionId = (app) => app.page.evaluate(() => window.__quorvanelSessionId);

async function start(app) {
  await app.page.locator('#capture-start-btn').click();
  await app.page.locator('#capture-done-btn').waitFor();
  return waitFor(() => sessionId(app), 'the capture session');
}

async function finish(app) {
  await app.page.locator('#capture-done-btn').click();
  await app.page.locator('#arrival-popup[data-purpose="capture-order"] >> text=Capture complete').waitFor();
}

// The drain poll and the outbox heartbeat run on the page clock.
async function waitHeadline(app, expected) {
  let line = null;
  return waitFor(async () => {
    await app.page.clock.fastForward(4100);
    line = await text(app.page, '#capture-status');
    return expected instanceof RegExp ? expected.test(line) && line : line === expected && line;
  }, () => `the headline "${expected}", not "${line}"`);
}

const runRow = (id) => sql(`select session_type || '|' || coalesce(end_reason, 'open') || '|' || gps_fix_count from map_route_sessions where id = '${id}'`);
const serverFixes = (id) => count(`select count(*) from map_truck_locations where session_id = '${id}'`);

describe('capture-order mode', { ...suiteLimit, skip }, () => {
  // Feeding the drive fix by fix takes most of a minute on a busy machine.
  test('a capture along the drive: gate, recording, run row, headline, no pickup, return to the console', { timeout: 240_000 }, async () => {
    const app = await openCapture();
    const { page } = app;
    const gate = page.locator('#arrival-popup[data-purpose="capture-order"]');
    assert.equal(await gate.locator('.gate-heading b').textContent(), ROUTE_NAME, 'the route name as text');
    assert.match(await gate.textContent(), /Drive your usual route — stop order is not prescribed\./);
    assert.match(await gate.textContent(), /Gate code 4411/);
    assert.equal(await page.locator('#capture-badge').textContent(), 'capture order');
    assert.equal(await page.locator('#capture-admin-link').textContent(), '← Admin');
    assert.match(await page.locator('#capture-admin-link').getAttribute('href'), new RegExp(`admin/\\?route=${ROUTE}$`));
    assert.equal(await page.locator('#app-title').getAttribute('href'), null);
    assert.ok(await page.locator('#capture-done-btn').isHidden());

    // Before START a click on the map brings the ready form back.
    await page.evaluate(() => document.getElementById('arrival-popup').remove());
    await mapClick(page);
    await page.locator('#capture-start-btn').waitFor();

    const id = await start(app);
    await waitFor(async () => (await page.locator('#arrival-popup').count()) === 0, 'the gate gone');
    assert.equal(await text(page, '#directions-text'), 'Capture Order');
    await feed(app, 0, drive.length);
    // A click on the map while recording does not bring the gate back.
    await mapClick(page);
    assert.equal(await page.locator('#arrival-popup').count(), 0, 'no popup of any kind while recording');
    const n = await logged(app, id);
    assert.ok(n >= drive.length, `${n} fixes logged for ${drive.length} fed`);
    // A send that failed meanwhile waits for the next drain; the line follows the fixes,
    // so the truck stands at the end and its fixes keep coming.
    let standing = 0;
    await waitFor(async () => {
      await page.clock.fastForward(5000);
      await stand(app, (standing += 1));
      return (await recordingLine(app)) === `Recording · ${await logged(app, id)} fixes · ${await logged(app, id)} synced · 0 pending`;
    }, async () => `the recording line with everything synced, not "${await recordingLine(app)}"`);
    assert.equal(await text(page, '#nav-stop'), 'Recording');

    await finish(app);
    assert.ok(await page.locator('#capture-done-btn').isHidden());
    const total = await logged(app, id);
    await waitHeadline(app, `${total} GPS fixes uploaded — ready to infer order in admin.`);
    assert.equal(await runRow(id), `order_capture|completed|${total}`);
    assert.equal(await serverFixes(id), total);
    const stored = await page.evaluate(() => JSON.parse(sessionStorage.getItem('quorvanel_capture_return')));
    assert.deepEqual({ ...stored, completedAt: typeof stored.completedAt }, { sessionId: id, routeNumber: ROUTE, expectedFixes: total, completedAt: 'number' });
    assert.equal(await count(`select count(*) from map_waypoint_pickup_events`), 0);
    assert.equal(await count(`select count(*) from map_trip_log`), 0);

    // What the console will infer from the server's rows is the order along the drive.
    const rows = JSON.parse(await sql(`select coalesce(json_agg(json_build_object('lat', lat, 'lon', lon, 'recorded_at', recorded_at) order by recorded_at), '[]') from map_truck_locations where session_id = '${id}'`));
    assert.deepEqual(inferRouteOrder({ fixes: rows, waypoints: stops }).orderedWaypointIds, stops.map((s) => s.id));

    await page.locator('#capture-back-btn').click();
    await page.waitForURL((url) => url.pathname.endsWith('/admin/') && url.searchParams.get('captureReturn') === '1');
    const url = new URL(page.url());
    assert.equal(url.searchParams.get('captureSession'), id);
    assert.equal(url.searchParams.get('route'), String(ROUTE));
    await app.context.close();
  });

  test('offline from START: nothing leaves until online, then the server holds every fix', testLimit, async () => {
    const app = await openCapture();
    const { page } = app;
    await app.context.setOffline(true);
    const id = await start(app);
    await feed(app, 0, 12);
    const n = await logged(app, id);
    const offlineLine = `Recording · ${n} fixes · 0 synced · ${n + 1} pending`;
    await waitFor(async () => (await recordingLine(app)) === offlineLine, async () => `"${offlineLine}", not "${await recordingLine(app)}"`);
    await finish(app);
    const total = await logged(app, id);
    await waitHeadline(app, `Uploading capture… 0/${total} off this device · 0/${total} on server`);
    await page.locator('#capture-upload-btn').click();
    await page.locator('.offline-warning', { hasText: 'No network — connect to Wi‑Fi or cellular, then try Upload now again.' }).waitFor();
    await waitFor(async () => (await text(page, '#capture-upload-btn')) === 'Upload now', 'the button back');
    assert.equal(await serverFixes(id), 0);

    await app.context.setOffline(false);
    await page.locator('#capture-upload-btn').click();
    await waitHeadline(app, `${total} GPS fixes uploaded — ready to infer order in admin.`);
    assert.equal(await runRow(id), `order_capture|completed|${total}`);
    assert.equal(await serverFixes(id), total);
    await app.context.close();
  });

  test('the last fix still on its way when the outbox is already empty: the headline waits for it, then reads complete', testLimit, async () => {
    const app = await openCapture();
    const { page } = app;
    const id = await start(app);
    await feed(app, 0, 3);
    const n = await logged(app, id);
    const synced = `Recording · ${n} fixes · ${n} synced · 0 pending`;
    // A fix whose direct send lost its turn under load waits in the outbox for the page's
    // next timed drain: the page's clock moves on so that drain comes.
    await waitFor(async () => {
      if ((await recordingLine(app)) === synced) return true;
      await page.clock.fastForward(5000);
      return false;
    }, async () => `"${synced}", not "${await recordingLine(app)}"`);
    // From here every location write waits (and may be ended by the page's own limit and
    // queued) until the headline has shown the server short of the total.
    let release;
    const held = new Promise((resolve) => {
      release = resolve;
    });
    await app.context.route('**/rest/v1/map_truck_locations*', async (route) => {
      if (route.request().method() === 'POST') await held;
      await route.continue().catch(() => {});
    });
    await finish(app);
    const total = await logged(app, id);
    // Short of the total by the fixes still held: the last, and any the page's own time
    // limit ended and queued, which wait in the outbox until they are sent.
    const short = Array.from({ length: total }, (_, k) => k).join('|');
    await waitHeadline(app, new RegExp(`[ (](${short})/${total}( on server|\\)…)$`));
    release();
    await waitHeadline(app, `${total} GPS fixes uploaded — ready to infer order in admin.`);
    assert.equal(await serverFixes(id), total);
    await app.context.close();
  });

  test('a reload while recording resumes the same run; after FINISH it shows the capture; back to the launcher', testLimit, async () => {
    const app = await openCapture({ capsrc: 'driver' });
    const { page } = app;
    assert.equal(await page.locator('#capture-admin-link').textContent(), '← Routes');
    const id = await start(app);
    await feed(app, 0, 6);
    const first = await logged(app, id);
    await load(app, true);
    // Recording did not survive: the ready form, then START continues the run.
    assert.equal(await page.locator('#capture-start-btn').count(), 1);
    assert.equal(await start(app), id);
    await feed(app, 6, 12);
    await finish(app);
    const total = await logged(app, id);
    assert.ok(total > first + 5, `${total} after ${first}`);
    const headline = `${total} GPS fixes uploaded — ready to infer order in admin.`;
    await waitHeadline(app, headline);
    assert.equal(await runRow(id), `order_capture|completed|${total}`);

    await load(app, true);
    await page.locator('text=Capture complete').waitFor();
    await waitHeadline(app, headline);
    await page.locator('#capture-back-btn').click();
    await page.waitForURL((url) => url.pathname.endsWith('/index.html') && !url.pathname.includes('/apps/'));
    const url = new URL(page.url());
    assert.deepEqual([url.searchParams.get('driver'), url.searchParams.get('truck')], [DRIVER, TRUCK]);
    await app.context.close();
  });
});
