// The spreadsheet import in Chromium against the real local backend, with Nominatim,
// the Google geocoder and the tiles from the fake outside services: a two-sheet workbook
// with a repeated and an unresolvable address, Cancel writing nothing, the review from
// the keyboard (the focus held inside, Escape cancelling), the review's actions, Search
// with coordinates (no geocoder request) and with an address, placing and dragging the
// pin, a write refused mid-commit and the second press that completes it (every row
// once, numbers never used before), hostile names kept inert, no Google key in anything
// the page logs; and one small list written as CSV in UTF-8, UTF-8 with a byte-order
// mark and Windows-1252, with commas and with semicolons, and as an xlsx with a date in
// a note, storing the same customers, stops, notes and prices from each.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import XLSX from '@e965/xlsx';
import { fileLimit, hookLimit, suiteLimit, testLimit } from '../support/limits.js';
import { mountGeoServices, mountGoogleGeocoder, mountRasterTiles } from '../../tools/outside-services/outside-services.js';
import { addUsers, consoleSkip, consoleStack, enterAs, newTeam, openConsole, sqlText } from './admin/support.js';

const skip = consoleSkip();
fileLimit(import.meta);

const KEY = 'AIza-test-key-0042';
const HOSTILE = '<img src=x onerror="window.__pwned=1">';
// Nominatim answers these queries (the state code is "ZZ"); 99 Nowhere Rd has no answer.
const PLACES = [
  { address: '14 Oak Ave, ZZ', display: '14 Oak Avenue, Millbrook', lat: 40.02, lon: -75.02 },
  { address: '16 Pine Rd, ZZ', display: `<b onmouseover="window.__pwned=2">Pine</b> Road, Millbrook`, lat: 40.03, lon: -75.03 },
  { address: '16 Pine Road, ZZ', display: '16 Pine Road, Millbrook', lat: 40.031, lon: -75.031 },
  { address: '4 Rue de la Paix, ZZ', display: '4 Rue de la Paix, Millbrook', lat: 40.04, lon: -75.04 },
  { address: '9 Place Vendôme, ZZ', display: '9 Place Vendôme, Millbrook', lat: 40.05, lon: -75.05 },
];
const GOOGLE = [
  { match: '12 Elm St', kind: 'rooftop', number: '12', lat: 40.01, lon: -75.01, formatted: '12 Elm St, Millbrook, ZZ' },
  { match: '16 Pine', kind: 'error' },
];

const customer = (name, address, extra = []) => [
  ['', '', '', '', '', name, address, ...extra],
  ['', '', '', '', '', '', ''],
];

function workbookBytes() {
  const wb = XLSX.utils.book_new();
  const ann = [[46027], ...customer('Bob Stone', '12 Elm St', ['555-1234', '$45']), ...customer('Cara Jones', '14 Oak Ave'), ...customer('Dan Ray', '99 Nowhere Rd')];
  const bea = [['1/6'], ...customer('Eve Long', '12 Elm St'), ...customer(HOSTILE, '16 Pine Rd')];
  XLSX.utils.book_append_sheet(wb, XLSX.utils.aoa_to_sheet(ann), 'Ann');
  XLSX.utils.book_append_sheet(wb, XLSX.utils.aoa_to_sheet(bea), 'Bea');
  return XLSX.write(wb, { type: 'buffer', bookType: 'xlsx' });
}

let backend, pages, browser, services, google, team, t;
let opened, page;
const consoleLines = [];
const stack = consoleStack();

before(async () => {
  if (skip) return;
  const outside = (s) => {
    const geo = mountGeoServices(s, { places: PLACES });
    google = mountGoogleGeocoder(s, { key: KEY, places: GOOGLE });
    Object.assign(process.env, geo.settings, google.settings, {
      QUORVANEL_SETTING_RASTER_TILE_URL_TEMPLATE: mountRasterTiles(s).template,
      QUORVANEL_SETTING_IMPORT_STATE_CODE: 'ZZ',
      QUORVANEL_SETTING_IMPORT_COORD_WINDOW: '39,41,-76,-74',
    });
  };
  ({ backend, pages, browser, services } = await stack.start({ outside }));
  team = await newTeam(backend, 'Import Crew');
  await addUsers(backend, team, [{ name: 'Ann', role: 'administrator', is_admin: true }]);
  t = sqlText(team.id);
  await backend.sql(`INSERT INTO map_home_settings (team_id, name, address, lat, lon) VALUES (${t}, 'Yard', '1 Yard Lane', 40, -75)`);
  // Route 7 once existed: its number is never handed out again.
  await backend.sql(`INSERT INTO map_routes (team_id, route_number, name) VALUES (${t}, 7, 'Old')`);
  await backend.sql(`DELETE FROM map_routes WHERE team_id = ${t} AND route_number = 7`);

  opened = await openConsole(browser, pages.url, team);
  page = opened.page;
  page.on('console', (m) => consoleLines.push(m.text()));
  await page.evaluate((key) => localStorage.setItem('quorvanel:googleMapsKey', key), KEY);
  await page.reload();
  await enterAs(page, 'Ann');
  await page.click('#tabRoutes');
}, hookLimit);

after(() => stack.stop(), hookLimit);

const count = async (table, where = 'true') => Number(await backend.sql(`SELECT count(*) FROM ${table} WHERE team_id = ${t} AND ${where}`));
const geocoderRequests = () => services.requests.filter((r) => /^\/(nominatim|google)\//.test(r.url.pathname)).length;
const item = (id) => page.locator(`[data-import-stop="${id}"]`);
const windowStatus = () => page.locator('[data-import-role="status"]');

async function importWorkbook() {
  await page.setInputFiles('#uploadRouteFile', { name: 'Spring Run.xlsx', mimeType: 'application/octet-stream', buffer: workbookBytes() });
  // Four distinct addresses, each with its 1.1 s pause before Nominatim.
  await page.locator('#importReviewModal').waitFor({ timeout: 40000 });
}

async function select(id) {
  await item(id).locator('.import-stop-name').click();
  await item(id).locator('[data-import-edit]').waitFor();
}

describe('spreadsheet import', { ...suiteLimit, skip }, () => {
  test('Cancel closes the review and writes nothing', testLimit, async () => {
    const before = await Promise.all(['map_routes', 'map_customers', 'map_waypoints', 'map_users'].map((x) => count(x)));
    await importWorkbook();
    assert.equal(await page.textContent('#uploadRouteStatus'), 'Resolved 3/5 stops automatically. Review before import.');
    await page.locator('.import-review-head button', { hasText: 'Cancel' }).click();
    await page.locator('#importReviewModal').waitFor({ state: 'detached' });
    assert.equal(await page.textContent('#uploadRouteStatus'), 'Import cancelled — nothing was written.');
    const afterCounts = await Promise.all(['map_routes', 'map_customers', 'map_waypoints', 'map_users'].map((x) => count(x)));
    assert.deepEqual(afterCounts, before);
  });

  test('from the keyboard: the review takes the focus, keeps Tab inside, and Escape cancels back to the upload', testLimit, async () => {
    const before = await Promise.all(['map_routes', 'map_customers', 'map_waypoints'].map((x) => count(x)));
    const focus = () =>
      page.evaluate(() => ({ inside: Boolean(document.querySelector('#importReviewModal .import-review')?.contains(document.activeElement)), id: document.activeElement?.id ?? '' }));
    await page.focus('#uploadRouteFile');
    await importWorkbook();
    assert.deepEqual(await focus(), { inside: true, id: 'importReviewTitle' });
    for (let i = 0; i < 12; i++) {
      await page.keyboard.press(i % 3 === 2 ? 'Shift+Tab' : 'Tab');
      assert.equal((await focus()).inside, true, `key ${i + 1} left the review for #${(await focus()).id}`);
    }
    await page.keyboard.press('Escape');
    await page.locator('#importReviewModal').waitFor({ state: 'detached' });
    assert.equal(await page.textContent('#uploadRouteStatus'), 'Import cancelled — nothing was written.');
    assert.equal((await focus()).id, 'uploadRouteFile');
    assert.deepEqual(await Promise.all(['map_routes', 'map_customers', 'map_waypoints'].map((x) => count(x))), before);
  });

  // Longer than one test's usual limit: the import and two searches pause 1.1 s before
  // each Nominatim request, and two commits follow.
  test('review, search, pin, a refused write and the second commit', { timeout: 180000 }, async () => {
    const googleBefore = google.requests.length;
    await importWorkbook();
    // The repeated address was asked once; the precise Google answer needed no Nominatim.
    assert.equal(google.requests.slice(googleBefore).filter((a) => a === '12 Elm St, ZZ').length, 1);
    assert.equal(await page.textContent('[data-import-role="title"]'), 'Review import — Spring Run.xlsx');
    assert.equal(await page.textContent('[data-import-role="commit"]'), 'Import 5 stops (2 unresolved)');
    assert.deepEqual(
      await page.locator('.import-section:not([hidden]) h4').allTextContents(),
      ['Needs review (2)', 'Approved (3)'],
    );
    await assert.doesNotReject(item('imp-2').locator('.import-chip', { hasText: 'no match' }).waitFor());
    await item('imp-4').locator('.import-chip', { hasText: 'uncertain' }).waitFor();

    // Hostile sheet and geocoder texts stay text, in the list and in the map's tooltip.
    assert.equal(await item('imp-4').locator('.import-stop-name strong').textContent(), HOSTILE);
    assert.match(await item('imp-4').locator('.import-stop-resolved').textContent(), /<b onmouseover/);
    // Selected, the stop's marker sits in the middle of the map (its pin stands above it).
    await select('imp-4');
    const middle = await page.locator('[data-import-role="map"]').boundingBox();
    await page.mouse.move(middle.x + middle.width / 2, middle.y + middle.height / 2 + 4);
    await page.locator('.leaflet-tooltip').filter({ hasText: '<img' }).waitFor();
    await item('imp-4').locator('.import-stop-name').click();
    assert.equal(await page.locator('#importReviewModal img[src="x"], #importReviewModal b[onmouseover]').count(), 0);

    // Skip, Restore, Un-accept, Accept.
    await item('imp-3').locator('[data-import-action="skip"]').click();
    assert.equal(await page.textContent('[data-import-role="commit"]'), 'Import 4 stops (2 unresolved)');
    await page.locator('[data-import-section="skipped"] [data-import-stop="imp-3"] [data-import-action="restore"]').click();
    // Skipping took the approval away; restored, the stop waits for review again.
    assert.equal(await page.textContent('[data-import-role="commit"]'), 'Import 5 stops (3 unresolved)');
    await item('imp-3').locator('[data-import-action="accept"]').click();
    await item('imp-1').locator('[data-import-action="unaccept"]').click();
    await item('imp-1').locator('[data-import-action="accept"]').click();
    assert.equal(await page.textContent('[data-import-role="commit"]'), 'Import 5 stops (2 unresolved)');

    // An address nothing finds, then coordinates: placed without a geocoder request.
    await select('imp-2');
    await item('imp-2').locator('[data-import-edit]').fill('99 Nowhere Road');
    await item('imp-2').locator('[data-import-search]').click();
    await page.waitForFunction(() => document.querySelector('[data-import-role="status"]')?.textContent.startsWith('No match'));
    assert.equal(await windowStatus().textContent(), 'No match found for "99 Nowhere Road".');
    const asked = geocoderRequests();
    await item('imp-2').locator('[data-import-edit]').fill('-75.05, 40.05');
    await item('imp-2').locator('[data-import-search]').click();
    await page.locator('[data-import-section="accepted"] [data-import-stop="imp-2"]').waitFor();
    assert.equal(await item('imp-2').locator('.import-stop-resolved').textContent(), '→ Manual coordinates (40.050000, -75.050000)');
    assert.equal(geocoderRequests(), asked, 'coordinates cost no request');
    // A typed address that only looks like numbers is searched, not placed at 12, 9.
    await select('imp-4');
    await item('imp-4').locator('[data-import-edit]').fill('16 Pine Road');
    await item('imp-4').locator('[data-import-search]').click();
    await page.locator('[data-import-section="accepted"] [data-import-stop="imp-4"]').waitFor({ timeout: 20000 });
    assert.equal(await item('imp-4').locator('.import-stop-resolved').textContent(), '→ 16 Pine Road, Millbrook');
    // Left for review: it imports at 0, 0 flagged for geocoding.
    await item('imp-4').locator('[data-import-action="unaccept"]').click();

    // Pin placing, then dragging the pin.
    await select('imp-1');
    await item('imp-1').locator('[data-import-pin]').click();
    await page.locator('[data-import-role="hint"]:not([hidden])').waitFor();
    assert.equal(await item('imp-1').locator('[data-import-pin]').textContent(), 'Click map...');
    const box = await page.locator('[data-import-role="map"]').boundingBox();
    await page.mouse.click(box.x + 30, box.y + box.height - 30);
    await page.locator('[data-import-role="hint"][hidden]').waitFor({ state: 'attached' });
    const placed = await item('imp-1').locator('.import-coords').textContent();
    assert.equal(await item('imp-1').locator('.import-chip.is-source').textContent(), 'Manual');
    const pin = await page.locator('.leaflet-marker-icon').boundingBox();
    await page.mouse.move(pin.x + pin.width / 2, pin.y + pin.height - 4);
    await page.mouse.down();
    await page.mouse.move(pin.x + pin.width / 2 + 60, pin.y + pin.height + 40, { steps: 8 });
    await page.mouse.up();
    await page.waitForFunction((before) => document.querySelector('[data-import-stop="imp-1"] .import-coords')?.textContent !== before, placed);

    // The first commit: the Bea sheet's stops are refused by the backend.
    let refuse = true;
    await page.route('**/rest/v1/map_waypoints*', (route) => {
      const request = route.request();
      if (refuse && request.method() === 'POST' && /Eve Long|onerror/.test(request.postData() ?? '')) {
        return route.fulfill({ status: 400, contentType: 'application/json', body: JSON.stringify({ code: 'P0001', message: 'refused for the test' }) });
      }
      return route.continue();
    });
    await page.click('[data-import-role="commit"]');
    await page.waitForFunction(() => /not everything landed/.test(document.querySelector('[data-import-role="status"]')?.textContent ?? ''), null, { timeout: 30000 });
    const failed = await windowStatus().textContent();
    assert.match(failed, /"Eve Long" \(12 Elm St\): stop not created \(refused for the test\)/);
    assert.ok(failed.includes(`"${HOSTILE}" (16 Pine Rd)`));
    assert.equal(await windowStatus().getAttribute('data-status-type'), 'error');
    assert.equal(await page.locator('[data-import-role="commit"]').isEnabled(), true);
    assert.equal(await page.locator('[data-import-role="acceptAll"]').isEnabled(), true);
    assert.equal(await count('map_routes'), 2);

    // The second press writes only what is missing.
    refuse = false;
    await page.click('[data-import-role="commit"]');
    await page.locator('#importReviewModal').waitFor({ state: 'detached', timeout: 30000 });
    assert.equal(await page.textContent('#uploadRouteStatus'), 'Imported 2 routes successfully. (1 address need geocoding)');

    const routes = await backend.sql(`SELECT string_agg(route_number || ':' || name || ':' || is_active, ',' ORDER BY route_number) FROM map_routes WHERE team_id = ${t}`);
    assert.equal(routes, '8:Spring Run - Ann:false,9:Spring Run - Bea:false');
    const customers = await backend.sql(`SELECT string_agg(name || '=' || n, ',' ORDER BY name) FROM (SELECT name, count(*) n FROM map_customers WHERE team_id = ${t} GROUP BY name) c`);
    assert.equal(customers, `${HOSTILE}=1,Bob Stone=1,Cara Jones=1,Dan Ray=1,Eve Long=1`);
    assert.equal(await count('map_waypoints'), 5);
    const stops = await backend.sql(`SELECT string_agg(rw.route_number || ':' || w.label, ',' ORDER BY rw.route_number, rw.sort_order)
      FROM map_route_waypoints rw JOIN map_waypoints w ON w.id = rw.waypoint_id WHERE rw.team_id = ${t}`);
    assert.equal(stops, `8:Bob Stone,8:Cara Jones,8:Dan Ray,9:Eve Long,9:${HOSTILE}`);
    const links = await backend.sql(`SELECT string_agg(u.name || '>' || d.route_number || '@' || d.position, ',' ORDER BY d.route_number)
      FROM map_driver_routes d JOIN map_users u ON u.id = d.driver_id WHERE d.team_id = ${t}`);
    assert.equal(links, 'Ann>8@1,Bea>9@1');
    assert.equal(await count('map_users', "name = 'Bea' AND role = 'driver'"), 1);
    assert.equal(await count('map_waypoint_services'), 5);
    const flagged = await backend.sql(`SELECT string_agg(label || '@' || lat || ',' || lon || ':' || address, ';') FROM map_waypoints WHERE team_id = ${t} AND needs_geocode`);
    assert.equal(flagged, `${HOSTILE}@0,0:16 Pine Rd`);
    assert.equal(await backend.sql(`SELECT notes FROM map_waypoints WHERE team_id = ${t} AND label = 'Bob Stone'`), 'Price: $45');
    assert.equal(await backend.sql(`SELECT address FROM map_waypoints WHERE team_id = ${t} AND label = 'Dan Ray'`), 'Manual coordinates (40.050000, -75.050000)');

    // Nothing ran from the hostile texts, and the key reached no log line or row.
    assert.equal(await page.evaluate(() => window.__pwned ?? null), null);
    assert.ok(consoleLines.some((line) => /google answered HTTP 500/.test(line)), consoleLines.join('\n'));
    assert.ok(!consoleLines.some((line) => line.includes(KEY)), 'no log line holds the key');
    const rows = await backend.sql(`SELECT count(*) FROM map_waypoints w WHERE team_id = ${t} AND (w::text LIKE ${sqlText(`%${KEY}%`)})`);
    assert.equal(Number(rows), 0);
    assert.deepEqual(opened.pageErrors, []);
  });
  test('the same workbook imported again: the stops already there are named, and no second press is asked for', { timeout: 180000 }, async () => {
    const before = await count('map_waypoints');
    await importWorkbook();
    await page.click('[data-import-role="commit"]');
    await page.locator('#importReviewModal').waitFor({ state: 'detached', timeout: 30000 });
    const shown = await page.textContent('#uploadRouteStatus');
    assert.doesNotMatch(shown, /Press Import again|not everything landed/);
    const names = ['"Cara Jones" (14 Oak Ave)', '"Eve Long" (12 Elm St)', `"${HOSTILE}" (16 Pine Rd)`];
    const [, there] = shown.match(/(\d+) stops were already there and left out: /) ?? [];
    assert.ok(Number(there) >= names.length, shown);
    for (const name of names) assert.ok(shown.includes(name), shown);
    // Only what was not stored before became a new waypoint.
    assert.equal(await count('map_waypoints'), before + 5 - Number(there));
    assert.deepEqual(opened.pageErrors, []);
  });
});

// One list as offices write it: accented names and streets, a decimal-comma price that
// is no price, a plain one, a note "007", a date alone in a note, a euro sign.
const LIST = [
  ['12/21'],
  ['', '', '', '', '', 'Émile Zola-Séck', '4 Rue de la Paix', '555-1234', '45,5'],
  ['', '', '', '', '', '007', '2026-12-21', '', '2-95 GAL weekly'],
  ['Skip', '', '', '', '', 'Café de Paris/CCB', '9 Place Vendôme', '', '$45'],
  ['', '', '', '', '', 'côté cour', '5 €', '555-222-3333'],
];
const csvText = (sep) => LIST.map((row) => row.map((c) => (c.includes(sep) ? `"${c}"` : c)).join(sep)).join('\r\n');
const utf8 = (text) => Buffer.from(text, 'utf8');
// Every character of the list is Latin-1 but the euro sign.
const cp1252 = (text) => Buffer.from(Array.from(text, (ch) => (ch === '€' ? 0x80 : ch.charCodeAt(0))));
function xlsxOfList() {
  const ws = XLSX.utils.aoa_to_sheet(LIST);
  ws.G3 = { t: 'n', v: 46377, z: 'yyyy-mm-dd' };
  const wb = XLSX.utils.book_new();
  XLSX.utils.book_append_sheet(wb, ws, 'Sheet1');
  return XLSX.write(wb, { type: 'buffer', bookType: 'xlsx' });
}
const FILES = [
  ['UTF-8, commas', 'Tournée.csv', () => utf8(csvText(','))],
  ['UTF-8, semicolons', 'Tournée.csv', () => utf8(csvText(';'))],
  ['UTF-8 with a byte-order mark, commas', 'Tournée.csv', () => Buffer.concat([Buffer.from([0xef, 0xbb, 0xbf]), utf8(csvText(','))])],
  ['UTF-8 with a byte-order mark, semicolons', 'Tournée.csv', () => Buffer.concat([Buffer.from([0xef, 0xbb, 0xbf]), utf8(csvText(';'))])],
  ['Windows-1252, commas', 'Tournée.csv', () => cp1252(csvText(','))],
  ['Windows-1252, semicolons', 'Tournée.csv', () => cp1252(csvText(';'))],
  ['xlsx with a date cell in a note', 'Tournée.xlsx', xlsxOfList],
];

describe('lists as office tools write them', { ...suiteLimit, skip }, () => {
  // What the import stored for a team: customers, stops with their notes and positions,
  // Garbage entries, the route and its driver.
  async function stored(id) {
    const s = sqlText(id);
    return {
      customers: await backend.sql(`SELECT string_agg(name || '|' || phone, ';' ORDER BY name) FROM map_customers WHERE team_id = ${s}`),
      stops: await backend.sql(`SELECT string_agg(w.label || '|' || w.address || '|' || w.notes || '|' || w.lat || ',' || w.lon || '|' || w.needs_geocode, ';' ORDER BY rw.sort_order)
        FROM map_route_waypoints rw JOIN map_waypoints w ON w.id = rw.waypoint_id WHERE rw.team_id = ${s}`),
      entries: await backend.sql(`SELECT string_agg(w.label || '|' || e.frequency || '|' || e.cart_count || 'x' || e.gallons_per_cart, ';' ORDER BY w.label)
        FROM map_waypoint_services e JOIN map_waypoints w ON w.id = e.waypoint_id WHERE e.team_id = ${s}`),
      routes: await backend.sql(`SELECT string_agg(r.name || '>' || u.name, ';') FROM map_routes r
        JOIN map_driver_routes d ON d.team_id = r.team_id AND d.route_number = r.route_number JOIN map_users u ON u.id = d.driver_id WHERE r.team_id = ${s}`),
    };
  }
  const expected = {
    customers: 'Café de Paris|555-222-3333;Émile Zola-Séck|555-1234',
    stops: 'Émile Zola-Séck|4 Rue de la Paix, Millbrook|007 — 2026-12-21|40.04,-75.04|false;Café de Paris|9 Place Vendôme, Millbrook|côté cour — 5 € — Price: $45|40.05,-75.05|false',
    entries: 'Café de Paris|weekly|1x30;Émile Zola-Séck|weekly|2x95',
    routes: 'Tournée>Sheet1',
  };

  for (const [name, fileName, bytes] of FILES) {
    test(`${name}: the list as it was written`, testLimit, async () => {
      const crew = await newTeam(backend, `Crew ${name}`);
      await addUsers(backend, crew, [{ name: 'Ann', role: 'administrator', is_admin: true }]);
      await backend.sql(`INSERT INTO map_home_settings (team_id, name, address, lat, lon) VALUES (${sqlText(crew.id)}, 'Yard', '1 Yard Lane', 40, -75)`);
      const { page: own, context, pageErrors } = await openConsole(browser, pages.url, crew);
      await enterAs(own, 'Ann');
      await own.click('#tabRoutes');
      await own.setInputFiles('#uploadRouteFile', { name: fileName, mimeType: 'application/octet-stream', buffer: bytes() });
      await own.locator('#importReviewModal').waitFor({ timeout: 40000 });
      assert.equal(await own.textContent('#uploadRouteStatus'), 'Resolved 2/2 stops automatically. Review before import.');
      await own.click('[data-import-role="commit"]');
      await own.locator('#importReviewModal').waitFor({ state: 'detached', timeout: 30000 });
      assert.equal(await own.textContent('#uploadRouteStatus'), 'Imported 1 route successfully.');
      assert.deepEqual(await stored(crew.id), expected);
      assert.deepEqual(pageErrors, []);
      await context.close();
    });
  }
});
