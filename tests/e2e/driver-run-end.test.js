// How a run starts and ends in the driver app, in Chromium against the real local
// backend: BACK on the route-complete popup, the page start's re-send of an ended run
// racing GO, and a double tap on GO.
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import { WAIT_MS, fileLimit, hookLimit, suiteLimit, testLimit } from '../support/limits.js';
import { driverWorld, openDriverContext, readState, seedPlainRoute, skipReason, startRun, waitFor, waitState } from './driver/support.js';

const skip = skipReason();

fileLimit(import.meta);

const ROUTE = 5;
const HOME = { lat: 43.7384, lon: 7.4246 };
const STOPS = [
  { lat: 43.7402, lon: 7.4268 },
  { lat: 43.7421, lon: 7.4291 },
];

const world = driverWorld();
let backend;
let browser;
let session;

before(async () => {
  if (skip) return;
  ({ backend, browser } = await world.start({ teams: [['harbour', 'tide table 7']] }));
  const [signed] = world.teams;
  session = signed.session;
  await seedPlainRoute(signed.client, ROUTE, [HOME, ...STOPS]);
}, hookLimit);

after(() => world.stop(), hookLimit);

// Each test drives its own truck, so the page's closing of other open runs of the same
// driver and truck never reaches another test's run.
async function openApp(truck) {
  const app = await openDriverContext(browser, { session, at: HOME, clock: false, cdp: false });
  app.goto = async () => {
    await app.page.goto(`${backend.url}/apps/quorvanel/webapp/index.html?route=${ROUTE}&driver=d1&truck=${truck}`);
    await waitState(app.page, (s) => s.waypoints.length === 3, undefined, 'the route loaded');
  };
  await app.goto();
  return app;
}

const sessionId = (page) => page.evaluate(() => window.__quorvanelSessionId);
const endReason = (id) => backend.sql(`select coalesce(end_reason, 'open') from map_route_sessions where id = '${id}'`);
const count = async (sql) => Number(await backend.sql(sql));

describe('run start and end', { ...suiteLimit, skip }, () => {
  test('BACK on the route-complete popup ends the run before the page leaves for the route list', testLimit, async () => {
    const app = await openApp('t-back');
    const { page, context } = app;
    // The route list is not what this is about: a plain page of the same origin stands in.
    await context.route((url) => url.pathname === '/index.html', (route) => route.fulfill({ contentType: 'text/html', body: '<p>routes</p>' }));
    await startRun(page);
    const id = await sessionId(page);
    await waitFor(async () => (await endReason(id)) === 'open', 'the session row');
    await page.evaluate(async () => (await import('/apps/quorvanel/webapp/hooks.js')).hooks.showRouteCompletePopup());
    await page.locator('.route-complete-back').click();
    await page.waitForURL((url) => url.pathname === '/index.html' && url.search === '?driver=d1&truck=t-back', { timeout: WAIT_MS });
    // Sent, or (on a slow send) queued on the device for the next drain; never lost.
    const queued = await page.evaluate(async (runId) => {
      const { getOutboxItems } = await import('/apps/quorvanel/webapp/offline-store.js');
      return (await getOutboxItems()).some((i) => i.table === 'map_route_sessions' && i.row.id === runId && i.row.end_reason === 'abandoned');
    }, id);
    assert.ok(queued || (await endReason(id)) === 'abandoned', `the run's end: ${await endReason(id)}, not queued`);
    await context.close();
  });

  test("GO during the page start's re-send of an ended run keeps the new run across a reload", testLimit, async () => {
    const app = await openApp('t-resend');
    const { page, context } = app;
    const ended = await page.evaluate(() => {
      const at = new Date().toISOString();
      const record = { id: crypto.randomUUID(), driver_id: 'd1', truck_id: 't-resend', route_number: 5, session_type: 'normal', started_at: at, ended_at: at, end_reason: 'completed' };
      localStorage.setItem('quorvanel_route_session', JSON.stringify(record));
      return record.id;
    });
    // The re-send of that run is held until the new run has started.
    let release;
    const released = new Promise((resolve) => (release = resolve));
    let held = false;
    await context.route('**/rest/v1/map_route_sessions*', async (route) => {
      const request = route.request();
      if (request.method() === 'POST' && JSON.parse(request.postData() ?? '[]')[0]?.id === ended) {
        held = true;
        await released;
      }
      // The page may have given up on a held send meanwhile.
      await route.continue().catch(() => {});
    });
    await app.goto();
    await waitFor(() => held, 'the ended run sent again');
    await startRun(page);
    const id = await sessionId(page);
    await waitFor(async () => (await endReason(id)) === 'open', "the new run's row");
    release();
    await waitFor(async () => (await endReason(ended)) === 'completed', "the ended run's row landed");
    // What the page start does once that answer is in, it has done by the next task.
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
    await app.goto();
    await startRun(page);
    assert.equal(await sessionId(page), id, 'one run, one session id');
    await context.close();
  });

  test('a double tap on GO starts the run once, with one start fix', testLimit, async () => {
    const app = await openApp('t-go');
    const { page, context } = app;
    await waitState(page, (s) => Boolean(s.userLatLng), undefined, 'a position');
    const go = page.locator('#route-go-btn');
    await go.waitFor({ timeout: WAIT_MS });
    // The route's sync is not what this is about: the gate shows GO.
    await page.evaluate(async () => {
      const { state } = await import('/apps/quorvanel/webapp/state.js');
      state.lastSyncStatus = { allReady: true, missing: [] };
      (await import('/apps/quorvanel/webapp/offline-status.js'))._refreshGoButtonGate();
    });
    assert.equal(await go.textContent(), 'GO →');
    await go.dblclick();
    assert.equal(await readState(page, (s) => s.routeStarted), true);
    const id = await sessionId(page);
    const recorded = () => page.evaluate(() => JSON.parse(localStorage.getItem('quorvanel_route_session')).gps_fix_count);
    await waitFor(
      async () => (await count(`select count(*) from map_truck_locations where session_id = '${id}'`)) === (await recorded()),
      'the start fixes on the backend',
    );
    assert.equal(await recorded(), 1, 'one start fix');
    assert.equal(await count(`select count(*) from map_route_sessions where truck_id = 't-go'`), 1, 'one run');
    await context.close();
  });
});
