// Arrival, the pickup row and the stop advance in Chromium, against the real local
// backend with seeded routes (home, three stops, the loop made by our own engine).
// Positions come from Chromium's geolocation override; the page clock is faked so the
// one-fix-per-second filter passes without waiting.
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import { TEST_MS, fileLimit, hookLimit, testLimit } from '../support/limits.js';
import { MONACO_HOME, MONACO_STOPS } from '../../tools/outside-services/routing-service.js';
import { offsetPoint as offset } from './drives/real-drive.js';
import {
  DRIVER_APP, driverWorld, fix, must, openDriverContext, pickupRows, popupStopId, readState, seedStops, skipReason, startRun, waitFor, waitState,
} from './driver/support.js';
import { accessibleName } from './browser/harness.js';
import { getDistanceMeters } from '../../desktop-dist/apps/quorvanel/webapp/route-geometry.js';
import { OUTBOX_HEARTBEAT_MS } from '../../desktop-dist/apps/quorvanel/webapp/outbox.js';

const skip = skipReason({ routing: true, page: DRIVER_APP });

fileLimit(import.meta, 15 * 60 * 1000); // several page drives against one backend, each a minute or so when busy

const world = driverWorld();
let backend;
let browser;
let graph;
let session;
let client;
let nextRoute = 40;

before(async () => {
  if (skip) return;
  ({ backend, browser, graph } = await world.start({ monacoGraph: 1, teams: [['harbour', 'tide table 7']] }));
  ({ session, client } = world.teams[0]);
}, hookLimit);

after(() => world.stop(), hookLimit);

// A route of its own for each test, so rows and progress never mix.
async function seed(stops = MONACO_STOPS) {
  const routeNumber = nextRoute++;
  await seedStops(client, graph, routeNumber, stops);
  // Cans and gallons per can on the stops (the seed publishes addresses and places).
  await must(
    client.from('map_published_waypoints').update({ cart_count: 2, gallons_per_cart: 96 }).eq('route_number', routeNumber).eq('is_home', false),
    'cans on the stops',
  );
  return routeNumber;
}

const rows = (routeNumber) => pickupRows(client, routeNumber);

// The driver app on `page` (of `context`, with the position overrides of `cdp`).
async function driverPage({ page, context, cdp }, routeNumber) {
  const app = { page, context, cdp, routeNumber };
  app.goto = async () => {
    await page.goto(`${backend.url}/apps/quorvanel/webapp/index.html?route=${routeNumber}&driver=d7&truck=t9`);
    await waitState(page, (s) => s.waypoints.length === 4);
  };
  await app.goto();
  return app;
}

async function openDriverApp(routeNumber, { init } = {}) {
  const opened = await openDriverContext(browser, { session, at: MONACO_HOME, init: init ? [init] : [] });
  return { ...opened, ...(await driverPage(opened, routeNumber)) };
}

// A second page of the same browser (`app`'s context) on the same route.
async function secondPage(app) {
  const page = await app.context.newPage();
  return driverPage({ page, context: app.context, cdp: await app.context.newCDPSession(page) }, app.routeNumber);
}

async function start(app) {
  // The browser's own starting position may have been taken just now: the first fix a
  // test gives then falls within the one-per-second filter and is never repeated.
  await app.page.clock.fastForward(1100);
  await fix(app, MONACO_HOME);
  await startRun(app.page);
  await waitState(app.page, (s) => s.routeStarted);
}

const popup = (page) => page.locator('#arrival-popup');
const radiusOf = (page, index) =>
  page.evaluate(async (i) => {
    const { state } = await import('/apps/quorvanel/webapp/state.js');
    const wp = state.waypoints.filter((w) => !w.isHome)[i];
    return { radius: state.arrivalContextByWaypointId.get(wp.id).baseRadius * state.arrivalRadiusBias, id: wp.id };
  }, index);

// A point `metres` north of stop `index`.
const near = (stops, index, metres) => offset(stops[index], metres, 0);

// The first pickup send reaches the backend, which stores the row, but its answer never
// comes back. The sends after it wait for `release()`: the page drains its outbox by
// itself (a few seconds after load, then on a heartbeat), and such a pass before the
// test has looked at the outbox would empty it first. Reads pass (GO reads the pickups
// of the truck's other open runs, which it closes).
async function holdFirstPickupAnswer(context) {
  let sends = 0;
  let release;
  const released = new Promise((resolve) => (release = resolve));
  await context.route('**/rest/v1/map_waypoint_pickup_events*', async (route) => {
    if (route.request().method() !== 'POST') return route.continue().catch(() => {});
    if (sends++ === 0) {
      await route.fetch();
      return; // never answered
    }
    await released;
    // A held send the page has given up on meanwhile is gone; the next pass sends again.
    await route.continue().catch(() => {});
  });
  return { release, sends: () => sends };
}

// Around the device's store: once the page sets `__holdPickupStore`, the next pickup
// put into the outbox is stored, but the page never hears that its write completed,
// as when the page dies between the two.
function holdPickupStore() {
  const add = IDBObjectStore.prototype.add;
  const held = new WeakSet();
  IDBObjectStore.prototype.add = function (value, ...rest) {
    if (window.__holdPickupStore && value?.table === 'map_waypoint_pickup_events') {
      window.__holdPickupStore = false;
      held.add(this.transaction);
    }
    return add.call(this, value, ...rest);
  };
  const complete = Object.getOwnPropertyDescriptor(IDBTransaction.prototype, 'oncomplete');
  Object.defineProperty(IDBTransaction.prototype, 'oncomplete', {
    ...complete,
    set(handler) {
      complete.set.call(this, held.has(this) ? null : handler);
    },
  });
}

const queuedPickups = (page) =>
  page.evaluate(async () => (await import('/apps/quorvanel/webapp/offline-store.js')).getOutboxItems().then((items) => items.filter((i) => i.table === 'map_waypoint_pickup_events').length));

// Moves the page's clock a heartbeat at a time until its outbox holds no pickup.
const drainByHeartbeat = (page) =>
  waitFor(async () => {
    await page.clock.fastForward(OUTBOX_HEARTBEAT_MS);
    return (await queuedPickups(page)) === 0;
  }, 'the outbox drained');

const openPopupStop = (page) => page.evaluate(() => document.getElementById('arrival-popup')?.dataset.waypointId ?? null);

// After a reload: GO where the truck stands, beside `stop`, must resume run `id`; the
// truck passes the stop again (a popup offered for it is confirmed once more) and goes
// on to the next one; once the outbox has drained, answers the stop's rows.
async function passAgainAfterGo(app, stop, id) {
  const { page, routeNumber } = app;
  await page.clock.fastForward(1100);
  await fix(app, offset(MONACO_STOPS[0], 2, 0));
  await startRun(page);
  await waitState(page, (s) => s.routeStarted);
  assert.equal(await page.evaluate(() => window.__quorvanelSessionId), id, 'the same run');
  await fix(app, MONACO_STOPS[0]);
  if ((await openPopupStop(page)) === stop) await page.locator('.arrival-tile', { hasText: 'Skip' }).click();
  await fix(app, MONACO_STOPS[1]);
  const next = String((await radiusOf(page, 1)).id);
  await waitFor(async () => (await openPopupStop(page)) === next, 'the next stop\'s popup');
  await drainByHeartbeat(page);
  return (await rows(routeNumber)).filter((r) => r.published_waypoint_id === stop).length;
}

describe('arrival and pickup', { skip, timeout: 14 * 60 * 1000 }, () => {
  test('popup only inside the radius; one row per confirm; the nearest open stop is next; Skip and Nothing out in one tap; home and Done', testLimit, async () => {
    const routeNumber = await seed();
    const app = await openDriverApp(routeNumber);
    const { page } = app;
    await start(app);
    const { radius, id: firstId } = await radiusOf(page, 0);
    await fix(app, near(MONACO_STOPS, 0, radius + 3));
    assert.equal(await popup(page).count(), 0, 'just outside the radius');
    await fix(app, near(MONACO_STOPS, 0, radius - 3));
    await popup(page).waitFor();
    assert.equal(await popupStopId(page), String(firstId));
    assert.match(await page.locator('.arrival-title').textContent(), /^Arrived at 12 Avenue Albert II/);
    assert.equal(await page.locator('.arrival-service').textContent(), 'Garbage: 2 cans (192 gal)');

    // Locked until an extras choice; then "2" and Next give one row.
    // A tap on the locked button (marked disabled for assistive technology only).
    await page.locator('#arrival-advance-btn').dispatchEvent('click');
    await page.locator('.arrival-grid.is-pulsing').waitFor();
    assert.equal(await popup(page).count(), 1, 'a locked button does not advance');
    await page.locator('.arrival-tile', { hasText: /^2$/ }).click();
    await page.locator('#arrival-extra-note').fill('  wet  ');
    // The truck stands at the third stop when it confirms: that is the next target.
    await fix(app, MONACO_STOPS[2]);
    await page.locator('#arrival-advance-btn').click();
    await waitFor(async () => (await rows(routeNumber)).length === 1, 'the first row');
    const [row] = await rows(routeNumber);
    assert.deepEqual(
      [row.published_waypoint_id, row.driver_id, row.truck_id, row.pickup_outcome, row.extra_cans, row.extra_gallons, row.note],
      [String(firstId), 'd7', 't9', 'collected', 2, 192, 'wet'],
    );
    assert.match(row.id, /^[0-9a-f-]{36}$/);
    // The advance checks at once: the truck already stands at the third stop.
    await waitFor(async () => (await popupStopId(page)) === String((await radiusOf(page, 2)).id), 'the third stop opens');
    assert.equal(await readState(page, (s) => s.currentStopIndex), 2, 'nearest, not configured order');

    await page.locator('.arrival-tile', { hasText: 'Skip' }).click();
    await waitFor(async () => (await rows(routeNumber)).length === 2, 'Skip writes in one tap');
    // The row is written before the advance: the third stop's popup goes first.
    await waitState(page, (s) => s._activeArrival === null && s.servicedStopIds.size === 2, undefined, 'the advance past the third stop');
    await fix(app, MONACO_STOPS[1]);
    await popup(page).waitFor();
    await page.locator('.arrival-tile', { hasText: /^3$/ }).click();
    await page.locator('[data-outcome="nothing_out"]').click();
    await waitFor(async () => (await rows(routeNumber)).length === 3, 'Nothing out writes in one tap');
    const all = await rows(routeNumber);
    assert.deepEqual(all.slice(1).map((r) => [r.pickup_outcome, r.extra_cans, r.extra_gallons]), [['collected', 0, 0], ['nothing_out', 0, 0]]);

    // All serviced: home is the target (once the advance after the row has run);
    // arriving there offers the completion.
    await waitState(page, (s) => s._activeArrival === null && s.currentStopIndex === 3, undefined, 'home the target');
    await page.evaluate(async () => {
      const { hooks } = await import('/apps/quorvanel/webapp/hooks.js');
      window.__completed = 0;
      window.addEventListener('quorvanel-route-completed', () => window.__completed++);
      hooks.showStartRoutePopup = (wp, options) => (window.__gate = { home: wp.isHome, restart: options?.restart });
    });
    await fix(app, offset(MONACO_HOME, 30, 0));
    await fix(app, MONACO_HOME);
    await page.locator('.route-complete-done').waitFor();
    assert.equal(await page.locator('.route-complete-done').getAttribute('aria-label'), 'Done');
    await page.locator('.route-complete-done').click();
    await waitState(page, (s) => !s.routeStarted && s.servicedStopIds.size === 0);
    assert.equal(await page.evaluate(() => localStorage.getItem('quorvanel_progress')), null, 'progress gone');
    assert.deepEqual(await page.evaluate(() => [window.__completed, window.__gate]), [1, { home: true, restart: true }]);
    assert.deepEqual(app.pageErrors, []);
    await app.context.close();
  });

  test('two confirms in one task give one row and one advance; a jump with the popup open services the confirmed stop', testLimit, async () => {
    const routeNumber = await seed();
    const app = await openDriverApp(routeNumber);
    const { page } = app;
    await start(app);
    const { id: firstId } = await radiusOf(page, 0);
    await fix(app, MONACO_STOPS[0]);
    await popup(page).waitFor();
    // The driver jumps the target to the third stop while the first one's popup is up.
    await page.evaluate(async () => {
      const { _showJumpConfirm } = await import('/apps/quorvanel/webapp/stop-list.js');
      _showJumpConfirm(2);
    });
    await page.locator('#jump-confirm .jump-yes').click();
    await waitState(page, (s) => s.currentStopIndex === 2);
    await page.evaluate(async () => {
      const { state } = await import('/apps/quorvanel/webapp/state.js');
      // "Nothing out" and the keypad's Next in the same task.
      document.querySelector('[data-outcome="nothing_out"]').click();
      window.__confirm = state._activeArrival?.persistAndAdvance({ force: true });
    });
    await waitFor(async () => (await rows(routeNumber)).length === 1, 'the row');
    await waitState(page, (s) => s._activeArrival === null || s.currentStopIndex !== 2);
    const serviced = await readState(page, (s) => [...s.servicedStopIds]);
    assert.deepEqual(serviced, [String(firstId)], 'the confirmed stop is serviced, not the jumped-to one');
    // Let any second write have its chance before counting.
    await page.evaluate(() => window.__confirm);
    await fix(app, offset(MONACO_STOPS[0], 1, 0));
    assert.equal((await rows(routeNumber)).length, 1, 'one row');
    assert.deepEqual(app.pageErrors, []);
    await app.context.close();
  });

  test('a reload mid-route resumes with the same serviced stops', testLimit, async () => {
    const routeNumber = await seed();
    const app = await openDriverApp(routeNumber);
    const { page } = app;
    await start(app);
    await fix(app, MONACO_STOPS[0]);
    await page.locator('.arrival-tile', { hasText: 'Skip' }).click();
    await waitFor(async () => (await rows(routeNumber)).length === 1, 'the row');
    await waitState(page, (s) => s._activeArrival === null && s.servicedStopIds.size === 1, undefined, 'the advance after the row');
    const before = await readState(page, (s) => ({ serviced: [...s.servicedStopIds], cursor: s.currentStopIndex }));
    await app.goto();
    await waitState(page, (s, b) => s.servicedStopIds.size === b.serviced.length, before, 'the serviced stops restored');
    assert.deepEqual(await readState(page, (s) => ({ serviced: [...s.servicedStopIds], cursor: s.currentStopIndex })), before);
    await app.context.close();
  });

  test('a send that never answers: the advance goes on, the row waits in the outbox and lands once', testLimit, async () => {
    const routeNumber = await seed();
    const app = await openDriverApp(routeNumber);
    const { page, context } = app;
    await start(app);
    // The sends after the unanswered one wait until the row has been seen queued.
    const held = await holdFirstPickupAnswer(context);
    await fix(app, MONACO_STOPS[0]);
    await page.locator('.arrival-tile', { hasText: 'Skip' }).click();
    await waitFor(async () => (await rows(routeNumber)).length === 1, 'the row landed on the backend');
    await page.clock.fastForward(7000);
    await waitState(page, (s) => s._activeArrival === null && s.servicedStopIds.size === 1, undefined, 'the advance went on');
    await waitFor(async () => (await queuedPickups(page)) === 1, 'the unanswered row queued on the device');
    held.release();
    await drainByHeartbeat(page);
    assert.ok(held.sends() >= 2, 'sent again by the drain');
    assert.equal((await rows(routeNumber)).length, 1, 'one row');
    await app.context.close();
  });

  test('a reload while the stored pickup\'s answer is on its way: GO resumes with the stop done, and the row stays one', testLimit, async () => {
    const routeNumber = await seed();
    const app = await openDriverApp(routeNumber);
    const { page, context } = app;
    await start(app);
    const id = await page.evaluate(() => window.__quorvanelSessionId);
    // The stored row's answer is held until the page is gone; the sends after it wait
    // until the reloaded page's outbox has been looked at.
    const held = await holdFirstPickupAnswer(context);
    await fix(app, MONACO_STOPS[0]);
    const stop = await popupStopId(page);
    await page.locator('.arrival-tile', { hasText: 'Skip' }).click();
    await waitFor(async () => (await rows(routeNumber)).length === 1, 'the row stored on the backend');
    await app.goto();
    assert.equal(await queuedPickups(page), 1, 'the row kept on the device for its replay');
    held.release();
    assert.equal(await passAgainAfterGo(app, stop, id), 1, 'one row for the stop');
    await app.context.close();
  });

  test('a reload between the pickup\'s write to the outbox and its serviced mark: GO and the stop passed again, the row stays one', testLimit, async () => {
    const routeNumber = await seed();
    const app = await openDriverApp(routeNumber, { init: holdPickupStore });
    const { page } = app;
    await start(app);
    const id = await page.evaluate(() => window.__quorvanelSessionId);
    await fix(app, MONACO_STOPS[0]);
    const stop = await popupStopId(page);
    await page.evaluate(() => (window.__holdPickupStore = true));
    await page.locator('.arrival-tile', { hasText: 'Skip' }).click();
    await waitFor(async () => (await queuedPickups(page)) === 1, 'the row in the outbox');
    assert.equal(await readState(page, (s) => s.servicedStopIds.size), 0, 'the stop not marked yet');
    await app.goto();
    // Its row on the device (or, once drained, on the backend) services it.
    await waitState(page, (s, done) => s.servicedStopIds.has(done), stop, 'the stop serviced after the reload');
    assert.equal(await passAgainAfterGo(app, stop, id), 1, 'one row for the stop');
    await app.context.close();
  });

  test('two pages on one run, stops in the newer, fixes in the older, a reload, Done: the final row counts every stop, and no open record of the run stays', { timeout: 2 * TEST_MS } /* two pages, each driven */, async () => {
    const routeNumber = await seed();
    const older = await openDriverApp(routeNumber);
    await start(older);
    const id = await older.page.evaluate(() => window.__quorvanelSessionId);
    const newer = await secondPage(older);
    await start(newer);
    assert.equal(await newer.page.evaluate(() => window.__quorvanelSessionId), id, 'the newer page resumed the run');
    const fixesOf = () => backend.sql(`select count(*) from map_truck_locations where session_id = '${id}'`);
    // After each stop the older page records a fix of its own, 40 m further north of home.
    let north = 0;
    await serviceAll(newer, async () => {
      const recorded = Number(await fixesOf());
      await fix(older, offset(MONACO_HOME, (north += 40), 0));
      await waitFor(async () => Number(await fixesOf()) > recorded, 'the older page\'s fix');
    });
    await older.goto();
    await older.page.clock.fastForward(1100);
    await fix(older, offset(MONACO_HOME, north, 0));
    await startRun(older.page);
    await waitState(older.page, (s) => s.routeStarted);
    assert.equal(await older.page.evaluate(() => window.__quorvanelSessionId), id, 'the same run');
    await arriveHome(older);
    await older.page.locator('.route-complete-done').click();
    const final = () => backend.sql(`select coalesce(end_reason, 'open') || ' ' || stops_serviced from map_route_sessions where id = '${id}'`);
    await waitFor(async () => (await final()).startsWith('completed'), 'the run completed');
    assert.equal(await final(), `completed ${(await rows(routeNumber)).length}`, 'the final row counts every pickup row');
    // The newer page still holds the run; its next fix stores nothing of it.
    await fix(newer, offset(MONACO_STOPS[2], 40, 0));
    const stored = await newer.page.evaluate(() => JSON.parse(localStorage.getItem('quorvanel_route_session') ?? 'null'));
    assert.ok(stored?.id !== id || stored.ended_at, `an open record of the ended run on the device: ${JSON.stringify(stored)}`);
    await older.context.close();
  });

  test('the browser says offline while the backend answers: a confirmed pickup reaches the backend within the heartbeat', testLimit, async () => {
    const routeNumber = await seed();
    // What WebKitGTK reports on a machine without a default route.
    const app = await openDriverApp(routeNumber, { init: () => Object.defineProperty(Navigator.prototype, 'onLine', { get: () => false }) });
    const { page } = app;
    assert.equal(await page.evaluate(() => navigator.onLine), false);
    await start(app);
    const id = await page.evaluate(() => window.__quorvanelSessionId);
    await fix(app, MONACO_STOPS[0]);
    await page.locator('.arrival-tile', { hasText: 'Skip' }).click();
    await waitState(page, (s) => s._activeArrival === null && s.servicedStopIds.size === 1, undefined, 'the advance after the row');
    // Only the page's timers, the heartbeat among them, move its clock.
    await waitFor(async () => {
      await page.clock.fastForward(OUTBOX_HEARTBEAT_MS);
      return (await rows(routeNumber)).length === 1;
    }, 'the pickup on the backend');
    assert.equal(await backend.sql(`select count(*) from map_route_sessions where id = '${id}'`), '1', 'the run\'s row with it');
    await app.context.close();
  });

  // Every stop of the seeded route serviced with Skip, one after the other, `between`
  // after each; home is then the target. Answers the run's session id.
  async function serviceAll(app, between = async () => {}) {
    const { page, routeNumber } = app;
    for (let i = 0; i < MONACO_STOPS.length; i++) {
      await fix(app, MONACO_STOPS[i]);
      await popup(page).waitFor();
      await page.locator('.arrival-tile', { hasText: 'Skip' }).click();
      await waitFor(async () => (await rows(routeNumber)).length === i + 1, `the row of stop ${i + 1}`);
      await waitState(page, (s, n) => s._activeArrival === null && s.servicedStopIds.size === n, i + 1, `the advance past stop ${i + 1}`);
      await between();
    }
    await waitState(page, (s) => s.currentStopIndex === 3, undefined, 'home the target');
    return page.evaluate(() => window.__quorvanelSessionId);
  }

  async function arriveHome(app, { speed = 0 } = {}) {
    await fix(app, offset(MONACO_HOME, 30, 0), { speed });
    await fix(app, MONACO_HOME, { speed });
    await app.page.locator('.route-complete-done').waitFor();
  }

  test('a reload after the last pickup, before home: the run goes on to its completion, one row per stop', testLimit, async () => {
    const routeNumber = await seed();
    const app = await openDriverApp(routeNumber);
    const { page } = app;
    await start(app);
    const id = await serviceAll(app);
    await app.goto();
    // GO again where the truck stands: at the first stop, already serviced in this run.
    await app.page.clock.fastForward(1100);
    await fix(app, MONACO_STOPS[0]);
    await startRun(page);
    await waitState(page, (s) => s.routeStarted);
    assert.equal(await page.evaluate(() => window.__quorvanelSessionId), id, 'the same run');
    await fix(app, offset(MONACO_STOPS[0], 2, 0));
    assert.equal(await popup(page).count(), 0, 'no popup for a serviced stop');
    await arriveHome(app);
    await page.locator('.route-complete-done').click();
    await waitFor(async () => (await backend.sql(`select coalesce(end_reason, 'open') from map_route_sessions where id = '${id}'`)) === 'completed', 'the run completed');
    assert.equal((await rows(routeNumber)).length, 3, 'one row per stop');
    assert.equal(await backend.sql(`select stops_serviced || ' ' || stops_skipped from map_route_sessions where id = '${id}'`), '3 0');
    await app.context.close();
  });

  test('at completion the bar keeps no instruction or speed, and CONFIG opens above the restart popup', testLimit, async () => {
    const routeNumber = await seed();
    const app = await openDriverApp(routeNumber);
    const { page } = app;
    await start(app);
    await serviceAll(app);
    await arriveHome(app, { speed: 1.5 });
    const bar = () => page.evaluate(() => ['directions-text', 'nav-speed', 'speed'].map((id) => document.getElementById(id).textContent));
    const [text, speed] = await bar();
    assert.match(text, /^In /, 'an instruction while driving home');
    assert.notEqual(speed, '-- mph');
    await page.locator('.route-complete-done').click();
    await page.locator('.route-gate[data-purpose="route-restart"]').waitFor();
    assert.deepEqual(await bar(), ['Ready', '-- mph', '-- mph']);
    await page.locator('#nav-config-toggle').click();
    await page.locator('#offline-footer').waitFor();
    const onTop = await page.evaluate(() => {
      const sheet = document.getElementById('offline-footer');
      const box = sheet.getBoundingClientRect();
      return sheet.contains(document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2));
    });
    assert.ok(onTop, 'the sheet is above the restart popup');
    await app.context.close();
  });

  // Keyboard alone: each popup is a modal dialog that takes the focus when it opens and
  // keeps Tab inside it; a stop is confirmed by keys.
  test('from the keyboard: the gate, each stop and the completion take the focus and keep Tab inside; a stop confirmed by keys', testLimit, async () => {
    const routeNumber = await seed();
    const app = await openDriverApp(routeNumber);
    const { page } = app;
    try {
      const focus = () =>
        page.evaluate(() => {
          const at = document.activeElement;
          return { inside: Boolean(document.getElementById('arrival-popup')?.contains(at)), id: at?.id ?? '', text: at?.textContent ?? '', key: at?.dataset.outcome ?? at?.dataset.cans ?? '' };
        });
      const dialog = async () => ({ ...(await accessibleName(page, '#arrival-popup')), modal: await popup(page).getAttribute('aria-modal') });
      // Tabs forward until `wanted` has the focus, never leaving the popup.
      const tabTo = async (wanted, what) => {
        for (let i = 0; i < 30; i++) {
          const at = await focus();
          assert.equal(at.inside, true, `Tab left the popup for "${at.text}"`);
          if (wanted(at)) return;
          await page.keyboard.press('Tab');
        }
        assert.fail(`Tab never reached ${what}`);
      };

      await page.clock.fastForward(1100);
      await page.locator('#arrival-popup.route-gate').waitFor();
      const gate = await dialog();
      assert.equal(gate.role, 'dialog');
      assert.match(gate.name, /^Ready to start /);
      assert.equal(gate.modal, 'true');
      assert.equal((await focus()).id, 'route-go-btn', 'the gate gives GO the focus');
      await page.keyboard.press('Tab');
      assert.deepEqual([(await focus()).inside, (await focus()).text], [true, 'BACK']);
      await page.keyboard.press('Tab');
      assert.equal((await focus()).id, 'route-go-btn', 'Tab goes round inside the gate');

      await start(app);
      const ids = [];
      for (let i = 0; i < MONACO_STOPS.length; i++) ids.push(String((await radiusOf(page, i)).id));
      await fix(app, MONACO_STOPS[0]);
      await waitFor(async () => (await popupStopId(page)) === ids[0], 'the first stop opens');
      assert.deepEqual(await dialog(), { role: 'dialog', name: 'Arrived at 12 Avenue Albert II', modal: 'true' });
      assert.equal((await focus()).key, 'collected', 'the outcome key has the focus');
      await page.keyboard.press('Shift+Tab');
      assert.equal((await focus()).id, 'arrival-advance-btn', 'Shift+Tab goes round to the last control');
      await page.keyboard.press('Tab');
      await tabTo((at) => at.key === '2', 'the tile 2');
      await page.keyboard.press('Space');
      await page.locator('.arrival-tile[data-cans="2"][aria-checked="true"]').waitFor();
      await tabTo((at) => at.id === 'arrival-advance-btn', 'Next Stop');
      await page.keyboard.press('Enter');
      await waitFor(async () => (await rows(routeNumber)).length === 1, 'the row of the stop confirmed by keys');
      assert.deepEqual((await rows(routeNumber)).map((r) => [r.published_waypoint_id, r.extra_cans]), [[ids[0], 2]]);

      for (let i = 1; i < MONACO_STOPS.length; i++) {
        await waitState(page, (st, n) => st._activeArrival === null && st.servicedStopIds.size === n, i, `the advance past stop ${i}`);
        await fix(app, MONACO_STOPS[i]);
        await waitFor(async () => (await popupStopId(page)) === ids[i], `stop ${i + 1} opens`);
        assert.equal((await focus()).key, 'collected', `stop ${i + 1}'s outcome key has the focus`);
        await tabTo((at) => at.text === 'Skip', 'Skip');
        await page.keyboard.press('Enter');
        await waitFor(async () => (await rows(routeNumber)).length === i + 1, `the row of stop ${i + 1}`);
      }
      await waitState(page, (st) => st._activeArrival === null && st.currentStopIndex === 3, undefined, 'home the target');
      await arriveHome(app);
      assert.deepEqual(await dialog(), { role: 'dialog', name: 'Route complete', modal: 'true' });
      assert.deepEqual([(await focus()).inside, (await focus()).text], [true, '✓ Done']);
      await page.keyboard.press('Tab');
      assert.deepEqual([(await focus()).inside, (await focus()).text], [true, 'BACK']);
      assert.deepEqual(app.pageErrors, []);
    } finally {
      await app.context.close();
    }
  });

  test('stops 15 m apart: confirming the first opens the second at once', testLimit, async () => {
    const a = MONACO_STOPS[0];
    const stops = [a, offset(a, 15, 0), MONACO_STOPS[2]];
    const routeNumber = await seed(stops);
    const app = await openDriverApp(routeNumber);
    const { page } = app;
    await start(app);
    await fix(app, offset(a, 7, 0));
    await popup(page).waitFor();
    const first = await popupStopId(page);
    await page.locator('.arrival-tile', { hasText: 'Skip' }).click();
    await waitFor(async () => (await popupStopId(page).catch(() => null)) !== first && (await popup(page).count()) === 1, 'the second popup');
    assert.equal(await page.locator('#arrival-popup').count(), 1, 'one popup on screen');
    assert.ok(getDistanceMeters(stops[0].lat, stops[0].lon, stops[1].lat, stops[1].lon) < 16);
    await app.context.close();
  });
});
