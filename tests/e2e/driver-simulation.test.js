// Simulation in Chromium against the real local backend and our own engine's routes over
// the Monaco graph: SIMULATE from the console opens the driver app in a new tab as the
// simulator with a trip-log row, GO starts the simulated truck at home whatever the
// browser's position, and auto-drive brings it to the first stop's arrival popup. The
// staged reorder of a console-launched simulation: Apply keeps a stop not due today and
// an inactive stop in their slots, a drag during a held Apply stays staged, a failing
// procedure keeps the order on screen, and a hand-typed `sim=1` page cannot reorder. The
// sync debug overlay in both pages, with two console syncs each in its own attempt. The
// panel's speed slider is read by its label, the next maneuver from a live line.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { fileLimit, hookLimit, suiteLimit, testLimit } from '../support/limits.js';
import { MONACO_HOME, MONACO_STOPS } from '../../tools/outside-services/routing-service.js';
import { addUsers, enterAs, newTeam, openConsole, sqlText, until as pollUntil } from './admin/support.js';
import { seedSimRoute } from './admin/sim-routes.js';
import { blankMapStyle, driverWorld, readState, skipReason, startRun } from './driver/support.js';
import { accessibleName } from './browser/harness.js';

const skip = skipReason({ routing: true, page: { file: 'simulation.js', missing: 'the simulation module is not there yet' } });

fileLimit(import.meta, 12 * 60 * 1000);

const WAIT_MS = 30000;
// Far from the route: a first fix from here would be the operator's desk, not home.
const ELSEWHERE = { latitude: 43.7512, longitude: 7.4401, accuracy: 5 };

const world = driverWorld();
let backend, pages, browser, graph, team, t, simDriver, simTruck;
let nextRoute = 60;

before(async () => {
  if (skip) return;
  ({ backend, pages, browser, graph } = await world.start({ monacoGraph: 1, pages: true }));
  team = await newTeam(backend, 'Sim Crew');
  await addUsers(backend, team, [{ name: 'Ann', role: 'administrator' }]);
  t = sqlText(team.id);
  simDriver = await backend.sql(`SELECT id FROM map_users WHERE team_id = ${t} AND is_simulator`);
  simTruck = await backend.sql(`SELECT id FROM map_trucks WHERE team_id = ${t} AND is_simulator`);
  await backend.sql(`INSERT INTO map_home_settings (team_id, name, address, lat, lon) VALUES (${t}, 'Casino', ${sqlText(MONACO_HOME.address)}, ${MONACO_HOME.lat}, ${MONACO_HOME.lon})`);
}, hookLimit);

after(() => world.stop(), hookLimit);

const until = (check, what, ms = WAIT_MS) => pollUntil(check, what, ms);

// A route of its own for each test.
async function seedRoute(stops) {
  const n = nextRoute++;
  const ids = await seedSimRoute(backend, team, graph, n, stops);
  return { n, ids };
}

const storedOrder = (n) =>
  backend.sql(`SELECT string_agg(w.label, ',' ORDER BY rw.sort_order) FROM map_route_waypoints rw JOIN map_waypoints w ON w.id = rw.waypoint_id
    WHERE rw.team_id = ${t} AND rw.route_number = ${n}`);
const publishedOrder = (n) =>
  backend.sql(`SELECT string_agg(nickname || '@' || sort_order, ',' ORDER BY sort_order) FROM map_published_waypoints WHERE team_id = ${t} AND route_number = ${n}`);

const waitState = (page, fn, what = fn.toString(), ms = WAIT_MS) => until(() => readState(page, fn), `page state: ${what}`, ms);

// The console signed in as Ann on the Routes tab, in a context whose browser position is
// ELSEWHERE and whose driver pages get a blank map style.
async function openRoutes() {
  const withPosition = { newPage: (options) => browser.newPage({ ...options, geolocation: ELSEWHERE }) };
  const opened = await openConsole(withPosition, pages.url, team);
  await blankMapStyle(opened.context);
  if (process.env.QV_DEBUG) opened.context.on('page', (p) => p.on('console', (m) => console.log('[tab]', m.text())));
  await enterAs(opened.page, 'Ann');
  await opened.page.click('#tabRoutes');
  await opened.page.locator('[data-create-route]').waitFor();
  return opened;
}

// SIMULATE on route `n`: answers the driver app's new tab once its stops are loaded.
async function simulate(admin, n, stopCount) {
  await admin.page.locator(`[data-route-card="${n}"]`).waitFor();
  const [tab] = await Promise.all([
    admin.context.waitForEvent('page', { timeout: WAIT_MS }),
    admin.page.click(`[data-route-card="${n}"] [data-card-action="simulate"]`),
  ]);
  await tab.waitForURL(/\/apps\/quorvanel\/webapp\//, { timeout: WAIT_MS });
  await waitState(tab, (s) => s.waypoints.length > 0, 'stops loaded');
  if (stopCount !== undefined) assert.equal(await readState(tab, (s) => s.waypoints.filter((w) => !w.isHome).length), stopCount);
  return tab;
}

// GO past the start gate (its readiness check belongs to the sync tests).
async function go(tab) {
  await startRun(tab);
  await waitState(tab, (s) => s.routeStarted && s.simulationMode, 'started in simulated driving');
}

const listLabels = (tab) => tab.locator('#waypoint-list .waypoint-item:not(.is-home) .waypoint-label strong').allTextContents();

// Drops the list row of `from` on the row of `to` with the page's own drag events.
async function dragRow(tab, from, to) {
  await tab.evaluate(
    ([a, b]) => {
      const rows = [...document.querySelectorAll('#waypoint-list .waypoint-item')];
      const find = (label) => rows.find((r) => r.querySelector('.waypoint-label strong')?.textContent === label);
      const src = find(a);
      const dst = find(b);
      const dataTransfer = new DataTransfer();
      const fire = (el, type) => el.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer }));
      fire(src, 'dragstart');
      fire(dst, 'dragover');
      fire(dst, 'drop');
      fire(src, 'dragend');
    },
    [from, to],
  );
}

describe('simulation', { ...suiteLimit, skip }, () => {
  test('SIMULATE opens a new tab as the simulator, logs the trip, starts at home after GO and auto-drives to the first popup', testLimit, async () => {
    const { n } = await seedRoute(MONACO_STOPS.map((s, i) => ({ label: `Stop${i + 1}`, lat: s.lat, lon: s.lon })));
    const admin = await openRoutes();
    const tab = await simulate(admin, n, 3);
    const url = new URL(tab.url());
    assert.equal(url.searchParams.get('sim'), '1');
    assert.equal(url.searchParams.get('driver'), simDriver);
    assert.equal(url.searchParams.get('truck'), simTruck);
    assert.ok(url.searchParams.get('simgrant'));
    assert.equal(await tab.evaluate(() => window.opener), null);
    assert.equal(
      await backend.sql(`SELECT count(*) FROM map_trip_log WHERE team_id = ${t} AND route_number = ${n} AND is_simulation AND driver_id = ${sqlText(simDriver)} AND truck_id = ${sqlText(simTruck)}`),
      '1',
    );
    await tab.locator('#simulation-badge', { hasText: 'simulator' }).waitFor();
    assert.equal(await tab.locator('#simulation-admin-link').getAttribute('href'), `../../../admin/?route=${n}`);
    // The grant moved from the shared storage into this tab's.
    assert.equal(await tab.evaluate(() => localStorage.getItem('quorvanel_sim_grant')), null);
    assert.ok(await tab.evaluate(() => sessionStorage.getItem('quorvanel_sim_grant')));

    await go(tab);
    const at = await readState(tab, (s) => s.userLatLng);
    assert.deepEqual(at, [MONACO_HOME.lat, MONACO_HOME.lon]);
    await tab.locator('#debug-panel:not([hidden]) #sim-controls:not([hidden])').waitFor();
    assert.deepEqual(await accessibleName(tab, '#sim-speed'), { role: 'slider', name: 'Speed:' });
    const session = await until(
      () => backend.sql(`SELECT id FROM map_route_sessions WHERE team_id = ${t} AND route_number = ${n} AND is_simulation`),
      'the simulation run session',
    );
    const first = await until(
      () => backend.sql(`SELECT lat || ',' || lon FROM map_truck_locations WHERE team_id = ${t} AND session_id = ${sqlText(session)} ORDER BY recorded_at LIMIT 1`),
      'the first recorded fix',
    );
    assert.equal(first, `${MONACO_HOME.lat},${MONACO_HOME.lon}`);

    await tab.evaluate(() => {
      const slider = document.getElementById('sim-speed');
      slider.value = '200';
      slider.dispatchEvent(new Event('input'));
    });
    assert.equal(await tab.locator('#sim-speed-label').textContent(), '200 m/s');
    await tab.click('#sim-follow-route');
    assert.equal(await tab.locator('#sim-follow-route').textContent(), 'Stop driving');
    // The first stop the truck reaches on the way (the any-order arrival may take one it
    // passes first) opens its popup, and navigation points at it.
    await tab.locator('#arrival-popup:not([data-purpose])').waitFor({ timeout: 60000 });
    const target = await readState(tab, (s) => String(s.waypoints.filter((w) => !w.isHome)[s.currentStopIndex]?.id));
    assert.equal(await tab.locator('#arrival-popup').getAttribute('data-waypoint-id'), target);
    // A screen reader hears each maneuver from a live line of its own, without the
    // distance that changes with every move.
    assert.equal((await accessibleName(tab, '#directions-announce')).role, 'status');
    const [live, shown] = await tab.evaluate(() => ['directions-announce', 'directions-text'].map((id) => document.getElementById(id).textContent));
    assert.ok(live && shown.endsWith(`, ${live}`), `"${live}" beside "${shown}"`);
    // The D key folds the panel and never moves the car.
    const before = await readState(tab, (s) => s.userLatLng);
    await tab.locator('body').press('d');
    assert.ok(await tab.locator('#debug-panel.minimized').count());
    assert.deepEqual(await readState(tab, (s) => s.userLatLng), before);
    await admin.context.close();
  });

  test('a console-launched Apply keeps a not-due and an inactive stop in their slots; publishes 1..n; the line is precomputed again', testLimit, async () => {
    const [a, b, c] = MONACO_STOPS;
    const { n } = await seedRoute([
      { label: 'Alpha', ...a },
      { label: 'Idle', lat: 43.7322, lon: 7.4188, inactive: true },
      { label: 'Bravo', ...b },
      { label: 'Later', lat: 43.7352, lon: 7.4201, notDue: true },
      { label: 'Charlie', ...c },
    ]);
    const seqBefore = Number(await backend.sql(`SELECT publish_seq FROM map_routes WHERE team_id = ${t} AND route_number = ${n}`));
    const admin = await openRoutes();
    const tab = await simulate(admin, n, 3);
    assert.deepEqual(await listLabels(tab), ['Alpha', 'Bravo', 'Charlie']);
    let applies = 0;
    await tab.route('**/rest/v1/rpc/map_apply_stop_order', (route) => {
      applies += 1;
      return route.continue();
    });
    await dragRow(tab, 'Charlie', 'Alpha');
    assert.deepEqual(await listLabels(tab), ['Charlie', 'Alpha', 'Bravo']);
    await tab.locator('.order-edit-bar', { hasText: 'Stop order changed' }).waitFor();
    assert.equal(await tab.locator('.waypoint-item.order-change-pending').count(), 3);
    assert.equal(await tab.locator('.waypoint-move-arrow').count(), 3);
    await tab.click('#order-apply-btn');
    await until(async () => (await storedOrder(n)) === 'Charlie,Idle,Alpha,Later,Bravo', 'the stored order');
    assert.equal(await publishedOrder(n), 'Home@0,Charlie@1,Alpha@2,Later@3,Bravo@4');
    assert.equal(applies, 1);
    await tab.locator('.order-edit-bar').waitFor({ state: 'detached' });
    assert.equal(await tab.locator('.waypoint-move-arrow').count(), 0);
    const seqAfter = Number(await backend.sql(`SELECT publish_seq FROM map_routes WHERE team_id = ${t} AND route_number = ${n}`));
    assert.equal(seqAfter, seqBefore + 1);
    // The background precompute writes the line of the new published order.
    await until(
      async () => (await backend.sql(`SELECT polyline_coords IS NOT NULL AND tile_bbox IS NOT NULL FROM map_routes WHERE team_id = ${t} AND route_number = ${n}`)) === 't',
      'the precomputed line',
    );
    await admin.context.close();
  });

  test('a drag during a held Apply stays staged; the order sent is the one applied', testLimit, async () => {
    const { n } = await seedRoute(MONACO_STOPS.map((s, i) => ({ label: `H${i + 1}`, lat: s.lat, lon: s.lon })));
    const admin = await openRoutes();
    const tab = await simulate(admin, n, 3);
    let release;
    const held = new Promise((r) => (release = r));
    let seen;
    const reached = new Promise((r) => (seen = r));
    await tab.route('**/rest/v1/rpc/map_apply_stop_order', async (route) => {
      seen();
      await held;
      await route.continue();
    });
    await dragRow(tab, 'H3', 'H1');
    await tab.click('#order-apply-btn');
    await reached;
    await tab.locator('.order-edit-bar', { hasText: 'Saving order…' }).waitFor();
    assert.equal(await tab.locator('#order-apply-btn').isDisabled(), true);
    await dragRow(tab, 'H1', 'H2');
    assert.deepEqual(await listLabels(tab), ['H3', 'H2', 'H1']);
    release();
    await until(async () => (await storedOrder(n)) === 'H3,H1,H2', 'the order sent stored');
    await tab.locator('.order-edit-bar', { hasText: 'Stop order changed' }).waitFor();
    assert.equal(await tab.locator('#order-apply-btn').isDisabled(), false);
    assert.deepEqual(await listLabels(tab), ['H3', 'H2', 'H1']);
    assert.equal(await publishedOrder(n), 'Home@0,H3@1,H1@2,H2@3');
    await admin.context.close();
  });

  test('a route republished without a listed stop fails the Apply with its message and keeps the staged order', testLimit, async () => {
    const { n, ids } = await seedRoute(MONACO_STOPS.map((s, i) => ({ label: `F${i + 1}`, lat: s.lat, lon: s.lon })));
    const admin = await openRoutes();
    const tab = await simulate(admin, n, 3);
    await dragRow(tab, 'F1', 'F3');
    await backend.sql(`DELETE FROM map_published_waypoints WHERE team_id = ${t} AND route_number = ${n} AND waypoint_id = ${sqlText(ids.F2)}`);
    const alerted = new Promise((resolve) => tab.once('dialog', async (dialog) => {
      resolve(dialog.message());
      await dialog.accept();
    }));
    await tab.click('#order-apply-btn');
    const message = await alerted;
    assert.match(message, /^Failed to save the new stop order: The route was published again with other stops since it was loaded/);
    await tab.locator('.order-edit-bar', { hasText: 'Stop order changed' }).waitFor();
    assert.deepEqual(await listLabels(tab), ['F2', 'F3', 'F1']);
    assert.equal(await storedOrder(n), 'F1,F2,F3');
    assert.equal(await publishedOrder(n), 'Home@0,F1@1,F3@3');
    await admin.context.close();
  });

  test('a hand-typed sim=1 page simulates but cannot drag or apply', testLimit, async () => {
    const { n } = await seedRoute(MONACO_STOPS.map((s, i) => ({ label: `T${i + 1}`, lat: s.lat, lon: s.lon })));
    const admin = await openRoutes();
    // The driver app in a context of its own, away from the console's syncs.
    const driver = await browser.newPage();
    await blankMapStyle(driver.context);
    await driver.context.addInitScript(([session, token]) => {
      localStorage.setItem('quorvanel_team_session', JSON.stringify(session));
      localStorage.setItem('quorvanel_device_token', token);
    }, [{ teamId: team.id, teamName: team.name, loginName: team.login }, team.token]);
    const tab = driver.page;
    let applies = 0;
    await tab.route('**/rest/v1/rpc/map_apply_stop_order', (route) => {
      applies += 1;
      return route.continue();
    });
    // A grant for another page sits in storage; naming a guessed nonce gets nothing.
    await tab.goto(`${pages.url}/login/`);
    await tab.evaluate((route) => localStorage.setItem('quorvanel_sim_grant', JSON.stringify({ nonce: 'real', routeNumber: route, expiresAt: Date.now() + 60000 })), n);
    await tab.goto(`${pages.url}/apps/quorvanel/webapp/?route=${n}&sim=1&simgrant=guess`);
    await waitState(tab, (s) => s.waypoints.length === 4, 'stops loaded');
    await tab.locator('#simulation-badge').waitFor();
    assert.equal(await tab.locator('#waypoint-list [draggable="true"]').count(), 0);
    await dragRow(tab, 'T3', 'T1');
    assert.deepEqual(await listLabels(tab), ['T1', 'T2', 'T3']);
    await tab.evaluate(() => window._applyStagedOrder());
    assert.equal(await tab.locator('.order-edit-bar').count(), 0);
    assert.equal(applies, 0);
    assert.ok(await tab.evaluate(() => localStorage.getItem('quorvanel_sim_grant')), 'the other grant is left alone');
    await go(tab);
    assert.deepEqual(await readState(tab, (s) => s.userLatLng), [MONACO_HOME.lat, MONACO_HOME.lon]);
    await admin.context.close();
  });
});

describe('sync debug overlay', { ...suiteLimit, skip }, () => {
  test('Shift+D in the console shows two syncs at once, each in its own attempt; the driver app masks a token', testLimit, async () => {
    const first = await seedRoute([{ label: 'O1', ...MONACO_STOPS[0] }]);
    const second = await seedRoute([{ label: 'P1', ...MONACO_STOPS[1] }]);
    const admin = await openRoutes();
    const { page } = admin;
    let release;
    const held = new Promise((r) => (release = r));
    await admin.context.route(`**/rest/v1/map_published_waypoints*route_number=eq.${first.n}*`, async (route) => {
      await held;
      await route.continue();
    });
    await page.evaluate(
      async ([a, b]) => {
        const { routeHooks } = await import('/admin/route-hooks.js');
        window.__syncs = [routeHooks.syncRouteOffline(a)];
        await new Promise((r) => setTimeout(r, 50));
        window.__syncs.push(routeHooks.syncRouteOffline(b));
      },
      [first.n, second.n],
    );
    await until(() => page.evaluate((b) => window._syncDebug.attempts.find((x) => x.routeNumber === b)?.finishedAt, second.n), 'the second sync to end');
    await page.keyboard.press('Shift+D');
    const text = await page.locator('#sync-debug-panel .sync-debug-text').textContent();
    assert.match(text, /^== ENVIRONMENT ==\nquorvanel admin v/);
    assert.match(text, new RegExp(`\\nactive syncs {5}${first.n}\\n`));
    await page.keyboard.press('Shift+D');
    assert.equal(await page.locator('#sync-debug-panel').count(), 0);
    release();
    await until(() => page.evaluate((a) => window._syncDebug.attempts.find((x) => x.routeNumber === a)?.finishedAt, first.n), 'the first sync to end');
    const attempts = await page.evaluate(() =>
      window._syncDebug.attempts.map((a) => ({ route: a.routeNumber, kinds: a.events.map((e) => e.kind), labels: a.events.filter((e) => e.kind === 'progress').map((e) => e.data) })),
    );
    assert.equal(attempts.length, 2);
    for (const attempt of attempts) {
      assert.equal(attempt.kinds[0], 'start');
      assert.equal(attempt.kinds.filter((k) => k === 'start').length, 1);
      assert.equal(attempt.kinds.filter((k) => ['success', 'failure', 'error'].includes(k)).length, 1, JSON.stringify(attempt));
      assert.ok(['success', 'failure', 'error'].includes(attempt.kinds.at(-1)));
    }
    // Shift+D typed into a text field is text.
    await page.click('#tabCalendar');
    const field = page.locator('#calendarCustomerSearch');
    await field.click();
    await page.keyboard.press('Shift+D');
    assert.equal(await page.locator('#sync-debug-panel').count(), 0);
    assert.match(await field.inputValue(), /D$/);

    // The driver app in a context of its own, away from the console's syncs.
    const driver = await browser.newPage();
    await blankMapStyle(driver.context);
    await driver.context.addInitScript(([session, token]) => {
      localStorage.setItem('quorvanel_team_session', JSON.stringify(session));
      localStorage.setItem('quorvanel_device_token', token);
    }, [{ teamId: team.id, teamName: team.name, loginName: team.login }, team.token]);
    const tab = driver.page;
    await tab.goto(`${pages.url}/apps/quorvanel/webapp/?route=${first.n}&token=s3cret-value`);
    await waitState(tab, (s) => s.waypoints.length === 2, 'stops loaded');
    await tab.locator('body').press('Shift+D');
    const driverText = await tab.locator('#sync-debug-panel .sync-debug-text').textContent();
    assert.match(driverText, /^== ENVIRONMENT ==\nquorvanel v/);
    assert.match(driverText, /\nside {13}driver\n/);
    assert.ok(!driverText.includes('s3cret-value'));
    assert.match(driverText, /token=\*\*\*/);
    assert.equal(await tab.locator('#debug-panel').isHidden(), true, 'Shift+D is not the D key');
    await driver.context.close();
    await admin.context.close();
  });
});
