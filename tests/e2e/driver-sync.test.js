// Route sync in the driver app against the real local backend with published Monaco
// routes: the start gate's SYNC and GO, the precompute written to the route row, a tile
// server that cannot be read, a dropped routing answer, a partial tile download, the
// graph step through the desktop shell object, the run-start check; then the service
// worker for real (the outside services stopped and the backend's REST refused), and the
// admin console's sync action on a fixture page.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { startOutsideServices } from '../../tools/outside-services/outside-services.js';
import { WAIT_MS, fileLimit, hookLimit, suiteLimit, testLimit } from '../support/limits.js';
import { driverWorld, must, signedIn, skipReason, vendorFromCheckout } from './driver/support.js';

fileLimit(import.meta);

const skip = skipReason({ built: true });
const WAIT = { timeout: WAIT_MS };

// Four stops in Monaco, the first the depot.
const MONACO_STOPS = [
  [43.7384, 7.4246],
  [43.7311, 7.4197],
  [43.7402, 7.4270],
  [43.7452, 7.4290],
];
const ROUTES = { main: 31, flaky: 32, prefetch: 33, console: 34 };

const world = driverWorld();
let backend;
let browser;
let services;
let street;
let osrm;
let team;

before(async () => {
  if (skip) return;
  ({ backend, browser, services, osrm } = await world.start({
    map: true,
    osrm: true,
    // The pages (and the service worker, which reads the settings itself) are aimed at the
    // fakes through the page server's settings rewrite.
    async mount({ services: fakes }) {
      street = await startOutsideServices();
      fakes.route('GET', '/no-content', (req, res) => res.writeHead(204).end());
      fakes.route('POST', '/planet/7/1/1.pbf', (req, res) => res.writeHead(200).end('posted'));
      street.routePrefix('GET', '/', (req, res) => res.writeHead(200, { 'content-type': 'image/jpeg' }).end('jpeg'));
      return { QUORVANEL_SETTING_STREET_VIEW_BASE_URL: street.url };
    },
    teams: [['monaco', 'sync pass 1', 'Monaco depot']],
  }));
  const [{ id: teamId, client, token }] = world.teams;
  team = { token, session: { teamId, teamName: 'Monaco depot', loginName: 'monaco' } };
  await must(
    client.from('map_routes').insert(
      Object.values(ROUTES).map((n) => ({ route_number: n, name: `Harbour ${n}`, notes: n === ROUTES.main ? 'Gate code 4410' : null, is_active: true })),
    ),
    'routes',
  );
  const shift = { [ROUTES.prefetch]: 0.012 };
  await must(
    client.from('map_published_waypoints').insert(
      Object.values(ROUTES).flatMap((n) =>
        MONACO_STOPS.map(([lat, lon], i) => ({
          route_number: n,
          sort_order: i,
          is_home: i === 0,
          address: i === 0 ? 'Depot, Quai Antoine' : `${i} Rue Grimaldi`,
          lat: lat + (shift[n] ?? 0),
          lon: lon + (shift[n] ?? 0),
        })),
      ),
    ),
    'published stops',
  );
}, hookLimit);

after(async () => {
  await world.stop();
  await street?.stop();
}, hookLimit);

async function openDriverApp(routeNumber, { shell, context: existing } = {}) {
  const opened = existing ? { context: existing, page: await existing.newPage() } : await browser.newPage({ shell });
  if (!existing) {
    await vendorFromCheckout(opened.context);
    await signedIn(opened.context, team.session, team.token);
  }
  opened.logs = [];
  opened.page.on('console', (message) => opened.logs.push(message.text()));
  await opened.page.goto(`${backend.url}/apps/quorvanel/webapp/?route=${routeNumber}`, { waitUntil: "domcontentloaded" });
  return opened;
}

// The run start of the page, or, until the route line's module is in, a stand-in that
// keeps the check in front of it.
async function ensureStartRoute(page) {
  await page.evaluate(async () => {
    if (window.startRoute) return;
    const { hooks } = await import('./hooks.js');
    window.startRoute = () => {
      if (hooks.routeStartBlocked()) return;
      window.__quorvanelRouteActive = true;
      document.getElementById('arrival-popup')?.remove();
    };
  });
}

const goButton = (page) => page.locator('#route-go-btn');
const waitGo = (page, text) =>
  page.waitForFunction((t) => document.getElementById('route-go-btn')?.textContent === t, text, WAIT).catch(async (error) => {
    const seen = await page.evaluate(() => [document.getElementById('route-go-btn')?.textContent ?? 'no gate',
      document.querySelector('.gate-not-synced')?.textContent ?? '', [...document.querySelectorAll('.offline-warning')].map((t) => t.textContent).join(' / ')]);
    throw new Error(`${error.message}: the gate shows ${JSON.stringify(seen)}`);
  });
const toastText = (page, pattern) =>
  page.waitForFunction((p) => [...document.querySelectorAll('.offline-warning')].some((t) => new RegExp(p).test(t.textContent)), pattern, WAIT);
const deviceRecord = (page, n) =>
  page.evaluate(async (routeNumber) => {
    const { loadRouteOffline } = await import('./offline-store.js');
    return loadRouteOffline(routeNumber);
  }, n);
// The precompute's requests: the page's own routing writes six decimals, the precompute
// plain ones, so the two can be told apart (and a fault aimed at one alone).
const PRECOMPUTE_PATH = '^/route/v1/driving/7\\.4246,';
const precomputeRequests = () => osrm.requests().filter((r) => new RegExp(PRECOMPUTE_PATH).test(r.url.pathname));
const tileRequests = () => services.requests.filter((r) => /^\/planet\/\d+\//.test(r.url.pathname)).length;
const routeRow = (n) =>
  backend.sql(`SELECT (polyline_coords IS NOT NULL)::text || (tile_bbox IS NOT NULL)::text || (osrm_response IS NOT NULL)::text FROM map_routes WHERE route_number = ${n}`);

describe('route sync in the driver app', { ...suiteLimit, skip }, () => {
  test('a tile server that cannot be read keeps SYNC; the next sync gives GO, the row and the device copy', testLimit, async () => {
    services.faults.set('^/planet$', { mode: 'refuse' });
    const { page, pageErrors } = await openDriverApp(ROUTES.main);
    await waitGo(page, 'SYNC');
    assert.match(await page.locator('.gate-heading').textContent(), /^Ready to start Harbour 31$/);
    assert.equal(await page.locator('.gate-notes').textContent(), 'Gate code 4410');
    await page.waitForFunction(() => /\(Waypoints, Directions, Route meta, Map tiles\)|\(Directions, Map tiles\)|\(Map tiles\)/.test(document.querySelector('.gate-not-synced')?.textContent ?? ''), null, WAIT);
    await goButton(page).click();
    await toastText(page, '^Sync failed: Tile server unreachable — press Shift\\+D for details$');
    await page.waitForFunction(() => document.getElementById('nav-config-toggle').dataset.state === 'needs-sync', null, WAIT);
    await waitGo(page, 'SYNC');
    assert.match(await page.locator('.gate-not-synced').textContent(), /\(Map tiles\) — sync before starting\.$/);
    // The precompute ran before the tile step and wrote the row's three columns.
    assert.equal(await routeRow(ROUTES.main), 'truetruetrue');
    assert.equal(precomputeRequests().length, 1);

    services.faults.delete('^/planet$');
    const before = tileRequests();
    await goButton(page).click();
    await waitGo(page, 'GO →');
    assert.equal(await page.locator('.gate-not-synced').count(), 0);
    assert.ok(tileRequests() > before);
    assert.equal(precomputeRequests().length, 1, 'the stored precompute is used again');
    const record = await deviceRecord(page, ROUTES.main);
    assert.equal(record.waypoints.length, 4);
    assert.equal(record.meta.notes, 'Gate code 4410');
    assert.deepEqual(record.meta.weekdays, []);
    assert.ok(record.osrmResponse.legs.length === 4);
    assert.equal(await page.locator('#nav-config-toggle').getAttribute('data-state'), 'ready');

    // A second sync downloads nothing.
    const again = tileRequests();
    await page.evaluate(async (n) => (await import('./offline-status.js')).syncOfflineNow(n), ROUTES.main);
    assert.equal(tileRequests(), again);

    await ensureStartRoute(page);
    await goButton(page).click();
    await page.waitForFunction(() => window.__quorvanelRouteActive === true, null, WAIT);
    assert.deepEqual(pageErrors, []);
    await page.context().close();
  });

  test('a dropped routing answer is asked again; 11 % failed tiles give the partial toast and keep SYNC', testLimit, async () => {
    services.faults.set(PRECOMPUTE_PATH, { mode: 'drop', times: 1 });
    const { page, context } = await openDriverApp(ROUTES.flaky);
    await waitGo(page, 'SYNC');
    await page.evaluate(() => caches.delete('quorvanel-tiles-v3'));
    services.faults.set('^/planet/14/', { mode: 'refuse' });
    const before = precomputeRequests().length;
    await goButton(page).click();
    await toastText(page, '^Sync failed: Only cached \\d+/\\d+ tiles \\(\\d+ failed\\)\\. Connection unstable; tap Sync now again to top up\\. — press Shift\\+D');
    services.faults.delete('^/planet/14/');
    assert.equal(services.faults.get(PRECOMPUTE_PATH)?.times ?? 0, 0);
    assert.equal(precomputeRequests().length - before, 2);
    assert.equal(await routeRow(ROUTES.flaky), 'truetruetrue');
    const attempt = await page.evaluate(() => window._syncDebug.attempts.at(-1));
    assert.ok(attempt.events.some((e) => e.data === 'OSRM slow, retrying (attempt 2)…'));
    assert.equal(attempt.result.partial, true);
    await waitGo(page, 'SYNC');
    await context.close();
  });

  test('in the shell the graph is built over the box ± 0.08; a refused build still gives GO', testLimit, async () => {
    const built = [];
    const { page, context, shell } = await openDriverApp(ROUTES.main, {
      shell: {
        build_routing_graph: (args) => {
          built.push(args);
          throw 'Overpass unreachable';
        },
        has_routing_graph: false,
      },
    });
    await waitGo(page, 'GO →');
    const record = await deviceRecord(page, ROUTES.main);
    await page.evaluate(async (n) => (await import('./offline-status.js')).syncOfflineNow(n), ROUTES.main);
    const box = record.meta.tile_bbox;
    assert.equal(built.length, 1);
    for (const [side, sign] of [['south', -1], ['west', -1], ['north', 1], ['east', 1]]) {
      assert.ok(Math.abs(built[0][side] - (box[side] + sign * 0.08)) < 1e-9, side);
    }
    assert.equal(built[0].routeNumber, ROUTES.main);
    const reroute = await page.evaluate(() => window._syncDebug.attempts.at(-1).result.rerouteResult);
    assert.deepEqual(reroute, { ok: false, reason: 'Reroute graph build failed: Overpass unreachable' });
    await waitGo(page, 'GO →');
    // Before a run the directions bar (and its CONFIG button) is hidden: press it anyway.
    await page.evaluate(() => document.getElementById('nav-config-toggle').click());
    const row = page.locator('#offline-footer .offline-item[data-key="reroute"]');
    await row.waitFor(WAIT);
    assert.equal(await row.textContent(), '✗Reroute directionsOptional — online fallback');
    assert.equal(await page.locator('#offline-footer .config-title').textContent(), '● CONFIG READY');
    assert.ok(shell.calls.some((c) => c.name === 'has_routing_graph'));
    await context.close();
  });

  test('a run start without the map tiles is refused, naming them, and opens the CONFIG sheet', testLimit, async () => {
    const { page, context } = await openDriverApp(ROUTES.main);
    await waitGo(page, 'GO →');
    await page.evaluate(() => caches.delete('quorvanel-tiles-v3'));
    await page.evaluate(async () => (await import('./offline-status.js')).updateOfflineStatusPanel());
    await waitGo(page, 'SYNC');
    await ensureStartRoute(page);
    await page.evaluate(() => window.startRoute());
    await toastText(page, '^Route not synced \\(Map tiles\\)\\. Tap SYNC to start\\.$');
    assert.equal(await page.locator('#offline-footer').isVisible(), true);
    assert.notEqual(await page.evaluate(() => window.__quorvanelRouteActive), true);
    assert.equal(await page.locator('#offline-footer [data-offline-sync]').textContent(), 'Sync now');
    await context.close();
  });
});

// The page's own policy allows no inline script, so the fixture's code runs from the test
// (not awaited, as a module script of the page would run).
const ADMIN_FIXTURE = `<!doctype html><title>route sync</title>
<div id="sync-bar-31"></div><div id="route-sync-action-31"></div>
<div id="sync-bar-34"></div><div id="route-sync-action-34"></div>
<script src="/apps/quorvanel/webapp/vendor/supabase.js"></script>`;
function startAdminFixture() {
  void (async () => {
    const { createBackendClient } = await import('/shared/supabase.js');
    const { mountRouteSync } = await import('/admin/route-sync.js');
    const client = createBackendClient({ createClient: globalThis.supabase.createClient });
    const boxes = new Map();
    async function reloadAllTables() {
      const { data } = await client.from('map_routes').select('route_number,tile_bbox');
      for (const row of data ?? []) boxes.set(row.route_number, row.tile_bbox);
    }
    await reloadAllTables();
    const sync = mountRouteSync({ client, reloadAllTables, tileBboxOf: (n) => boxes.get(n) ?? null });
    window.routeSync = sync;
    await sync.updateRouteSyncActions([31, 34]);
  })();
}

describe('the service worker', { ...suiteLimit, skip }, () => {
  test('serves the synced map with the world gone; 504 for the rest; stores only good tile answers', testLimit, async () => {
    const { page, context } = await browser.newPage();
    await vendorFromCheckout(context);
    await signedIn(context, team.session, team.token);
    // An older generation of the tile cache, from before this worker.
    await page.goto(`${backend.url}/apps/quorvanel/webapp/no-such-page`);
    await page.evaluate(async () => (await caches.open('quorvanel-tiles-v2')).put('/old', new Response('old')));
    const opened = await openDriverApp(ROUTES.main, { context });
    const app = opened.page;
    await app.waitForFunction(() => Boolean(navigator.serviceWorker.controller), null, WAIT);
    await app.waitForFunction(async () => !(await caches.keys()).includes('quorvanel-tiles-v2'), null, WAIT);
    // The route's row already holds its precompute, so the device copy made by the route
    // load lacks only the tiles, which the worker's own prefetch may bring while the gate
    // is up: the gate may turn from SYNC to GO by itself, and a click meant for SYNC would
    // start the run. The sync is asked for directly, whatever the gate shows meanwhile.
    await app.locator('#route-go-btn').waitFor(WAIT);
    await app.evaluate(async (n) => (await import('./offline-status.js')).syncOfflineNow(n), ROUTES.main);
    await waitGo(app, 'GO →');

    // A route's prefetch that gets no tile at all ends with its count, not "Offline ready".
    await app.evaluate(() => caches.delete('quorvanel-tiles-v3'));
    services.faults.set('^/planet/\\d', { mode: 'refuse' });
    const other = await openDriverApp(ROUTES.prefetch, { context });
    await other.page.locator('#prefetch-bar.error').waitFor(WAIT).catch(async (error) => {
      const bar = await other.page.evaluate(() => document.getElementById('prefetch-bar')?.outerHTML ?? 'no bar');
      throw new Error(`${error.message}\n${bar}\n${other.logs.join('\n')}`);
    });
    assert.match(await other.page.locator('#prefetch-bar .prefetch-label').textContent(), /^Cached 0\/\d+ tiles$/);
    assert.ok(other.logs.some((line) => /^Tile prefetch done: \d+\/\d+ cached$/.test(line)), other.logs.join("\n"));
    await other.page.close();
    services.faults.delete('^/planet/\\d');
    await app.evaluate(async (n) => (await import('./offline-status.js')).syncOfflineNow(n), ROUTES.main);
    await waitGo(app, 'GO →');

    // The console's sync action, on a page of the console's folder (outside the worker).
    const admin = await context.newPage();
    const adminLogs = [];
    admin.on('console', (m) => adminLogs.push(m.text()));
    admin.on('pageerror', (e) => adminLogs.push(String(e)));
    // A document the backend itself answered (a page answered by the test would count
    // as a public one, refused loopback requests), written over with the fixture.
    await admin.goto(`${backend.url}/admin/route-sync.js`);
    adminLogs.length = 0;
    await admin.setContent(ADMIN_FIXTURE);
    await admin.evaluate(startAdminFixture);
    await admin
      .waitForFunction(() => document.querySelector('#route-sync-action-31')?.textContent === 'Synced', null, WAIT)
      .catch(async (error) => {
        throw new Error(`${error.message}: cell "${await admin.locator('#route-sync-action-31').textContent()}"; ${adminLogs.join(' | ')}`);
      });
    await admin.locator('#route-sync-action-34 button').click();
    await admin
      .waitForFunction(() => document.querySelector('#route-sync-action-34')?.textContent === 'Synced', null, WAIT)
      .catch(async (error) => {
        throw new Error(`${error.message}: bar "${await admin.locator('#sync-bar-34').textContent()}"; ${adminLogs.join(' | ')}`);
      });
    // The finished bar is cleared once the cell says "Synced"; the attempt log keeps the run.
    assert.equal(await admin.locator('#sync-bar-34').textContent(), '');
    const adminAttempt = await admin.evaluate(() => window.routeSync.syncDebug.attempts.at(-1));
    assert.deepEqual([adminAttempt.side, adminAttempt.routeNumber, adminAttempt.result.ok], ['admin', 34, true]);
    assert.ok(adminAttempt.events.some((e) => e.data === 'Synced'));
    assert.equal(await admin.evaluate(() => navigator.serviceWorker.controller), null);
    const consoleRecord = await deviceRecord(app, ROUTES.console);
    assert.deepEqual([consoleRecord.meta.name, consoleRecord.meta.notes, consoleRecord.meta.weekdays], ['Harbour 34', '', []]);
    // The route list's one read of the device store answers as the check of each route
    // does, over records missing a part and boxes the cache does or does not cover.
    const box = JSON.parse(await backend.sql(`SELECT tile_bbox FROM map_routes WHERE route_number = ${ROUTES.main}`));
    const answers = await admin.evaluate(async (synced) => {
      const store = await import('/apps/quorvanel/webapp/offline-store.js');
      const whole = { waypoints: [{ lat: 43.7, lon: 7.4 }], meta: { name: 'x' }, osrmResponse: { legs: [] } };
      const cases = [
        [901, null, synced],
        [902, { ...whole, waypoints: [] }, synced],
        [903, { ...whole, osrmResponse: null }, synced],
        [904, whole, synced],
        [905, whole, { ...synced, west: String(synced.west) }],
        [906, whole, { west: 100, south: 10, east: 100.01, north: 10.01 }],
        [907, whole, null],
      ];
      for (const [n, record] of cases) if (record) await store.saveRouteOffline(n, record);
      const routes = cases.map(([routeNumber, , tileBbox]) => ({ routeNumber, tileBbox }));
      const each = [];
      for (const { routeNumber, tileBbox } of routes) if (await store.isDeviceFullySynced(routeNumber, tileBbox)) each.push(routeNumber);
      return { each, once: [...(await store.deviceSyncedRoutes(routes))].sort() };
    }, box);
    assert.deepEqual(answers, { each: [904], once: [904] });
    await admin.close();

    services.faults.set('^/planet/2/', { mode: 'empty' });
    const tile = `${services.url}/planet/14/8529/5974.pbf`;
    const far = `${services.url}/planet/14/100/100.pbf`;
    const probe = await app.evaluate(async ({ base, streetUrl }) => {
      const cache = await caches.open('quorvanel-tiles-v3');
      const noContent = await fetch(`${base}/no-content`);
      const empty = await fetch(`${base}/planet/2/1/1.pbf`);
      const post = await fetch(`${base}/planet/7/1/1.pbf`, { method: 'POST', body: 'x' });
      const photo = await fetch(`${streetUrl}/storage/v1/object/public/waypoint-photos/sv.jpg`);
      return {
        noContent: [noContent.status, Boolean(await cache.match(`${base}/no-content`))],
        empty: [empty.status, Boolean(await cache.match(`${base}/planet/2/1/1.pbf`))],
        post: [post.status, await post.text()],
        photo: [photo.status, Boolean(await caches.match(`${streetUrl}/storage/v1/object/public/waypoint-photos/sv.jpg`))],
      };
    }, { base: services.url, streetUrl: street.url });
    assert.deepEqual(probe.noContent, [204, false]);
    assert.deepEqual(probe.post, [200, 'posted']);
    assert.deepEqual(probe.photo, [200, false]);
    assert.equal(probe.empty[1], false);
    assert.ok(await app.evaluate(async (url) => Boolean(await caches.match(url)), tile), 'the synced tile is cached');

    // The outside world goes: the fakes stop and the backend's REST is refused.
    await services.stop();
    await context.route(`${backend.url}/rest/**`, (route) => route.abort('internetdisconnected'));
    await app.reload();
    await app.locator('#waypoint-list .waypoint-item, #waypoint-list li, #waypoint-list > *').first().waitFor(WAIT);
    await app.waitForFunction(() => /OFFLINE/.test(document.getElementById('driver-truck-info').textContent), null, WAIT);
    await waitGo(app, 'GO →');
    const offline = await app.evaluate(async ({ tileUrl, farUrl }) => {
      const hit = await fetch(tileUrl);
      const miss = await fetch(farUrl);
      return { hit: [hit.status, (await hit.arrayBuffer()).byteLength > 0], miss: [miss.status, miss.statusText] };
    }, { tileUrl: tile, farUrl: far });
    assert.deepEqual(offline, { hit: [200, true], miss: [504, 'Offline, no cached tile'] });
    await context.close();
  });
});
