// Curb photos in Chromium against the real local backend, with Street View and Mapillary
// from the fake outside services: an upload and its replacement, another team refused,
// Remove, a Mapillary fetch (the token in the header only), coverage with a key, a
// coverage answer that decides nothing, the route's bulk fetch; then the driver's
// arrival picture online, with Street View refused and offline after a sync. No page
// log, stored row or cache key may hold the key or the token.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { TEST_MS, WAIT_MS, fileLimit, hookLimit, suiteLimit, testLimit } from '../support/limits.js';
import { evaluateWithin } from './browser/harness.js';
import { CURB_JPEG, CURB_PNG, mountCurbImagery, mountGeoServices, mountRasterTiles } from '../../tools/outside-services/outside-services.js';
import { addUsers, enterAs, newTeam, openConsole, sqlText, until } from './admin/support.js';
import { driverWorld, skipReason } from './driver/support.js';

const skip = skipReason({ built: true });
const WAIT = { timeout: WAIT_MS };
const SYNC_MS = 120_000;
fileLimit(import.meta);

const KEY = 'AIzaSyCurbTestKey0123456789abcdefghijk';
const TOKEN = 'MLY|7001|curb-test-token-5f3a';
// Monaco, where the map fakes have streets for the driver's sync.
const P = {
  home: [43.7384, 7.4246],
  A: [43.7311, 7.4197], // coverage, an image: uploads and Remove
  B: [43.7402, 7.427], // no coverage, an image: the Mapillary fetch
  C: [43.7452, 7.429], // coverage, no image: the key's coverage check
  D: [43.736, 7.423], // quota exceeded: coverage left as it was
  E: [43.733, 7.416], // bulk: coverage and an image
  F: [43.734, 7.417], // bulk: neither
  G: [43.735, 7.418], // bulk: has both already, skipped
  H: [43.7395, 7.4255], // the driver's stop: coverage and an uploaded photo
  I: [43.7425, 7.4215], // no imagery at all: a refresh keeps the upload
};
const POINTS = [
  ['A', 'OK', true], ['B', 'ZERO_RESULTS', true], ['C', 'OK', false], ['D', 'OVER_QUERY_LIMIT', true],
  ['E', 'OK', true], ['F', 'ZERO_RESULTS', false], ['G', 'OK', true], ['H', 'OK', false],
].map(([name, coverage, mapillary]) => ({ lat: P[name][0], lon: P[name][1], coverage, mapillary }));

const world = driverWorld();
let backend, pages, browser, services, imagery, team, other;
const ids = {};
const logs = [];

before(async () => {
  if (skip) return;
  ({ backend, pages, browser, services } = await world.start({
    map: true,
    osrm: true,
    mount: ({ services }) => {
      const geo = mountGeoServices(services);
      imagery = mountCurbImagery(services, { key: KEY, token: TOKEN, points: POINTS });
      return { ...geo.settings, ...imagery.settings, QUORVANEL_SETTING_RASTER_TILE_URL_TEMPLATE: mountRasterTiles(services).template };
    },
    pages: true,
  }));
  team = await newTeam(backend, 'Curb Crew');
  other = await newTeam(backend, 'Other Crew');
  await addUsers(backend, team, [{ name: 'Ann', role: 'administrator' }]);
  const t = sqlText(team.id);
  await backend.sql(`INSERT INTO map_home_settings (team_id, name, address, lat, lon) VALUES (${t}, 'Yard', 'Depot, Quai Antoine', ${P.home[0]}, ${P.home[1]})`);
  const customer = await backend.sql(`INSERT INTO map_customers (team_id, name) VALUES (${t}, 'Acme') RETURNING id`);
  const seeded = {
    A: "street_view_status = 'available'",
    D: "street_view_status = 'available'",
    G: `photo_url = 'https://elsewhere.test/g.jpg?v=1', photo_status = 'found', photo_provider = 'mapillary', street_view_status = 'none'`,
  };
  for (const name of Object.keys(P).filter((n) => n !== 'home')) {
    ids[name] = await backend.sql(`INSERT INTO map_waypoints (team_id, customer_id, label, address, lat, lon)
      VALUES (${t}, ${sqlText(customer)}, ${sqlText(name)}, ${sqlText(`${name} Rue Grimaldi`)}, ${P[name][0]}, ${P[name][1]}) RETURNING id`);
    if (seeded[name]) await backend.sql(`UPDATE map_waypoints SET ${seeded[name]} WHERE id = ${sqlText(ids[name])}`);
  }
  const routes = { 1: ['A', 'B', 'C', 'D'], 2: ['E', 'F', 'G'], 3: ['H'], 4: ['I'] };
  for (const [n, stops] of Object.entries(routes)) {
    await backend.sql(`INSERT INTO map_routes (team_id, route_number, name, is_active) VALUES (${t}, ${n}, 'Curb ${n}', true)`);
    for (const [i, name] of stops.entries()) {
      await backend.sql(`INSERT INTO map_route_waypoints (team_id, route_number, waypoint_id, sort_order) VALUES (${t}, ${n}, ${sqlText(ids[name])}, ${i})`);
    }
    await backend.sql(`INSERT INTO map_published_waypoints (team_id, route_number, waypoint_id, nickname, sort_order, is_home, address, lat, lon)
      VALUES (${t}, ${n}, NULL, 'Yard', 0, true, 'Depot, Quai Antoine', ${P.home[0]}, ${P.home[1]})`);
    for (const [i, name] of stops.entries()) {
      await backend.sql(`INSERT INTO map_published_waypoints (team_id, route_number, waypoint_id, nickname, sort_order, is_home, address, lat, lon, street_view_status)
        SELECT ${t}, ${n}, id, label, ${i + 1}, false, address, lat, lon, street_view_status FROM map_waypoints WHERE id = ${sqlText(ids[name])}`);
    }
  }
}, hookLimit);

after(() => world.stop(), hookLimit);

const column = (name, columns) => backend.sql(`SELECT ${columns} FROM map_waypoints WHERE id = ${sqlText(ids[name])}`);
const publishedColumn = (name, columns) => backend.sql(`SELECT ${columns} FROM map_published_waypoints WHERE waypoint_id = ${sqlText(ids[name])}`);
const objectStatus = async (path) => (await fetch(`${backend.url}/storage/v1/object/public/waypoint-photos/${path}`)).status;

async function openConsolePage(forTeam = team, { storage = {} } = {}) {
  const opened = await openConsole(browser, pages.url, forTeam, { wait: false });
  const { page } = opened;
  page.on('console', (m) => logs.push(m.text()));
  page.on('pageerror', (e) => logs.push(String(e)));
  await page.evaluate((entries) => {
    localStorage.removeItem('quorvanel:googleMapsKey');
    localStorage.removeItem('quorvanel:mapillaryToken');
    for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
  }, storage);
  await page.reload();
  return opened;
}

async function openRoute(n, storage) {
  const opened = await openConsolePage(team, { storage });
  const { page } = opened;
  await page.locator('#adminGateGrid .gate-avatar').first().waitFor();
  await enterAs(page, 'Ann');
  await page.click('#tabRoutes');
  await page.locator(`[data-route-card="${n}"]`).click();
  await page.locator('[data-route-wp-row]').first().waitFor();
  return opened;
}

const rowOf = (page, name) => page.locator('[data-route-wp-row]', { has: page.locator(`[data-route-wp-label][value="${name}"]`) });

// Opens the stop's address editor through its curb photo preview; answers its photo block.
async function photoBlock(page, name) {
  const block = page.locator(`#routeStopList [data-wp-photo-block="${ids[name]}"]`);
  if (!(await block.count())) await rowOf(page, name).locator('[data-wp-photo-edit]').click();
  await block.waitFor();
  return block;
}
const statusOf = (page, name) => page.locator(`#routeStopList [data-wp-photo-status="${ids[name]}"]`);
const waitStatus = (page, name, text) => statusOf(page, name).filter({ hasText: text }).waitFor();

function answerPrompts(page, answers) {
  page.on('dialog', (dialog) => {
    const answer = answers.shift();
    return answer === undefined ? dialog.dismiss() : dialog.accept(answer);
  });
}

const loadedImage = (page, selector) =>
  page.waitForFunction((s) => {
    const img = document.querySelector(s);
    return img && img.complete && img.naturalWidth > 0 ? img.currentSrc || img.src : null;
  }, selector, WAIT).then((h) => h.jsonValue());

describe('curb photos in the console', { ...suiteLimit, skip }, () => {
  test('an upload, its replacement, refused bytes and another team refused', testLimit, async () => {
    const { page, context } = await openRoute(1);
    const block = await photoBlock(page, 'A');
    assert.equal(await block.locator('.wp-photo-placeholder').textContent(), 'No photo yet');
    assert.equal(await block.locator('.wp-photo-source').textContent(), 'Street View available');

    const storageWrites = [];
    page.on('request', (r) => r.url().includes('/storage/v1/object/waypoint-photos/') && storageWrites.push(r.url()));
    await block.locator('[data-wp-photo-file]').setInputFiles({ name: 'house.jpg', mimeType: 'image/jpeg', buffer: Buffer.from('<svg onload="alert(1)"/>') });
    await waitStatus(page, 'A', 'Upload failed: The file is not a JPEG, PNG or WebP image');
    assert.deepEqual(storageWrites, [], 'refused before any request');

    await block.locator('[data-wp-photo-file]').setInputFiles({ name: 'house.jpg', mimeType: 'image/jpeg', buffer: CURB_PNG });
    await waitStatus(page, 'A', 'Photo uploaded.');
    const [status, provider, url] = (await column('A', "photo_status || '|' || photo_provider || '|' || photo_url")).split('|');
    assert.deepEqual([status, provider], ['manual', 'manual']);
    assert.match(url, new RegExp(`/storage/v1/object/public/waypoint-photos/${ids.A}\\.png\\?v=\\d+$`), 'the type of the bytes, not of the name');
    assert.equal(await publishedColumn('A', 'photo_url'), url);
    const served = await fetch(url);
    assert.equal(served.headers.get('content-type'), 'image/png');
    assert.equal(await loadedImage(page, `#routeStopList [data-wp-photo-block="${ids.A}"] img[data-wp-photo]`), url);

    await (await photoBlock(page, 'A')).locator('[data-wp-photo-file]').setInputFiles({ name: 'new.jpg', mimeType: 'image/jpeg', buffer: CURB_JPEG });
    await until(async () => (await column('A', 'photo_url')).includes(`${ids.A}.jpg?v=`), 'the replacement');
    await until(async () => (await objectStatus(`${ids.A}.png`)) === 404, 'the older object deleted');
    assert.equal(await objectStatus(`${ids.A}.jpg`), 200);

    // Another team, from its own console page, with the page's own modules.
    const foreign = await openConsolePage(other);
    const refused = await foreign.page.evaluate(async ([id, bytes]) => {
      const { supabase } = await import('/shared/supabase.js');
      const photos = await import('/shared/waypoint-photos.js');
      const file = new Blob([new Uint8Array(bytes)], { type: 'image/jpeg' });
      const upload = await photos.uploadManualWaypointPhoto(supabase, { waypointId: id, file }).then(() => 'stored', (e) => e.message);
      const removed = await supabase.storage.from('waypoint-photos').remove([`${id}.jpg`]);
      return { upload, removed: removed.data };
    }, [ids.A, [...CURB_JPEG]]);
    assert.match(refused.upload, /row-level security/);
    assert.deepEqual(refused.removed, []);
    assert.equal(await objectStatus(`${ids.A}.jpg`), 200, 'the photo stays');
    await foreign.context.close();
    await context.close();
  });

  test('Remove deletes the objects and resets the columns to "pending", Street View kept', testLimit, async () => {
    const { page, context } = await openRoute(1);
    const block = await photoBlock(page, 'A');
    await block.locator('[data-wp-photo-action="remove"]').click();
    await waitStatus(page, 'A', 'Photo removed.');
    assert.equal(await objectStatus(`${ids.A}.jpg`), 404);
    const want = "|||pending|available";
    const columns = "photo_url || '|' || photo_provider || '|' || photo_ref || '|' || photo_status || '|' || street_view_status";
    assert.equal(await column('A', columns), want);
    assert.equal(await publishedColumn('A', columns), want);
    assert.equal(await (await photoBlock(page, 'A')).locator('[data-wp-photo-action="remove"]').count(), 0);
    await context.close();
  });

  test('a Mapillary fetch asks for the token, sends it in the header only and caches the image', testLimit, async () => {
    const { page, context } = await openRoute(1);
    answerPrompts(page, [`  ${TOKEN}  `]);
    const before = services.requests.length;
    await (await photoBlock(page, 'B')).locator('[data-wp-photo-action="fetch"]').click();
    await waitStatus(page, 'B', 'Mapillary cached (offline)');
    assert.equal(await page.evaluate(() => localStorage.getItem('quorvanel:mapillaryToken')), TOKEN);
    const searches = services.requests.slice(before).filter((r) => r.url.pathname.startsWith('/mapillary/'));
    assert.equal(searches[0]?.url.pathname, '/mapillary/images');
    assert.match(searches[1]?.url.pathname ?? '', /^\/mapillary\/thumb\/\d+\.jpg$/);
    assert.equal(imagery.tokenInUrl, 0, 'the token never in an address');
    assert.equal(await column('B', "photo_status || '|' || photo_provider || '|' || photo_attribution || '|' || (photo_url LIKE '%/' || id || '.jpg?v=%')::text"),
      'found|mapillary|© @curbside via Mapillary (CC BY-SA)|true');
    const block = await photoBlock(page, 'B');
    await loadedImage(page, `#routeStopList [data-wp-photo-block="${ids.B}"] img[data-wp-photo]`);
    assert.equal(await block.locator('.wp-photo-source').textContent(), 'Mapillary · Jul 2023 — © @curbside via Mapillary (CC BY-SA)');

    // The customer view shows the same stop's thumbnail, which opens its editor.
    await page.click('#tabClients');
    await page.locator('#clientList .record-row', { hasText: 'Acme' }).click();
    await loadedImage(page, `#clientTable [data-wp-photo-edit="${ids.B}"] img[data-wp-photo]`);
    await page.locator(`#clientTable [data-wp-photo-edit="${ids.B}"]`).click();
    await page.locator(`#clientTable [data-wp-editor="${ids.B}"]:not([hidden]) [data-wp-photo-block="${ids.B}"] [data-wp-photo-action="remove"]`).waitFor();
    await context.close();
  });

  test('coverage with a key shows the live image; a quota answer leaves coverage unchanged', testLimit, async () => {
    const { page, context } = await openRoute(1);
    answerPrompts(page, [KEY]);
    await page.locator('#routeCurbPhotoActions [data-curb="key"]').click();
    await page.locator('#googleKeyStatus', { hasText: 'Key set on this device.' }).waitFor();
    await (await photoBlock(page, 'C')).locator('[data-wp-photo-action="fetch"]').click();
    await waitStatus(page, 'C', 'Street View available (live)');
    assert.equal(await column('C', "street_view_status || '|' || street_view_pano_id || '|' || coalesce(photo_status, 'unset')"), `available|pano-${P.C[0]}-${P.C[1]}|unset`);
    assert.equal(await publishedColumn('C', 'street_view_status'), 'available');
    const src = await loadedImage(page, `#routeStopList [data-wp-photo-block="${ids.C}"] img[data-wp-photo]`);
    assert.ok(src.startsWith(`${services.url}/maps/api/streetview?size=640x400&location=`), src);
    assert.equal(await (await photoBlock(page, 'C')).locator('.wp-photo-source').textContent(), 'Google Street View (live)');

    await (await photoBlock(page, 'D')).locator('[data-wp-photo-action="fetch"]').click();
    await waitStatus(page, 'D', 'Nothing fetched.');
    assert.equal(await column('D', "street_view_status || '|' || coalesce(street_view_checked_at::text, 'never')"), 'available|never');
    await context.close();
  });

  test('a refresh that finds no imagery keeps the uploaded photo and its object', testLimit, async () => {
    const { page, context } = await openRoute(4, { 'quorvanel:mapillaryToken': TOKEN });
    await (await photoBlock(page, 'I')).locator('[data-wp-photo-file]').setInputFiles({ name: 'house.png', mimeType: 'image/png', buffer: CURB_PNG });
    await waitStatus(page, 'I', 'Photo uploaded.');
    const columns = "photo_status || '|' || photo_provider || '|' || photo_attribution || '|' || photo_url";
    const uploaded = await column('I', columns);
    assert.match(uploaded, /^manual\|manual\|Uploaded photo\|.*\.png\?v=\d+$/);
    await (await photoBlock(page, 'I')).locator('[data-wp-photo-action="fetch"]').click();
    await waitStatus(page, 'I', 'Nothing fetched.');
    assert.equal(await column('I', columns), uploaded);
    assert.equal(await publishedColumn('I', 'photo_status || photo_url'), `manual${uploaded.split('|')[3]}`);
    assert.equal(await objectStatus(`${ids.I}.png`), 200);
    await loadedImage(page, `#routeStopList [data-wp-photo-block="${ids.I}"] img[data-wp-photo]`);
    await context.close();
  });

  test('the bulk fetch visits the stops without imagery and counts what it found', testLimit, async () => {
    const { page, context } = await openRoute(2, { 'quorvanel:googleMapsKey': KEY, 'quorvanel:mapillaryToken': TOKEN });
    await page.locator('#routeCurbPhotoActions [data-curb="fetch"]').click();
    await page.locator('#fetchRoutePhotosStatus', { hasText: 'Done: 1 Street View, 1 Mapillary cached, 1 without imagery.' }).waitFor();
    const columns = "photo_status || '|' || street_view_status";
    assert.deepEqual([await column('E', columns), await column('F', columns), await column('G', columns)], ['found|available', 'none|none', 'found|none']);
    assert.equal(await publishedColumn('E', columns), 'found|available');
    assert.equal(await page.locator('#routeCurbPhotoActions [data-curb="fetch"]').isDisabled(), false);
    await context.close();
  });

  test('no log line, stored row or cache key holds the key or the token', testLimit, async () => {
    for (const secret of [KEY, TOKEN]) {
      for (const line of logs) assert.ok(!line.includes(secret), line);
      for (const table of ['map_waypoints', 'map_published_waypoints']) {
        assert.equal(await backend.sql(`SELECT count(*) FROM ${table} x WHERE row_to_json(x)::text LIKE ${sqlText(`%${secret.slice(0, 20)}%`)}`), '0', table);
      }
    }
  });
});

describe('the driver\'s arrival picture', { ...suiteLimit, skip }, () => {
  test('live online, the cached photo with Street View refused and offline after a sync', { timeout: TEST_MS + SYNC_MS }, async () => {
    // The office's upload for H, as the console writes it.
    const upload = await team.client.storage.from('waypoint-photos').upload(`${ids.H}.jpg`, new Blob([CURB_JPEG], { type: 'image/jpeg' }), { upsert: true });
    assert.equal(upload.error, null);
    const photoUrl = `${team.client.storage.from('waypoint-photos').getPublicUrl(`${ids.H}.jpg`).data.publicUrl}?v=7`;
    await backend.sql(`UPDATE map_published_waypoints SET photo_url = ${sqlText(photoUrl)}, photo_status = 'manual', street_view_status = 'available'
      WHERE waypoint_id = ${sqlText(ids.H)}`);

    const { page: first, context } = await browser.newPage({ geolocation: { latitude: P.home[0], longitude: P.home[1], accuracy: 5 } });
    const driverLogs = [];
    await context.addInitScript(([session, token, key]) => {
      localStorage.setItem('quorvanel_team_session', JSON.stringify(session));
      localStorage.setItem('quorvanel_device_token', token);
      localStorage.setItem('quorvanel:googleMapsKey', key);
    }, [{ teamId: team.id, teamName: team.name, loginName: team.login }, team.token, KEY]);
    // Each page of the driver app on route 3, its stops loaded (from the backend, or from
    // the device when the backend is gone). A document reuses an image it has shown, so
    // each case that needs a fresh answer for the same address gets a page of its own.
    const openDriver = async (page) => {
      page.on('console', (m) => driverLogs.push(m.text()));
      await page.goto(`${pages.url}/apps/quorvanel/webapp/?route=3`, { waitUntil: 'domcontentloaded' });
      await page.waitForFunction(() => Boolean(navigator.serviceWorker.controller), null, WAIT);
      await until(() => page.evaluate(async () => (await import('/apps/quorvanel/webapp/state.js')).state.waypoints.length === 2), 'the route\'s stops');
      return page;
    };
    const arrive = (page) =>
      page.evaluate(async () => {
        const { state } = await import('/apps/quorvanel/webapp/state.js');
        window.showArrivalPopup(state.waypoints[1], 1, 2);
      });

    services.faults.set('^/maps/api/streetview$', { mode: 'refuse' });
    const page = await openDriver(first);
    await arrive(page);
    assert.equal(await loadedImage(page, '#arrival-popup .arrival-photo-wrap img.arrival-photo'), photoUrl, 'the cached photo after the live one failed');

    services.faults.delete('^/maps/api/streetview$');
    await arrive(page);
    const live = await loadedImage(page, '#arrival-popup .arrival-photo-wrap img.arrival-photo');
    assert.ok(live.startsWith(`${services.url}/maps/api/streetview?`), live);
    assert.equal(await page.locator('.arrival-photo').getAttribute('alt'), 'Photo of H');
    await page.locator('.arrival-photo').click();
    await page.locator('.photo-lightbox img').waitFor();
    assert.equal(await page.locator('.photo-lightbox-close').getAttribute('aria-label'), 'Close');
    await page.locator('.photo-lightbox').click();
    await page.locator('.photo-lightbox').waitFor({ state: 'detached' });

    // The sync fills the tile cache of the route's whole area first: slow on a busy machine.
    const synced = await evaluateWithin(page, SYNC_MS, async () => {
      const { syncOfflineNow } = await import('/apps/quorvanel/webapp/offline-status.js');
      await syncOfflineNow(3);
      const cache = await caches.open('quorvanel-tiles-v3');
      return (await cache.keys()).map((r) => r.url);
    });
    assert.ok(synced.includes(photoUrl), 'the sync cached the photo');
    assert.ok(synced.every((u) => !u.includes(KEY) && !u.includes('/maps/api/streetview')), 'no live address cached');

    // Offline: the backend (and with it the bucket) gone, Street View unreachable.
    await backend.stop();
    backend = null;
    services.faults.set('^/maps/api/streetview$', { mode: 'refuse' });
    const offline = await openDriver(await context.newPage());
    await arrive(offline);
    assert.equal(await loadedImage(offline, '#arrival-popup img.arrival-photo'), photoUrl, 'the cached photo offline');
    for (const line of driverLogs) assert.ok(!line.includes(KEY) && !line.includes(TOKEN), line);
    await context.close();
  });
});
