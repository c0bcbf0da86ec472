// One account of a run, in Chromium against the real local backend with seeded routes:
// a fix whose send was on its way when the page reloaded, pages of one browser on one
// run (every position to each, stops answered in different pages), and a run left open
// on another device that GO closes. The run's row must agree with its rows each time.
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import { TEST_MS, fileLimit, hookLimit } from '../support/limits.js';
import { MONACO_HOME, MONACO_STOPS } from '../../tools/outside-services/routing-service.js';
import { offsetPoint as offset } from './drives/real-drive.js';
import { DRIVER_APP, driverWorld, fix, must, openDriverContext, pickupRows, readState, seedStops, skipReason, startRun, waitFor, waitState } from './driver/support.js';
import { addUsers, enterAs, openConsole, showReports } from './admin/support.js';
import { OUTBOX_HEARTBEAT_MS } from '../../desktop-dist/apps/quorvanel/webapp/outbox.js';

const skip = skipReason({ routing: true, page: DRIVER_APP });

fileLimit(import.meta, 15 * 60 * 1000); // pages of one run driven side by side, each a minute or so when busy

const world = driverWorld();
let backend;
let browser;
let graph;
let team;
let nextRoute = 70;

before(async () => {
  if (skip) return;
  ({ backend, browser, graph } = await world.start({ monacoGraph: 1, teams: [['quay', 'tide table 9']], pages: true }));
  [team] = world.teams;
}, hookLimit);

after(() => world.stop(), hookLimit);

const sql = (text) => backend.sql(text);
const count = async (text) => Number(await sql(text));
const fixRows = (id) => count(`select count(*) from map_truck_locations where session_id = '${id}'`);

// A route of its own for each test, with two cans of 96 gallons at each stop.
async function seed() {
  const routeNumber = nextRoute++;
  await seedStops(team.client, graph, routeNumber, MONACO_STOPS);
  await must(
    team.client.from('map_published_waypoints').update({ cart_count: 2, gallons_per_cart: 96 }).eq('route_number', routeNumber).eq('is_home', false),
    'cans on the stops',
  );
  return routeNumber;
}

// The driver app on `page` of `context` for `routeNumber`, with `cdp` for its positions.
async function driverPage({ page, context, cdp }, routeNumber, truck) {
  const app = { page, context, cdp, routeNumber };
  app.goto = async () => {
    await page.goto(`${backend.url}/apps/quorvanel/webapp/index.html?route=${routeNumber}&driver=d3&truck=${truck}`);
    await waitState(page, (s) => s.waypoints.length === 4, undefined, 'the route loaded');
  };
  await app.goto();
  return app;
}

async function openDevice(routeNumber, truck, { init = [] } = {}) {
  const opened = await openDriverContext(browser, { session: team.session, at: MONACO_HOME, init });
  return driverPage(opened, routeNumber, truck);
}

async function anotherPage(app, truck) {
  const page = await app.context.newPage();
  return driverPage({ page, context: app.context, cdp: await app.context.newCDPSession(page) }, app.routeNumber, truck);
}

// GO where the truck stands at home (a resume when the device holds the run).
async function go(app) {
  await app.page.clock.fastForward(1100);
  await fix(app, MONACO_HOME);
  await startRun(app.page);
  await waitState(app.page, (s) => s.routeStarted, undefined, 'the run started');
  return app.page.evaluate(() => window.__quorvanelSessionId);
}

// One position to every page of the device (its clock is the context's: moved once).
async function fixAll(apps, { lat, lon }) {
  const before = await Promise.all(apps.map((app) => readState(app.page, (s) => s.lastGpsTime)));
  for (const app of apps) await app.cdp.send('Emulation.setGeolocationOverride', { latitude: lat, longitude: lon, accuracy: 5, speed: 0 });
  await Promise.all(apps.map((app, i) => waitState(app.page, (s, b) => s.lastGpsTime !== b, before[i], `page ${i + 1} took the fix at ${lat},${lon}`)));
  await apps[0].page.clock.fastForward(1100);
}

const openPopupStop = (page) => page.evaluate(() => document.getElementById('arrival-popup')?.dataset.waypointId ?? null);
const queued = (page) => page.evaluate(async () => (await import('/apps/quorvanel/webapp/offline-store.js')).outboxCount());
const storedRecord = (page) => page.evaluate(() => JSON.parse(localStorage.getItem('quorvanel_route_session') ?? 'null'));

// Moves the device's clock a heartbeat at a time until its outbox is empty.
const drain = (page) =>
  waitFor(async () => {
    await page.clock.fastForward(OUTBOX_HEARTBEAT_MS);
    return (await queued(page)) === 0;
  }, 'the outbox drained');

// Answers the popup of stop `index` (open in `app`) with `cans` extra cans; answers the
// stop's identity.
async function answer(app, index, cans) {
  await waitFor(async () => (await openPopupStop(app.page)) !== null, `the popup of stop ${index + 1}`);
  const stop = await openPopupStop(app.page);
  await app.page.locator('.arrival-tile', { hasText: new RegExp(`^${cans}$`) }).click();
  await app.page.locator('#arrival-advance-btn').click();
  return stop;
}

const runRow = (id) => sql(`select coalesce(end_reason, 'open') || ' ' || stops_serviced || ' ' || total_extra_gallons || ' ' || gps_fix_count from map_route_sessions where id = '${id}'`);

describe('one account of a run', { skip, timeout: 14 * 60 * 1000 }, () => {
  test("a reload while a fix's send is on its way: after GO and the drains the fix is on the backend, and the run counts its fix rows", { timeout: TEST_MS }, async () => {
    const routeNumber = await seed();
    const app = await openDevice(routeNumber, 't-held');
    const { page, context } = app;
    const id = await go(app);
    await waitFor(async () => (await fixRows(id)) === (await storedRecord(page)).gps_fix_count, 'the start fix on the backend');
    // The next fix's send never answers; the page reloads while it is on its way.
    let heldFix = null;
    await context.route('**/rest/v1/map_truck_locations*', async (route) => {
      if (heldFix === null && route.request().method() === 'POST') {
        heldFix = JSON.parse(route.request().postData() ?? '[]')[0]?.id ?? 'none';
        return; // never answered
      }
      await route.continue().catch(() => {});
    });
    await fix(app, offset(MONACO_HOME, 60, 0));
    await waitFor(() => heldFix !== null, 'the fix on its way');
    const recorded = (await storedRecord(page)).gps_fix_count;
    await app.goto();
    assert.equal(await go(app), id, 'GO resumes the run');
    await drain(page);
    assert.equal(await count(`select count(*) from map_truck_locations where id = '${heldFix}'`), 1, 'the held fix on the backend');
    const record = await storedRecord(page);
    assert.ok(record.gps_fix_count > recorded, 'GO recorded a fix of its own');
    assert.equal(await fixRows(id), record.gps_fix_count, "the run's count is its fix rows");
    await context.close();
  });

  // Stop i is answered in page i % pages with i + 1 extra cans; the others only watch.
  for (const pages of [2, 3]) {
    test(`${pages} pages on one run, each given every position, stops answered in different pages, Done in one: one account of the run`, { timeout: pages * TEST_MS }, async () => {
      const routeNumber = await seed();
      const truck = `t-pages-${pages}`;
      const apps = [await openDevice(routeNumber, truck)];
      const id = await go(apps[0]);
      while (apps.length < pages) {
        const next = await anotherPage(apps[0], truck);
        assert.equal(await go(next), id, `page ${apps.length + 1} resumed the run`);
        apps.push(next);
      }
      const servedIn = (i) => apps[i % pages];
      for (let i = 0; i < MONACO_STOPS.length; i++) {
        await fixAll(apps, MONACO_STOPS[i]);
        const stop = await answer(servedIn(i), i, i + 1);
        await waitFor(async () => (await pickupRows(team.client, routeNumber)).length === i + 1, `the row of stop ${i + 1}`);
        for (const [k, app] of apps.entries()) {
          await waitState(app.page, (s, done) => s.servicedStopIds.has(done), stop, `stop ${i + 1} served in page ${k + 1}`);
          await waitFor(async () => (await openPopupStop(app.page)) !== stop, `no popup of stop ${i + 1} left in page ${k + 1}`);
        }
      }
      for (const [k, app] of apps.entries()) await waitState(app.page, (s) => s.currentStopIndex === 3, undefined, `home the target in page ${k + 1}`);
      await fixAll(apps, offset(MONACO_HOME, 30, 0));
      await fixAll(apps, MONACO_HOME);
      const last = servedIn(MONACO_STOPS.length - 1);
      await last.page.locator('.route-complete-done').waitFor({ timeout: 20000 });
      await drain(last.page);
      await last.page.locator('.route-complete-done').click();
      await waitFor(async () => (await runRow(id)).startsWith('completed'), 'the run completed');
      await drain(last.page);
      const rows = await pickupRows(team.client, routeNumber);
      const gallons = rows.reduce((sum, row) => sum + row.extra_gallons, 0);
      assert.equal(gallons, 96 * (1 + 2 + 3), 'each stop with the cans of its one answer');
      assert.equal(await runRow(id), `completed ${MONACO_STOPS.length} ${gallons} ${await fixRows(id)}`, "the run's row: its stops, the gallons of its rows, its fix rows");
      await apps[0].context.close();
    });
  }

  test('a run left open on another device with stops served: GO there closes it as abandoned with its pickups, and Reports says so', { timeout: 2 * TEST_MS }, async () => {
    const routeNumber = await seed();
    const first = await openDevice(routeNumber, 't-left');
    const id = await go(first);
    for (const [i, cans] of [[0, 1], [1, 2]]) {
      await fixAll([first], MONACO_STOPS[i]);
      await answer(first, i, cans);
      await waitFor(async () => (await pickupRows(team.client, routeNumber)).length === i + 1, `the row of stop ${i + 1}`);
    }
    await drain(first.page);
    await first.context.close();
    const second = await openDevice(routeNumber, 't-left');
    const next = await go(second);
    assert.notEqual(next, id, 'a new run');
    await waitFor(async () => (await runRow(id)).startsWith('abandoned'), 'the run left open closed');
    assert.equal(await runRow(id), `abandoned 2 ${96 * 3} ${await fixRows(id)}`, "the abandoned run's row counts its rows");
    await second.context.close();

    const console = { id: team.team.id, name: team.team.name, login: team.team.login_name, token: team.token };
    await addUsers(backend, { ...console, client: team.client }, [{ name: 'Ada', role: 'administrator', is_admin: true }]);
    const { page, context } = await openConsole(browser, world.pages.url, console);
    await enterAs(page, 'Ada');
    await showReports(page);
    const line = page.locator(`#reportList tr[data-run-id="${id}"]`);
    await line.waitFor({ timeout: 20000 });
    assert.match(await line.textContent(), /\b2 \/ 3\b/, `the Reports line: ${await line.textContent()}`);
    await context.close();
  });
});
