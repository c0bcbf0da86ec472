// The driver app in Chromium against the real local backend and its rows: the team gate,
// today's stops, markup kept as text, paging past the row cap, team isolation, the
// device copy when reads fail, resume, the jump confirm, the sidebar, the weather
// interval and the map itself (drawn from the fake tile service, screenshots kept).
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { ARTIFACTS_DIR } from './browser/harness.js';
import { fileLimit, hookLimit, testLimit } from '../support/limits.js';
import { driverWorld, skipReason } from './driver/support.js';

const skip = skipReason();
// Fourteen tests of several page loads each against one backend: on a loaded machine a
// page load takes seconds, so the file and its suite get more than the defaults.
fileLimit(import.meta, 20 * 60_000);
const limit = testLimit;
const PAGE = '/apps/quorvanel/webapp/index.html';
// Wednesday, with a biweekly stop off this week and a monthly one on.
const WEDNESDAY = new Date('2026-03-04T10:00:00');

const world = driverWorld();
let backend;
let browser;
let services;
let mapServices;
let alpha;
let bravo;
const ids = {};

// Stops a little apart around Monaco's harbour; home first.
const HOME = { address: 'Depot, Quai Antoine 1er', lat: 43.7352, lon: 7.4215, is_home: true };
const place = (i) => ({ lat: 43.7300 + 0.0008 * i, lon: 7.4180 + 0.0006 * i });
const published = (route, rows, team = '') =>
  rows.map((row, i) => ({ route_number: route, sort_order: i, id: `${team}${route}-${i}-${row.tag ?? i}`, ...row, tag: undefined }));

async function insert(client, table, rows) {
  for (let i = 0; i < rows.length; i += 500) {
    const { error } = await client.from(table).insert(rows.slice(i, i + 500).map(({ tag, ...row }) => row));
    if (error) throw new Error(`${table}: ${error.message}`);
  }
}

// A line through home and the four stops of route 5, as a stored precompute: one leg
// per stop plus the return home.
const LOOP = {
  distance: 4023,
  duration: 600,
  weight: 600,
  weight_name: 'routability',
  geometry: { type: 'LineString', coordinates: [[7.4215, 43.7352], [7.4186, 43.7308], [7.4192, 43.7316], [7.4198, 43.7324], [7.4204, 43.7332], [7.4215, 43.7352]] },
  legs: Array.from({ length: 5 }, () => ({ steps: [], distance: 800, duration: 120 })),
};

before(async () => {
  if (skip) return;
  ({ backend, browser, services, map: mapServices } = await world.start({
    map: true,
    teams: [['alpha', 'alpha-pass', 'Alpha Waste'], ['bravo', 'bravo-pass', 'Bravo Bins']],
  }));
  [alpha, bravo] = world.teams;

  const driver = await alpha.client.from('map_users').insert({ name: 'Dana <i>Driver</i>' }).select('id');
  const truck = await alpha.client.from('map_trucks').insert({ name: 'Truck 7' }).select('id');
  ids.driver = driver.data[0].id;
  ids.truck = truck.data[0].id;

  await insert(alpha.client, 'map_routes', [
    { route_number: 5, name: 'Harbour Wednesday', notes: ' Mind the market ', weekdays: ['Mon', 'Wed'], osrm_response: LOOP, tile_bbox: { west: 7.38, south: 43.70, east: 7.45, north: 43.76 } },
    { route_number: 6, name: 'Every day', osrm_response: { ...LOOP, legs: LOOP.legs.slice(0, 4) } },
    { route_number: 7, name: 'Markup' },
    { route_number: 9, name: 'Long' },
  ]);
  await insert(alpha.client, 'map_published_waypoints', [
    ...published(5, [
      HOME,
      { address: '1 Rue Grimaldi, Monaco', ...place(0), frequency: 'weekly', tag: 'w' },
      { address: '2 Rue Grimaldi, Monaco', ...place(1), frequency: 'biweekly', cadence_anchor_date: '2026-02-25', tag: 'b-off' },
      { address: '3 Rue Grimaldi, Monaco', ...place(2), frequency: 'monthly', cadence_anchor_date: '2026-02-04', tag: 'm-on' },
      { address: '4 Rue Grimaldi, Monaco', ...place(3), frequency: 'biweekly', cadence_anchor_date: '2026-02-18', nickname: 'Blue Door', tag: 'b-on' },
    ]),
    ...published(6, [HOME, ...['A', 'B', 'C'].map((n, i) => ({ address: `${n} Street, Monaco`, ...place(i * 2), tag: n }))]),
    ...published(7, [
      HOME,
      {
        address: '<img src=x onerror="window.__pwned=1">, Town',
        nickname: '<b>Bold</b> & "quoted" \'single\'',
        notes: '<script>window.__pwned=2</script>',
        alert: '<u>dog</u>',
        service_colors: ['red;background:url(http://127.0.0.1:9/x)'],
        ...place(1),
      },
    ]),
    ...published(9, [HOME, ...Array.from({ length: 1200 }, (_, i) => ({ address: `${i + 1} Long Road`, lat: 43.70 + i * 0.00003, lon: 7.40 + i * 0.00003 }))]),
  ]);
  // Another team's route 5: never shown to this team.
  await insert(bravo.client, 'map_routes', [{ route_number: 5, name: 'Bravo five' }]);
  await insert(bravo.client, 'map_published_waypoints', published(5, [HOME, { address: 'Bravo secret stop', ...place(5) }], 'bravo-'));
  mkdirSync(ARTIFACTS_DIR, { recursive: true });
}, hookLimit);

after(() => world.stop(), hookLimit);

// Opens the driver app signed in as `team`. Options: query, theme, viewport, fixedTime,
// clock (installs the fake clock before the page runs), intercept(context), storage
// (local storage values set before the page runs).
async function openDriver({ team = alpha, query = 'route=5', theme, viewport = { width: 1200, height: 800 }, fixedTime, clock, intercept, storage = {}, context: existing } = {}) {
  const opened = existing ? { context: existing, page: await existing.newPage(), pageErrors: [] } : await browser.newPage({ contextOptions: { viewport } });
  const { context, page } = opened;
  if (!existing) {
    await context.addInitScript(({ session, token, theme: mode, values }) => {
      if (session) localStorage.setItem('quorvanel_team_session', JSON.stringify(session));
      if (token) localStorage.setItem('quorvanel_device_token', token);
      if (mode) localStorage.setItem('quorvanel_theme', mode);
      for (const [key, value] of Object.entries(values)) {
        if (sessionStorage.getItem(`seeded:${key}`)) continue;
        sessionStorage.setItem(`seeded:${key}`, '1');
        localStorage.setItem(key, value);
      }
    }, {
      session: team && { teamId: team.team.id, teamName: team.team.name, loginName: team.team.login_name },
      token: team?.token,
      theme,
      values: storage,
    });
  }
  const logs = [];
  page.on('console', (message) => logs.push(message.text()));
  if (fixedTime) await page.clock.setFixedTime(fixedTime);
  if (clock) await page.clock.install({ time: clock });
  if (intercept) await intercept(context);
  // The map library is a megabyte of script: on a loaded machine the page takes a while.
  await page.goto(`${backend.url}${PAGE}?${query}`, { waitUntil: 'domcontentloaded', timeout: 60000 });
  return { ...opened, logs };
}

const listItems = (page) => page.locator('#waypoint-list .waypoint-item');
const waitForList = (page, count) =>
  page.waitForFunction((n) => document.querySelectorAll('#waypoint-list .waypoint-item').length === n, count, { timeout: 45000 });
const texts = (page) => listItems(page).evaluateAll((items) => items.map((item) => item.querySelector('.waypoint-label').textContent));
const pageState = (page, body) => page.evaluate(`import('./state.js').then(({ state }) => (${body})(state))`);
// Resolves once the map has drawn everything it asked for after the last camera change.
const mapIdle = (page) =>
  page.evaluate(() => import('./state.js').then(({ state }) => new Promise((resolve) => {
    state.map.once('idle', resolve);
    state.map.triggerRepaint();
  })));
const deviceCopy = (page, route) => page.evaluate(`import('./offline-store.js').then((m) => m.loadRouteOffline(${route}))`);

describe('driver app', { skip, timeout: 18 * 60_000 }, () => {
  test('without a team session the page leaves for the team login and loads nothing', limit, async () => {
    const { page, context } = await openDriver({ team: null, query: 'route=5&driver=d1' });
    await page.waitForURL((url) => url.pathname === '/login/', { timeout: 15000 });
    assert.equal(new URL(page.url()).searchParams.get('return'), `${PAGE}?route=5&driver=d1`);
    await context.close();
  });

  test("today's due stops in published order, the others left out, names by driver and truck", limit, async () => {
    const { page, context, pageErrors } = await openDriver({ query: `route=5&driver=${ids.driver}&truck=${ids.truck}`, fixedTime: WEDNESDAY });
    await waitForList(page, 4);
    assert.deepEqual(await texts(page), ['1 Rue Grimaldi', '3 Rue Grimaldi', 'Blue Door (4 Rue Grimaldi, Monaco)', 'Home']);
    assert.deepEqual(await listItems(page).evaluateAll((items) => items.map((i) => i.querySelector('.waypoint-number').textContent)), ['1', '2', '3', 'H']);
    assert.equal(await page.locator('#driver-truck-info').textContent(), 'Dana <i>Driver</i> · Truck 7 · 3/4 stops today (Wed)');
    assert.deepEqual(await pageState(page, '(s) => s.waypointMarkers.map((m) => m.getElement().textContent)'), ['H', '1', '2', '3']);
    // Only the markers on or near the canvas are on the map: at street zoom on home the
    // stops half a kilometre south are not; with the whole route in view all are.
    await pageState(page, `(s) => import('./map-view.js').then((m) => m.centerOnHomeOrGps({ force: true }))`);
    await page.waitForFunction(() => document.querySelectorAll('.waypoint-marker-dot').length === 1, null, { timeout: 15000 });
    assert.deepEqual(await page.locator('.waypoint-marker-dot').allTextContents(), ['H']);
    await pageState(page, '(s) => s.map.jumpTo({ center: [7.4200, 43.7326], zoom: 15 })');
    await page.waitForFunction(() => document.querySelectorAll('.waypoint-marker-dot').length === 4, null, { timeout: 15000 });
    assert.deepEqual(await page.locator('.waypoint-marker-dot').allTextContents(), ['H', '1', '2', '3']);
    assert.equal(await page.locator('#route-notes-btn').getAttribute('hidden'), null, 'notes button shown');
    // The stored loop visits the stop that is not due today: it is kept, not driven.
    assert.equal(await pageState(page, '(s) => s.routeData'), null);
    assert.equal(await page.locator('#route-info').textContent(), 'Add waypoints to create a route');
    const copy = await deviceCopy(page, 5);
    assert.equal(copy.waypoints.length, 5, 'the device keeps every published row');
    assert.deepEqual(copy.meta.weekdays, ['Mon', 'Wed']);
    assert.equal(copy.osrmResponse.legs.length, 5);
    assert.deepEqual(pageErrors, []);
    await context.close();
  });

  test('another team with the same route number is never seen', limit, async () => {
    // On a day route 5 is due, so that this team's own stops are there to be listed.
    const { page, context } = await openDriver({ query: 'route=5', fixedTime: WEDNESDAY });
    await page.waitForFunction(() => document.querySelectorAll('#waypoint-list .waypoint-item').length > 0, null, { timeout: 20000 });
    assert.ok(!(await page.locator('#waypoint-list').textContent()).includes('Bravo'));
    await context.close();
    const other = await openDriver({ team: bravo, query: 'route=5', fixedTime: WEDNESDAY });
    await waitForList(other.page, 2);
    assert.deepEqual(await texts(other.page), ['Bravo secret stop', 'Home']);
    await other.context.close();
  });

  test('outside text stays text in the list, tooltips, badges and the context line', limit, async () => {
    const { page, context, pageErrors } = await openDriver({ query: `route=7&driver=${ids.driver}` });
    await waitForList(page, 2);
    const item = listItems(page).first();
    assert.equal(await item.locator('strong').textContent(), '<b>Bold</b> & "quoted" \'single\'');
    assert.equal(await item.getAttribute('title'), '<img src=x onerror="window.__pwned=1">, Town');
    assert.equal(await item.getAttribute('aria-label'), 'Stop 1: <b>Bold</b> & "quoted" \'single\'');
    assert.equal(await item.locator('.waypoint-notes').textContent(), '<script>window.__pwned=2</script>');
    assert.equal(await item.locator('.waypoint-alert').textContent(), '<u>dog</u>');
    assert.equal(await page.locator('#waypoint-list img, #waypoint-list script, #waypoint-list b, #waypoint-list u').count(), 0);
    assert.equal(await item.evaluate((el) => getComputedStyle(el.querySelector('.waypoint-number')).backgroundColor), 'rgb(143, 139, 131)');
    assert.equal(await page.locator('#driver-truck-info').textContent(), 'Dana <i>Driver</i>');
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.deepEqual(pageErrors, []);
    await context.close();
  });

  test('a route past the 1000-row cap lists every stop', limit, async () => {
    const { page, context } = await openDriver({ query: 'route=9' });
    await waitForList(page, 1201);
    assert.equal(await listItems(page).nth(1199).locator('.waypoint-number').textContent(), '1200');
    await context.close();
  });

  test('tilted and turned at street zoom, exactly the markers on the canvas or 80 px beside it are on the map', limit, async () => {
    const { page, context, pageErrors } = await openDriver({ query: 'route=9' });
    await waitForList(page, 1201);
    await mapIdle(page);
    for (const camera of [
      { center: [7.4090, 43.7090], zoom: 17, pitch: 45, bearing: 30 },
      { center: [7.5000, 43.8000], zoom: 17, pitch: 45, bearing: 0 },
      { center: [7.4180, 43.7181], zoom: 17, pitch: 45, bearing: 205 },
      { center: [7.4100, 43.7100], zoom: 15.5, pitch: 20, bearing: 90 },
    ]) {
      // One evaluation: the camera change and the check run before any frame turns the map.
      const seen = await pageState(page, `(s) => {
        s.map.jumpTo(${JSON.stringify(camera)});
        const canvas = s.map.getCanvas();
        const [w, h, m] = [canvas.clientWidth, canvas.clientHeight, 80];
        const out = { attached: [], expected: [], onEdge: [] };
        s.waypointMarkers.forEach((marker, i) => {
          const { x, y } = s.map.project(marker.getLngLat());
          const edge = Math.min(Math.abs(x + m), Math.abs(x - w - m), Math.abs(y + m), Math.abs(y - h - m));
          if (edge < 0.01) out.onEdge.push(i);
          else if (x >= -m && x <= w + m && y >= -m && y <= h + m) out.expected.push(i);
          if (marker.getElement().isConnected && !out.onEdge.includes(i)) out.attached.push(i);
        });
        return out;
      }`);
      assert.deepEqual(seen.attached, seen.expected, JSON.stringify(camera));
      if (camera.center[0] < 7.45) assert.ok(seen.expected.length > 20 && seen.expected.length < 1201, `${seen.expected.length} near the view`);
      else assert.equal(seen.expected.length, 0, 'none far off the route');
    }
    // Those on the map are the numbered dots, in the route's colour.
    const dots = await page.locator('.waypoint-marker-dot').evaluateAll((list) => list.map((d) => [d.textContent, d.style.background]));
    assert.ok(dots.length > 20 && dots.every(([number, colour]) => /^\d+$/.test(number) && colour), JSON.stringify(dots.slice(0, 3)));
    assert.deepEqual(pageErrors, []);
    await context.close();
  });

  test('a failed route-row read and then an offline load keep what the device holds', limit, async () => {
    const first = await openDriver({ query: `route=5&driver=${ids.driver}&truck=${ids.truck}`, fixedTime: WEDNESDAY });
    await waitForList(first.page, 4);
    const { context } = first;
    await first.page.close();

    // The route row and the driver's name fail; the published rows arrive.
    await context.route('**/rest/v1/map_routes*', (route) =>
      route.fulfill({ status: 500, contentType: 'application/json', body: JSON.stringify({ code: 'XX000', message: 'internal error' }) }),
    );
    await context.route('**/rest/v1/map_users*', (route) =>
      route.fulfill({ status: 503, contentType: 'application/json', body: JSON.stringify({ code: 'XX000', message: 'busy' }) }),
    );
    const failed = await openDriver({ context, query: `route=5&driver=${ids.driver}&truck=${ids.truck}`, fixedTime: WEDNESDAY });
    await waitForList(failed.page, 4);
    assert.equal(await failed.page.locator('#driver-truck-info').textContent(), 'Dana <i>Driver</i> · Truck 7 · 3/4 stops today (Wed)');
    const kept = await deviceCopy(failed.page, 5);
    assert.deepEqual(kept.meta.weekdays, ['Mon', 'Wed']);
    assert.equal(kept.meta.notes, ' Mind the market ');
    assert.equal(kept.meta.driverName, 'Dana <i>Driver</i>');
    assert.equal(kept.osrmResponse.legs.length, 5);
    assert.equal(await failed.page.locator('#route-notes-btn').getAttribute('hidden'), null);
    await failed.page.close();

    // Now the backend cannot be reached at all.
    await context.unrouteAll();
    await context.route('**/rest/v1/**', (route) => route.abort('internetdisconnected'));
    const offline = await openDriver({ context, query: `route=5&driver=${ids.driver}&truck=${ids.truck}`, fixedTime: WEDNESDAY });
    await waitForList(offline.page, 4);
    assert.deepEqual(await texts(offline.page), ['1 Rue Grimaldi', '3 Rue Grimaldi', 'Blue Door (4 Rue Grimaldi, Monaco)', 'Home']);
    assert.equal(await offline.page.locator('#driver-truck-info').textContent(), 'Dana <i>Driver</i> · Truck 7 · OFFLINE · 3/4 stops today (Wed)');
    await context.close();
  });

  test('an older backend without route weekdays is read again without them', limit, async () => {
    const selects = [];
    const { page, context } = await openDriver({
      query: 'route=5',
      fixedTime: WEDNESDAY,
      intercept: (ctx) =>
        ctx.route('**/rest/v1/map_routes*', (route) => {
          const select = new URL(route.request().url()).searchParams.get('select');
          selects.push(select);
          if (!select.includes('weekdays')) return route.continue();
          return route.fulfill({
            status: 400,
            contentType: 'application/json',
            body: JSON.stringify({ code: 'PGRST204', message: "Could not find the 'weekdays' column of 'map_routes' in the schema cache" }),
          });
        }),
    });
    await waitForList(page, 5);
    assert.equal(selects.length, 2);
    assert.ok(!selects[1].includes('weekdays'));
    assert.equal(await page.locator('#driver-truck-info').textContent(), '');
    // Every stop is due, so the stored loop fits and is drawn.
    assert.equal(await page.locator('#route-info').textContent(), '2.5 mi • ~10 min');
    await context.close();
  });

  test('no device copy while offline: nothing is shown', limit, async () => {
    const { page, context, logs } = await openDriver({
      query: 'route=5',
      intercept: (ctx) => ctx.route('**/rest/v1/**', (route) => route.abort('internetdisconnected')),
    });
    const said = () => logs.some((line) => line.startsWith('No offline data available for route 5'));
    for (let waited = 0; !said() && waited < 20000; waited += 100) await new Promise((r) => setTimeout(r, 100));
    assert.ok(said(), logs.join('\n'));
    assert.equal(await listItems(page).count(), 0);
    assert.equal(await page.locator('.waypoint-marker').count(), 0);
    assert.equal(await page.locator('#driver-truck-info').textContent(), '');
    await context.close();
  });

  test('a stored run resumes, moves off a serviced target, clamps, and stale records go', limit, async () => {
    const progress = (extra) =>
      JSON.stringify({ schemaVersion: 3, routeNumber: 6, currentStopIndex: 0, routeStarted: true, servicedStopIds: [], savedAt: new Date().toISOString(), ...extra });
    const cases = [
      // stored record, expected current target, serviced ids, record kept
      [progress({ currentStopIndex: 0, servicedStopIds: ['6-1-A'] }), 1, ['6-1-A'], true],
      [progress({ currentStopIndex: 99 }), 3, [], true],
      [progress({ currentStopIndex: 2, savedAt: new Date(Date.now() - 13 * 3600 * 1000).toISOString() }), 0, [], false],
      [progress({ routeNumber: 7, currentStopIndex: 2 }), 0, [], false],
    ];
    for (const [stored, target, serviced, kept] of cases) {
      const { page, context } = await openDriver({ query: 'route=6', storage: { quorvanel_progress: stored } });
      await waitForList(page, 4);
      const current = await listItems(page).evaluateAll((items) => items.findIndex((i) => i.classList.contains('current-target')));
      assert.equal(current, target, stored);
      assert.deepEqual(await pageState(page, '(s) => [...s.servicedStopIds]'), serviced);
      assert.equal(await pageState(page, '(s) => s.routeStarted'), false, 'GO starts the run again');
      assert.equal((await page.evaluate(() => localStorage.getItem('quorvanel_progress'))) !== null, kept, stored);
      if (serviced.length) assert.ok(await listItems(page).first().evaluate((i) => i.classList.contains('completed')));
      await context.close();
    }
  });

  test('a tap on another stop asks first; Cancel changes nothing, Yes retargets and saves', limit, async () => {
    for (const sim of [false, true]) {
      const { page, context } = await openDriver({ query: sim ? 'route=6&sim=1' : 'route=6' });
      await waitForList(page, 4);
      await listItems(page).nth(0).click();
      assert.equal(await page.locator('#jump-confirm').count(), 0, 'the current target does nothing');
      await listItems(page).nth(2).click();
      await page.locator('#jump-confirm.visible').waitFor({ timeout: 15000 });
      assert.equal(await page.locator('#jump-confirm p').textContent(), 'Route to C Street?');
      await page.locator('#jump-confirm .jump-cancel').click();
      await page.locator('.jump-confirm-overlay').waitFor({ state: 'detached', timeout: 15000 });
      assert.equal(await pageState(page, '(s) => s.currentStopIndex'), 0);
      await listItems(page).nth(2).click();
      await page.locator('#jump-confirm .jump-yes').click();
      await page.waitForFunction(() => document.querySelectorAll('#waypoint-list .waypoint-item')[2]?.classList.contains('current-target'), null, { timeout: 15000 });
      assert.equal(await pageState(page, '(s) => s.currentStopIndex'), 2);
      assert.equal(await pageState(page, '(s) => s.servicedStopIds.size'), 0, 'a jump services nothing');
      const stored = JSON.parse(await page.evaluate(() => localStorage.getItem('quorvanel_progress')));
      if (sim) assert.equal(stored, null, 'simulation writes no progress');
      else assert.deepEqual([stored.routeNumber, stored.currentStopIndex, stored.servicedStopIds], [6, 2, []]);
      await context.close();
    }
  });

  test('sidebar: slides out on wide windows, an overlay on narrow ones', limit, async () => {
    const wide = await openDriver({ query: 'route=6', viewport: { width: 1000, height: 700 } });
    await waitForList(wide.page, 4);
    const box = () => wide.page.locator('#sidebar').boundingBox();
    const map = () => wide.page.locator('#map-wrapper').boundingBox();
    assert.deepEqual([(await box()).x, (await box()).width, (await map()).x, (await map()).width], [0, 320, 320, 680]);
    await wide.page.locator('#nav-menu-toggle').dispatchEvent('click');
    await wide.page.waitForFunction(() => document.getElementById('sidebar').getBoundingClientRect().right <= 0, null, { timeout: 15000 });
    assert.ok(await wide.page.evaluate(() => document.body.classList.contains('sidebar-hidden') && document.getElementById('sidebar').classList.contains('desktop-hidden')));
    await wide.page.waitForFunction(() => document.getElementById('map-wrapper').getBoundingClientRect().width === 1000, null, { timeout: 15000 });
    // Narrowing the window drops the wide-window state.
    await wide.page.setViewportSize({ width: 700, height: 700 });
    await wide.page.waitForFunction(() => !document.body.classList.contains('sidebar-hidden'), null, { timeout: 15000 });
    await wide.context.close();

    const narrow = await openDriver({ query: 'route=6', viewport: { width: 700, height: 700 } });
    await waitForList(narrow.page, 4);
    const toggle = narrow.page.locator('#sidebar-toggle');
    assert.equal(await toggle.isVisible(), true);
    assert.equal((await narrow.page.locator('#map-wrapper').boundingBox()).width, 700);
    await toggle.click();
    await narrow.page.waitForFunction(() => document.getElementById('sidebar').getBoundingClientRect().left === 0, null, { timeout: 15000 });
    assert.ok(await narrow.page.locator('#sidebar.mobile-open').count());
    await narrow.page.mouse.click(600, 500);
    await narrow.page.waitForFunction(() => !document.getElementById('sidebar').classList.contains('mobile-open'), null, { timeout: 15000 });
    await narrow.context.close();
  });

  test('weather is asked for at most once per 10 minutes, failures included', limit, async () => {
    const { page, context } = await openDriver({ query: 'route=6', clock: new Date('2026-03-04T10:00:00') });
    const asked = () => services.requests.filter((r) => r.url.pathname === '/v1/forecast').length;
    const before = asked();
    const update = () => page.evaluate(() => import('./hud.js').then((m) => m.maybeUpdateWeather(43.73, 7.42)));
    await page.waitForFunction(() => document.getElementById('nav-weather'), null, { timeout: 20000 });
    await update();
    assert.equal(await page.locator('#nav-weather').textContent(), '73°F Clear');
    mapServices.weather = { nothing: true };
    await page.clock.runFor(9 * 60 * 1000);
    await update();
    assert.equal(asked() - before, 1);
    await page.clock.runFor(60 * 1000 + 1);
    await update();
    assert.equal(asked() - before, 2);
    assert.equal(await page.locator('#nav-weather').textContent(), '73°F Clear', 'a reply without conditions keeps the text');
    mapServices.weather = { current: { temperature_2m: 50.2, weathercode: 63 } };
    await page.clock.runFor(10 * 60 * 1000);
    await update();
    assert.equal(await page.locator('#nav-weather').textContent(), '50°F Rain');
    await context.close();
  });

  test('the device store: version 5 with all four stores (the outbox indexed by row id) from an older database, route records', limit, async () => {
    const { page, context } = await browser.newPage();
    await page.goto(`${backend.url}/shared/settings.js`);
    const result = await page.evaluate(async () => {
      const open = (version, upgrade) => new Promise((resolve, reject) => {
        const request = indexedDB.open('quorvanel-offline', version);
        request.onupgradeneeded = () => upgrade?.(request.result);
        request.onsuccess = () => resolve(request.result);
        request.onerror = () => reject(request.error);
      });
      // A device still on version 2, with a route and a queued row.
      const old = await open(2, (db) => {
        db.createObjectStore('routes', { keyPath: 'routeNumber' }).put({ routeNumber: 3, waypoints: [{ id: 'x' }], meta: null, osrmResponse: null, syncedAt: 1 });
        db.createObjectStore('outbox', { keyPath: 'seq', autoIncrement: true }).add({ table: 'map_truck_locations', row: {} });
      });
      old.close();
      const store = await import('/apps/quorvanel/webapp/offline-store.js');
      const before = await store.getOfflineStatus(3);
      const db = await open(5);
      const tx = db.transaction(['routes', 'outbox', 'gps_log', 'proof_outbox']);
      const shape = {
        version: db.version,
        stores: [...db.objectStoreNames],
        outbox: [tx.objectStore('outbox').keyPath, tx.objectStore('outbox').autoIncrement, [...tx.objectStore('outbox').indexNames], tx.objectStore('outbox').index('rowId').keyPath],
        gps: [tx.objectStore('gps_log').keyPath, [...tx.objectStore('gps_log').indexNames], tx.objectStore('gps_log').index('sessionId').unique],
        proof: [tx.objectStore('proof_outbox').keyPath, [...tx.objectStore('proof_outbox').indexNames], tx.objectStore('proof_outbox').index('openKey').unique],
        queued: await new Promise((resolve) => { const r = tx.objectStore('outbox').count(); r.onsuccess = () => resolve(r.result); }),
      };
      db.close();
      await store.saveRouteOffline(8, { waypoints: [], meta: { name: 'n' } });
      const empty = await store.getOfflineStatus(8);
      const never = await store.getOfflineStatus(99);
      await store.clearRouteOffline(3);
      await store.clearRouteOffline(3);
      return { before, shape, empty, never, cleared: await store.loadRouteOffline(3), record: await store.loadRouteOffline(8) };
    });
    assert.deepEqual(result.before, { hasWaypoints: true, hasOsrm: false, hasMeta: false, syncedAt: 1 });
    assert.deepEqual(result.shape, {
      version: 5,
      stores: ['gps_log', 'outbox', 'proof_outbox', 'routes'],
      outbox: ['seq', true, ['rowId'], 'row.id'],
      gps: ['fixId', ['sessionId'], false],
      proof: ['id', ['openKey'], false],
      queued: 1,
    });
    assert.deepEqual([result.empty.hasWaypoints, result.empty.hasOsrm, result.empty.hasMeta], [false, false, true]);
    assert.ok(Number.isFinite(result.empty.syncedAt));
    assert.deepEqual(result.never, { hasWaypoints: false, hasOsrm: false, hasMeta: false, syncedAt: null });
    assert.equal(result.cleared, null);
    assert.deepEqual([result.record.routeNumber, result.record.osrmResponse, result.record.meta], [8, null, { name: 'n' }]);
    // A database from a newer version makes every operation fail with the database's error.
    const newer = await page.evaluate(async () => {
      await new Promise((resolve) => { const r = indexedDB.deleteDatabase('quorvanel-offline'); r.onsuccess = resolve; });
      await new Promise((resolve) => { const r = indexedDB.open('quorvanel-offline', 6); r.onsuccess = () => { r.result.close(); resolve(); }; });
      const store = await import('/apps/quorvanel/webapp/offline-store.js');
      return store.loadRouteOffline(1).then(() => 'resolved', (error) => error.name);
    });
    assert.equal(newer, 'VersionError');
    await context.close();
  });

  test('the map draws the streets in the bright style, light and dark, following at zoom 17', limit, async () => {
    for (const theme of ['light', 'dark']) {
      const { page, context, pageErrors } = await openDriver({ query: 'route=6', theme });
      await waitForList(page, 4);
      await page.waitForFunction(() => import('./state.js').then(({ state }) => state.mapLoaded && state.map.areTilesLoaded()), null, { timeout: 30000, polling: 250 });
      const view = await pageState(page, '(s) => ({ zoom: s.map.getZoom(), center: s.map.getCenter(), glyphs: s.map.getStyle().glyphs })');
      assert.equal(view.zoom, 17);
      assert.ok(Math.abs(view.center.lat - 43.7352) < 1e-6 && Math.abs(view.center.lng - 7.4215) < 1e-6, 'framed on home');
      assert.equal(view.glyphs, `${services.url}/fonts/{fontstack}/{range}.pbf`);
      const paint = await pageState(page, `(s) => [s.map.getPaintProperty('background', 'background-color'), s.map.getLayoutProperty('highway-name-minor', 'text-rotation-alignment')]`);
      assert.deepEqual(paint[1], 'viewport');
      if (theme === 'dark') assert.equal(paint[0], '#07111f');
      else assert.equal(paint[0], '#f8f4f0');
      // Follow view: the truck low in the view, the map ahead of it.
      await pageState(page, `(s) => import('./map-view.js').then((m) => { s.userLatLng = [43.7325, 7.4197]; m.setFollowView(43.7325, 7.4197); })`);
      const point = await pageState(page, '(s) => s.map.project([7.4197, 43.7325])');
      assert.ok(Math.abs(point.y - 0.74 * 800) < 2, `position at ${point.y}`);
      await mapIdle(page);
      await page.screenshot({ path: path.join(ARTIFACTS_DIR, `driver-map-${theme}.png`) });
      assert.ok(services.requests.some((r) => /^\/planet\/14\/\d+\/\d+\.pbf$/.test(r.url.pathname)), 'vector tiles were asked for');
      assert.deepEqual(pageErrors, []);
      await context.close();
    }
  });
});
