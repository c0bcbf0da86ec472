// The route editor in Chromium against the real local backend, with the geocoders, the
// routing server and the tiles from the fake outside services: creating a route, adding
// stops through address suggestions, reordering by "#" and by dragging, the stored and
// published order, another team left alone, the follow-up save of a held save, the
// geocoder's errors, a map pick, numbers never reused, a toggle during a precompute, a
// hostile label, typed stop text kept across redraws, leaving a stop's fields
// unchanged writing nothing, can sizes outside the size buttons kept by such a save,
// and a stop's service controls reading back the same before and after their details
// are drawn.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { fileLimit, hookLimit, suiteLimit, testLimit } from '../support/limits.js';
import { DESKTOP_DIST } from './browser/harness.js';
import { mountGeoServices, mountRasterTiles } from '../../tools/outside-services/outside-services.js';
import { addUsers, consoleSkip, consoleStack, enterAs, newTeam, openConsole, sqlText, until } from './admin/support.js';

const skip = consoleSkip();
// The route line precompute lives with the route sync; its checks wait for it.
const hasPrecompute = existsSync(`${DESKTOP_DIST}/shared/sync.js`);
fileLimit(import.meta);

const PLACES = [
  { address: '101 Elm Street, Millbrook', lat: 40.01, lon: -75.01, properties: { housenumber: '101', street: 'Elm Street', city: 'Millbrook' } },
  { address: '202 Oak Avenue, Millbrook', lat: 40.02, lon: -75.02, properties: { housenumber: '202', street: 'Oak Avenue', city: 'Millbrook' } },
  { address: '303 Pine Road, Millbrook', lat: 40.03, lon: -75.03, properties: { housenumber: '303', street: 'Pine Road', city: 'Millbrook' } },
];

let backend, pages, browser, services, geo, team, other;
let t;
const stack = consoleStack();

before(async () => {
  if (skip) return;
  const outside = (s) => {
    geo = mountGeoServices(s, { places: PLACES });
    Object.assign(process.env, geo.settings, { QUORVANEL_SETTING_RASTER_TILE_URL_TEMPLATE: mountRasterTiles(s).template });
  };
  ({ backend, pages, browser, services } = await stack.start({ outside }));
  team = await newTeam(backend, 'Route Crew');
  other = await newTeam(backend, 'Other Crew');
  await addUsers(backend, team, [{ name: 'Ann', role: 'administrator' }]);
  t = sqlText(team.id);
  const o = sqlText(other.id);
  await backend.sql(`INSERT INTO map_home_settings (team_id, name, address, lat, lon) VALUES (${t}, 'Yard', '1 Yard Lane', 40, -75)`);
  await backend.sql(`INSERT INTO map_customers (team_id, name, phone) VALUES (${t}, 'Acme', '555-0100')`);
  // The other team's route 1 with its stop and published rows.
  const ow = await backend.sql(`INSERT INTO map_waypoints (team_id, label, address, lat, lon) VALUES (${o}, 'Theirs', '9 Far Rd', 41, -76) RETURNING id`);
  await backend.sql(`INSERT INTO map_routes (team_id, route_number, name, is_active) VALUES (${o}, 1, 'Their One', true)`);
  await backend.sql(`INSERT INTO map_route_waypoints (team_id, route_number, waypoint_id, sort_order) VALUES (${o}, 1, ${sqlText(ow)}, 0)`);
  await backend.sql(`INSERT INTO map_published_waypoints (team_id, route_number, waypoint_id, nickname, sort_order) VALUES (${o}, 1, NULL, 'Their home', 0), (${o}, 1, ${sqlText(ow)}, 'Theirs', 1)`);
}, hookLimit);
after(() => stack.stop(), hookLimit);

const storedOrder = (n) =>
  backend.sql(`SELECT string_agg(w.label, ',' ORDER BY rw.sort_order) FROM map_route_waypoints rw JOIN map_waypoints w ON w.id = rw.waypoint_id
    WHERE rw.team_id = ${t} AND rw.route_number = ${n}`);
const publishedOrder = (n) =>
  backend.sql(`SELECT string_agg(nickname || '@' || sort_order, ',' ORDER BY sort_order) FROM map_published_waypoints WHERE team_id = ${t} AND route_number = ${n}`);

async function openRoutes() {
  const opened = await openConsole(browser, pages.url, team);
  await enterAs(opened.page, 'Ann');
  await opened.page.click('#tabRoutes');
  await opened.page.locator('[data-create-route]').waitFor();
  return opened;
}

// Answers the page's prompts and confirms in turn from `answers` (true accepts a confirm).
function answerDialogs(page, answers) {
  page.on('dialog', async (dialog) => {
    const answer = answers.shift();
    if (answer === undefined || answer === false) return dialog.dismiss();
    return dialog.type() === 'prompt' ? dialog.accept(String(answer)) : dialog.accept();
  });
}

async function seedRoute(n, labels) {
  await backend.sql(`INSERT INTO map_routes (team_id, route_number, name, is_active) VALUES (${t}, ${n}, 'Route ${n}', true)`);
  for (const [i, label] of labels.entries()) {
    const id = await backend.sql(`INSERT INTO map_waypoints (team_id, label, address, lat, lon)
      VALUES (${t}, ${sqlText(label)}, ${sqlText(`${i + 1} Seed St`)}, ${40 + i * 0.01}, -75) RETURNING id`);
    await backend.sql(`INSERT INTO map_route_waypoints (team_id, route_number, waypoint_id, sort_order) VALUES (${t}, ${n}, ${sqlText(id)}, ${i})`);
  }
}

// Drags one stop row onto another with the page's own drag events (headless pointer
// drags do not reliably carry HTML drag and drop).
async function dragRow(page, source, target) {
  const ids = [await source.getAttribute('data-route-wp-row'), await target.getAttribute('data-route-wp-row')];
  await page.evaluate(([fromId, toId]) => {
    const src = document.querySelector(`[data-route-wp-row="${fromId}"]`);
    const dst = document.querySelector(`[data-route-wp-row="${toId}"] .stop-address`);
    const dataTransfer = new DataTransfer();
    const fire = (el, type) => el.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer, clientY: 300 }));
    fire(src, 'dragstart');
    fire(dst, 'dragover');
    fire(dst, 'drop');
    fire(src, 'dragend');
  }, ids);
}

// Once two stops make a loop, the background precompute may already have turned the
// saved status into its own by the time the page is read.
const SAVED = /^Route saved(\.| · offline data ready\.)$/;

const row = (page, label) => page.locator('[data-route-wp-row]', { has: page.locator(`[data-route-wp-label][value="${label}"]`) });

// The page's writes of stops and published rows, in the order it sent them.
function watchWrites(page) {
  const writes = [];
  page.on('request', (r) => {
    const path = new URL(r.url()).pathname;
    if (r.method() === 'PATCH' && path.endsWith('/rest/v1/map_waypoints')) writes.push({ kind: 'stop', body: r.postDataJSON() });
    if (path.endsWith('/rest/v1/rpc/map_replace_published_waypoints')) writes.push({ kind: 'publish', route: r.postDataJSON().p_route_number });
  });
  return writes;
}

// Redraws the stop list the way a background reload does.
const reload = (page) => page.evaluate(() => import('/admin/data.js').then((m) => m.loadAllData()));

describe('route editor', { ...suiteLimit, skip }, () => {
  test('create a route, add three stops by suggestion, reorder by "#" and drag: stored and published in that order', testLimit, async () => {
    const { page, pageErrors } = await openRoutes();
    await page.click('[data-create-route]');
    await page.locator('.route-card.is-open .route-chip', { hasText: '1' }).waitFor();
    const labels = ['Alpha', 'Bravo', 'Charlie'];
    for (const [i, label] of labels.entries()) {
      await page.click('[data-add-waypoint]');
      await page.click('[data-search-create]');
      await page.fill('[data-new-label]', label);
      await page.click('[data-new-client-query]');
      await page.locator('[data-pick-client]', { hasText: 'Acme' }).click();
      await page.click('[data-new-address-display]');
      await page.locator('[data-new-address]').pressSequentially(PLACES[i].address.slice(0, 6));
      await page.locator('.address-dropdown-item', { hasText: PLACES[i].properties.street }).click();
      await page.click('[data-new-create]');
      await until(async () => (await storedOrder(1)) === labels.slice(0, i + 1).join(','), `stop ${label} stored`);
      await page.locator('#routeStatus', { hasText: SAVED }).waitFor();
    }
    await until(async () => (await publishedOrder(1)) === 'Yard@0,Alpha@1,Bravo@2,Charlie@3', 'the first publish');
    const charlie = await backend.sql(`SELECT address || '|' || lat || '|' || lon || '|' || needs_geocode FROM map_waypoints WHERE team_id = ${t} AND label = 'Charlie'`);
    assert.equal(charlie, '303 Pine Road, Millbrook|40.03|-75.03|false');

    await page.locator('#routeStatus', { hasText: SAVED }).waitFor();

    await dragRow(page, row(page, 'Charlie'), row(page, 'Alpha'));
    await until(async () => (await storedOrder(1)) === 'Charlie,Alpha,Bravo', 'the drag stored');
    await row(page, 'Charlie').locator('.stop-chip.is-old', { hasText: '3' }).waitFor();

    answerDialogs(page, ['1']);
    await row(page, 'Bravo').locator('[data-stop-move]').click();
    await until(async () => (await storedOrder(1)) === 'Bravo,Charlie,Alpha', 'the "#" move stored');
    await until(async () => (await publishedOrder(1)) === 'Yard@0,Bravo@1,Charlie@2,Alpha@3', 'the moves published');
    if (hasPrecompute) {
      await until(async () => (await backend.sql(`SELECT polyline_coords IS NOT NULL AND tile_bbox IS NOT NULL FROM map_routes WHERE team_id = ${t} AND route_number = 1`)) === 't', 'the precompute columns');
      await page.locator('#routeStatus', { hasText: 'Route saved · offline data ready.' }).waitFor();
    }
    // The other team's route 1 and rows stand, and it sees none of ours.
    const theirs = await other.client.from('map_published_waypoints').select('nickname').order('sort_order');
    assert.deepEqual(theirs.data.map((r) => r.nickname), ['Their home', 'Theirs']);
    const theirStops = await other.client.from('map_route_waypoints').select('route_number');
    assert.equal(theirStops.data.length, 1);
    assert.equal(await backend.sql(`SELECT name FROM map_routes WHERE team_id = ${sqlText(other.id)} AND route_number = 1`), 'Their One');
    assert.deepEqual(pageErrors, []);
    await page.context().close();
  });

  test('three reorders during a held save store the last order in one follow-up; opening route B keeps A\'s change', testLimit, async () => {
    await seedRoute(5, ['W1', 'W2', 'W3', 'W4']);
    await seedRoute(6, ['V1']);
    const { page } = await openRoutes();
    await page.locator('[data-route-card="5"]').click();
    await row(page, 'W4').waitFor();
    let release;
    const held = new Promise((r) => (release = r));
    const calls = [];
    await page.route('**/rest/v1/rpc/map_replace_route_stops', async (route) => {
      const body = route.request().postDataJSON();
      calls.push(body);
      if (calls.length === 1) await held;
      await route.continue();
    });
    answerDialogs(page, ['1', '1', '1']);
    for (const label of ['W4', 'W3', 'W2']) {
      await row(page, label).locator('[data-stop-move]').click();
      await row(page, label).locator('.stop-chip.is-old').waitFor();
    }
    await page.locator('[data-card-action="back"]').click();
    await page.locator('[data-route-card="6"]').click();
    await row(page, 'V1').waitFor();
    release();
    await until(async () => (await storedOrder(5)) === 'W2,W3,W4,W1', 'the last order of route 5');
    await until(() => calls.length === 2, 'the one follow-up save');
    assert.equal(calls[1].p_route_number, 5);
    assert.equal(await storedOrder(6), 'V1');
    await page.context().close();
  });

  test('an unresolvable address and a geocoder that is down show their errors; a map pick saves', testLimit, async () => {
    const { page } = await openRoutes();
    await page.locator('[data-route-card="5"]').click();
    const w1 = await backend.sql(`SELECT id FROM map_waypoints WHERE team_id = ${t} AND label = 'W1'`);
    await row(page, 'W1').locator('[data-stop-address]').click();
    const editor = page.locator(`[data-route-wp-editor="${w1}"]`);
    const status = page.locator(`[data-route-wp-status="${w1}"]`);
    await editor.locator('[data-route-wp-address]').fill('Nowhere 999');
    await editor.locator('[data-route-wp-address]').blur();
    await status.filter({ hasText: 'Could not geocode address.' }).waitFor();
    geo.down = true;
    try {
      await editor.locator('[data-route-wp-address]').fill('Somewhere 1');
      await editor.locator('[data-route-wp-address]').blur();
      await status.filter({ hasText: 'Could not reach the geocoder.' }).waitFor();
    } finally {
      geo.down = false;
    }
    assert.equal(await backend.sql(`SELECT address FROM map_waypoints WHERE id = ${sqlText(w1)}`), '1 Seed St');
    await editor.locator('.wp-inline-map .leaflet-tile-loaded').first().waitFor();
    // Away from the zoom buttons (top left) and the marker (centre).
    const box = await editor.locator('.wp-inline-map').boundingBox();
    await editor.locator('.wp-inline-map').click({ position: { x: box.width * 0.75, y: box.height * 0.75 } });
    await until(async () => /^Picked point near .*\|false$/.test(await backend.sql(`SELECT address || '|' || needs_geocode FROM map_waypoints WHERE id = ${sqlText(w1)}`)), 'the picked point stored');
    await page.context().close();
  });

  test('a hostile label stays text; a deleted route\'s number is not given to a new one', testLimit, async () => {
    const hostile = '<img src=x onerror="window.__pwned=1">';
    await seedRoute(7, [hostile, 'Plain']);
    const { page, pageErrors } = await openRoutes();
    await page.locator('[data-route-card="7"] .route-card-title').click();
    await page.locator('[data-route-wp-row]').first().waitFor();
    await page.locator('#routeMap .route-marker').first().waitFor();
    await page.locator('#routeMap .route-marker').nth(1).hover();
    await page.locator('.leaflet-tooltip').waitFor();
    assert.equal(await page.locator('.leaflet-tooltip').textContent(), hostile);
    assert.equal(await page.locator('[data-route-wp-label]').first().inputValue(), hostile);
    assert.equal(await page.locator('#routeEditor img[src="x"], .leaflet-tooltip img').count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);

    answerDialogs(page, [true]);
    await page.locator('[data-route-action="delete"]').first().click();
    await page.locator('#routeStatus', { hasText: 'Route deleted.' }).waitFor();
    await page.click('[data-create-route]');
    await page.locator('.route-card.is-open .route-chip', { hasText: '8' }).waitFor();
    assert.equal(await backend.sql(`SELECT count(*) FROM map_routes WHERE team_id = ${t} AND route_number = 7`), '0');
    assert.deepEqual(pageErrors, []);
    await page.context().close();
  });

  test('a toggle during a held precompute: the held line is dropped, the toggled stops get theirs', { ...testLimit, skip: hasPrecompute ? false : 'the route line precompute is not on this branch' }, async () => {
    const { page } = await openRoutes();
    await page.locator('[data-route-card="5"]').click();
    await row(page, 'W1').waitFor();
    const release = geo.holdRoute();
    const refused = page.waitForEvent('console', { predicate: (m) => m.text().includes('Polyline precompute failed:'), timeout: 20000 });
    // Earlier tests' saves asked the routing server for this route's loop too.
    const seen = services.requests.length;
    try {
      answerDialogs(page, ['1']);
      await row(page, 'W1').locator('[data-stop-move]').click();
      await until(async () => (await storedOrder(5)) === 'W1,W2,W3,W4', 'the move stored');
      // The editor's own map line asks the same service for the same loop; the precompute's
      // request is the one that asks for the turn steps.
      const isPrecompute = (r) => r.url.pathname.startsWith('/osrm/') && r.url.pathname.split(';').length >= 6 && r.url.searchParams.get('steps') === 'true';
      await until(() => services.requests.slice(seen).some(isPrecompute), 'the precompute request');
      await row(page, 'W3').locator('[data-route-inactive]').check();
      await until(async () => (await publishedOrder(5)) === 'Yard@0,W1@1,W2@2,W4@3', 'the toggle published');
    } finally {
      release();
    }
    await refused;
    // The line of the toggled stops: home, W1, W2, W4 and home again (the held answer
    // went through W3 as well).
    const points = () => backend.sql(`SELECT coalesce(jsonb_array_length(polyline_coords->'coordinates')::text, 'empty') FROM map_routes WHERE team_id = ${t} AND route_number = 5`);
    await until(async () => (await points()) !== 'empty', 'the line computed again');
    assert.equal(await points(), '5');
    await page.context().close();
  });

  test('leaving a stop\'s fields unchanged writes nothing; a real change saves and publishes', testLimit, async () => {
    await seedRoute(20, ['U1', 'U2']);
    const { page, pageErrors } = await openRoutes();
    await page.locator('[data-route-card="20"]').click();
    await row(page, 'U2').waitFor();
    const [u1, u2] = (await backend.sql(`SELECT string_agg(id::text, ',' ORDER BY label) FROM map_waypoints WHERE team_id = ${t} AND label IN ('U1', 'U2')`)).split(',');
    const writes = watchWrites(page);
    await row(page, 'U1').locator('[data-stop-address]').click();
    const editor = page.locator(`[data-route-wp-editor="${u1}"]`);
    await row(page, 'U1').locator('[data-route-wp-label]').focus();
    for (const field of ['address', 'notes', 'alert']) await editor.locator(`[data-route-wp-${field}]`).focus();
    // A real change of the other stop: its save starts after any of the first stop's.
    const label = page.locator(`[data-route-wp-row="${u2}"] [data-route-wp-label]`);
    await label.fill('U2 renamed');
    await label.blur();
    await until(async () => (await backend.sql(`SELECT label FROM map_waypoints WHERE id = ${sqlText(u2)}`)) === 'U2 renamed', 'the label stored');
    await until(() => writes.some((w) => w.kind === 'publish' && w.route === 20), 'the republish');
    assert.deepEqual(writes.filter((w) => w.kind === 'stop').map((w) => w.body.label), ['U2 renamed'], JSON.stringify(writes));
    assert.equal(writes[0].kind, 'stop');
    assert.equal(await backend.sql(`SELECT label || '|' || coalesce(notes, '') FROM map_waypoints WHERE id = ${sqlText(u1)}`), 'U1|');
    assert.deepEqual(pageErrors, []);
    await page.context().close();
  });

  test('a stop left with Tab keeps can sizes that are none of the size buttons, stored and published', testLimit, async () => {
    await seedRoute(28, ['Z1', 'Z2']);
    const [z1, z2] = (await backend.sql(`SELECT string_agg(id::text, ',' ORDER BY label) FROM map_waypoints WHERE team_id = ${t} AND label IN ('Z1', 'Z2')`)).split(',');
    const serviceId = async (name, color) =>
      (await backend.sql(`SELECT id FROM map_services WHERE team_id = ${t} AND name = ${sqlText(name)} LIMIT 1`)) ||
      backend.sql(`INSERT INTO map_services (team_id, name, color) VALUES (${t}, ${sqlText(name)}, ${sqlText(color)}) RETURNING id`);
    const garbage = await serviceId('Garbage', '#3b82f6');
    const recycling = await serviceId('Recycling', '#22c55e');
    await backend.sql(`INSERT INTO map_waypoint_services (team_id, waypoint_id, service_id, frequency, cart_count, gallons_per_cart) VALUES
      (${t}, ${sqlText(z1)}, ${sqlText(garbage)}, 'weekly', 1, 96), (${t}, ${sqlText(z1)}, ${sqlText(recycling)}, 'weekly', 1, 64),
      (${t}, ${sqlText(z2)}, ${sqlText(garbage)}, 'weekly', 1, 95)`);
    const entries = () =>
      backend.sql(`SELECT string_agg(s.name || ' ' || e.cart_count || 'x' || e.gallons_per_cart, ',' ORDER BY s.name) FROM map_waypoint_services e
        JOIN map_services s ON s.id = e.service_id WHERE e.waypoint_id = ${sqlText(z1)}`);
    const { page, pageErrors } = await openRoutes();
    await page.locator('[data-route-card="28"]').click();
    await row(page, 'Z2').waitFor();
    // The Garbage details drawn, the Recycling ones not: both ways of reading a block.
    const block = row(page, 'Z1').locator(`.svc-block[data-svc-id="${garbage}"]`);
    await block.locator('[data-svc-chip]').click();
    await block.locator('[data-svc-gal="95"]').waitFor();
    await row(page, 'Z1').locator('[data-route-wp-label]').focus();
    await page.keyboard.press('Tab');
    // A real change of the other stop: its save and republish come after the first's.
    const label = page.locator(`[data-route-wp-row="${z2}"] [data-route-wp-label]`);
    await label.fill('Z2 renamed');
    await label.blur();
    await until(async () => (await publishedOrder(28)) === 'Yard@0,Z1@1,Z2 renamed@2', async () => `the republish (published ${await publishedOrder(28)})`);
    assert.equal(await entries(), 'Garbage 1x96,Recycling 1x64');
    const published = await backend.sql(`SELECT gallons_per_cart || ':' || array_to_string(service_names, '+') FROM map_published_waypoints
      WHERE team_id = ${t} AND route_number = 28 AND waypoint_id = ${sqlText(z1)}`);
    assert.equal(published, '96:Garbage 1x96gal weekly+Recycling 1x64gal weekly');
    // The stop's own size is shown among the sizes, as the one it has.
    assert.equal(await block.locator('[data-svc-gal].is-active').textContent(), '96gal');
    assert.deepEqual(pageErrors, []);
    await page.context().close();
  });

  test('text typed into a stop stays through a redraw, with the focus and caret, and is stored on leaving', testLimit, async () => {
    await seedRoute(21, ['T1']);
    const { page, pageErrors } = await openRoutes();
    await page.locator('[data-route-card="21"]').click();
    await row(page, 'T1').waitFor();
    const v1 = await backend.sql(`SELECT id FROM map_waypoints WHERE team_id = ${t} AND label = 'T1'`);
    await row(page, 'T1').locator('[data-stop-address]').click();
    const editor = page.locator(`[data-route-wp-editor="${v1}"]`);
    await editor.locator('[data-route-wp-notes]').fill('Gate code 12');
    await editor.locator('[data-route-wp-address]').fill(PLACES[1].address);
    await editor.locator('[data-route-wp-address]').evaluate((el) => {
      el.setSelectionRange(4, 7);
      el.dataset.drawnBefore = '1';
    });
    await reload(page);
    const shown = await page.evaluate((id) => {
      const field = (name) => document.querySelector(`[data-route-wp-editor="${id}"] [data-route-wp-${name}]`);
      const address = field('address');
      return {
        redrawn: address.dataset.drawnBefore === undefined,
        address: address.value,
        notes: field('notes').value,
        focused: document.activeElement === address,
        selection: [address.selectionStart, address.selectionEnd],
      };
    }, v1);
    assert.deepEqual(shown, { redrawn: true, address: PLACES[1].address, notes: 'Gate code 12', focused: true, selection: [4, 7] });
    await editor.locator('[data-route-wp-address]').blur();
    const stored = () => backend.sql(`SELECT address || '|' || notes || '|' || lat FROM map_waypoints WHERE id = ${sqlText(v1)}`);
    await until(async () => (await stored()) === `${PLACES[1].address}|Gate code 12|${PLACES[1].lat}`, 'the typed text stored');
    await until(async () => (await backend.sql(`SELECT notes FROM map_published_waypoints WHERE team_id = ${t} AND route_number = 21 AND waypoint_id = ${sqlText(v1)}`)) === 'Gate code 12', 'the republish');
    assert.deepEqual(pageErrors, []);
    await page.context().close();
  });
  test('a cleared stop label is not stored: the office\'s label and the published nickname stay', testLimit, async () => {
    await seedRoute(22, ['L1', 'L2']);
    const { page, pageErrors } = await openRoutes();
    await page.locator('[data-route-card="22"]').click();
    await row(page, 'L2').waitFor();
    const [l1, l2] = (await backend.sql(`SELECT string_agg(id::text, ',' ORDER BY label) FROM map_waypoints WHERE team_id = ${t} AND label IN ('L1', 'L2')`)).split(',');
    const label = (id) => page.locator(`[data-route-wp-row="${id}"] [data-route-wp-label]`);
    await label(l1).fill('   ');
    await label(l1).blur();
    // The other stop's save starts after any of the first one's and publishes the route.
    await label(l2).fill('L2 renamed');
    await label(l2).blur();
    await until(async () => (await publishedOrder(22)) === 'Yard@0,L1@1,L2 renamed@2', async () => `the republish (published ${await publishedOrder(22)})`);
    assert.equal(await backend.sql(`SELECT label FROM map_waypoints WHERE id = ${sqlText(l1)}`), 'L1');
    assert.deepEqual(pageErrors, []);
    await page.context().close();
  });

  test('a stop save leaves every route holding the stop with its line computed again', { ...testLimit, skip: hasPrecompute ? false : 'the route line precompute is not on this branch' }, async () => {
    await seedRoute(23, ['R1', 'R2']);
    await seedRoute(24, ['Q1']);
    const r1 = await backend.sql(`SELECT id FROM map_waypoints WHERE team_id = ${t} AND label = 'R1'`);
    await backend.sql(`INSERT INTO map_route_waypoints (team_id, route_number, waypoint_id, sort_order) VALUES (${t}, 24, ${sqlText(r1)}, 1)`);
    const { page, pageErrors } = await openRoutes();
    await page.locator('[data-route-card="23"]').click();
    await row(page, 'R1').waitFor();
    const lines = () =>
      backend.sql(`SELECT string_agg(route_number || ':' || (polyline_coords IS NOT NULL AND tile_bbox IS NOT NULL), ',' ORDER BY route_number)
        FROM map_routes WHERE team_id = ${t} AND route_number IN (23, 24)`);
    const label = page.locator(`[data-route-wp-row="${r1}"] [data-route-wp-label]`);
    await label.fill('R1 front');
    await label.blur();
    await until(async () => (await publishedOrder(24)) === 'Yard@0,Q1@1,R1 front@2', 'the other route republished');
    await until(async () => (await lines()) === '23:true,24:true', async () => `both lines (now ${await lines()})`);
    assert.deepEqual(pageErrors, []);
    await page.context().close();
  });
  test('a stop\'s service controls read back the same before their details are first drawn as after', testLimit, async () => {
    const labels = ['K1', 'K2', 'K3', 'K4', 'K5'];
    await seedRoute(27, labels);
    const serviceId = async (name, color) =>
      (await backend.sql(`SELECT id FROM map_services WHERE team_id = ${t} AND name = ${sqlText(name)} LIMIT 1`)) ||
      backend.sql(`INSERT INTO map_services (team_id, name, color) VALUES (${t}, ${sqlText(name)}, ${sqlText(color)}) RETURNING id`);
    const garbage = await serviceId('Garbage', '#3b82f6');
    const recycling = await serviceId('Recycling', '#22c55e');
    // label: [service, frequency, cans, gallons, anchor] stored, and what the controls read.
    const cases = [
      ['K1', [[garbage, 'weekly', 2, 95, null]], { Garbage: ['weekly', 2, 95, null], Recycling: null }],
      ['K2', [[garbage, 'biweekly', 1, 60, '2026-01-05'], [recycling, 'monthly', 3, 30, null]], { Garbage: ['biweekly', 1, 60, '2026-01-05'], Recycling: ['monthly', 3, 30, null] }],
      // A size that is none of the buttons is the stop's own and is kept.
      ['K3', [[garbage, 'daily', 20, 45, null]], { Garbage: ['weekly', 12, 45, null], Recycling: null }],
      ['K4', [[garbage, 'weekly', 0, 0, '2026-02-03']], { Garbage: ['weekly', 1, 30, null], Recycling: null }],
      ['K5', [[garbage, null, null, null, null], [recycling, 'monthly', -2, null, '2026-03-04']], { Garbage: ['weekly', 1, 30, null], Recycling: ['monthly', 1, 30, '2026-03-04'] }],
    ];
    const value = (v) => (v === null ? 'NULL' : typeof v === 'number' ? String(v) : sqlText(v));
    for (const [label, entries] of cases) {
      const id = await backend.sql(`SELECT id FROM map_waypoints WHERE team_id = ${t} AND label = ${sqlText(label)}`);
      for (const [service, ...attrs] of entries) {
        await backend.sql(`INSERT INTO map_waypoint_services (team_id, waypoint_id, service_id, frequency, cart_count, gallons_per_cart, cadence_anchor_date)
          VALUES (${t}, ${sqlText(id)}, ${sqlText(service)}, ${attrs.map(value).join(', ')})`);
      }
    }
    const { page, pageErrors } = await openRoutes();
    await page.locator('[data-route-card="27"]').click();
    await row(page, 'K5').waitFor();
    // What a save of each stop would read from its controls, by service name; and which
    // blocks have their details drawn.
    const read = () =>
      page.evaluate(async () => {
        const { state } = await import('/admin/state.js');
        const { readAllServiceAttrControls } = await import('/admin/service-controls.js');
        const names = new Map(state.services.map((s) => [s.id, s.name]));
        const out = {};
        for (const node of document.querySelectorAll('[data-route-wp-row]')) {
          const label = node.querySelector('[data-route-wp-label]').value;
          const attrs = readAllServiceAttrControls(node, node.dataset.routeWpRow, 'stop') ?? {};
          out[label] = Object.fromEntries(
            Object.entries(attrs).map(([id, a]) => [names.get(id), a && [a.frequency, a.cart_count, a.gallons_per_cart, a.cadence_anchor_date]]),
          );
          out[label].drawn = [...node.querySelectorAll('.svc-block')].filter((b) => b.querySelector('.svc-details[data-svc-drawn]')).map((b) => names.get(b.dataset.svcId));
        }
        return out;
      });
    const closed = await read();
    for (const [label, , expected] of cases) {
      const { drawn, ...attrs } = closed[label];
      assert.deepEqual(attrs, expected, `${label} before its details are drawn`);
      // A monthly service without its anchor opens at once, to ask for it.
      assert.deepEqual(drawn, label === 'K2' ? ['Recycling'] : [], `${label}: the details drawn at first`);
    }
    // Every block opened: the stop list is drawn again with all the details in the page.
    await page.evaluate(async () => {
      const { state } = await import('/admin/state.js');
      const { hooks } = await import('/admin/hooks.js');
      for (const block of document.querySelectorAll('#routeStopList .svc-block')) {
        state.serviceExpandedKeys.add(`stop:${block.dataset.svcWp}:${block.dataset.svcId}`);
      }
      hooks.renderRouteEditor();
    });
    const opened = await read();
    for (const [label, , expected] of cases) {
      const { drawn, ...attrs } = opened[label];
      assert.deepEqual(attrs, expected, `${label} with its details drawn`);
      assert.deepEqual(drawn, ['Garbage', 'Recycling'], `${label}: every block drawn`);
    }
    assert.deepEqual(pageErrors, []);
    await page.context().close();
  });

  test('leaving a route while its map zooms raises no page error', testLimit, async () => {
    await seedRoute(25, ['Z1', 'Z2']);
    await seedRoute(26, ['Y1']);
    await backend.sql(`UPDATE map_waypoints SET lat = lat + 0.05 WHERE team_id = ${t} AND label = 'Y1'`);
    const { page, pageErrors } = await openRoutes();
    // BACK is pressed the moment the map starts zooming to the opened route's stops, and
    // the zoom animations that have ended on the route map are counted.
    await page.evaluate(() => {
      window.__zoomsEnded = 0;
      window.__backOnZoom = true;
      const zooming = new WeakSet();
      new MutationObserver((changes) => {
        for (const { target } of changes) {
          if (!target.classList?.contains('leaflet-map-pane')) continue;
          if (target.classList.contains('leaflet-zoom-anim')) {
            zooming.add(target);
            if (window.__backOnZoom) {
              window.__backOnZoom = false;
              document.querySelector('[data-card-action="back"]').click();
            }
          } else if (zooming.delete(target)) window.__zoomsEnded += 1;
        }
      }).observe(document.getElementById('routeMap'), { attributes: true, subtree: true, attributeFilter: ['class'] });
    });
    await page.locator('[data-route-card="25"]').click();
    await until(() => page.evaluate(() => !window.__backOnZoom), 'BACK pressed during the zoom');
    // The next route's zoom ends after the left map's would have: by then its timer ran.
    await page.locator('[data-route-card="26"]').click();
    await until(() => page.evaluate(() => window.__zoomsEnded > 0), 'the next route\'s zoom ended');
    assert.deepEqual(pageErrors, []);
    await page.context().close();
  });
});
