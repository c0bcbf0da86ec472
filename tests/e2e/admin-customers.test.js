// The console's Customers and Services tabs in Chromium against the real local backend:
// the list and search, a customer's stop rows, "Inactive" taking a stop off every
// published route holding it, a deleted stop's routes getting their lines back, a stop
// kept at 0, 0 geocoded again by its next save (the geocoder and the routing server are
// the fake outside-services ones), can sizes outside the size buttons kept by a save
// that changes nothing, the pickup history and stop proofs with a stored
// image, and outside text and colours staying inert.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { fileLimit, hookLimit, suiteLimit, testLimit } from '../support/limits.js';
import { CURB_JPEG } from '../../tools/outside-services/curb-imagery.js';
import { mountGeoServices } from '../../tools/outside-services/outside-services.js';
import { addUsers, consoleSkip, consoleStack, enterAs, newTeam, openConsole, sqlText, until } from './admin/support.js';

const skip = consoleSkip();
fileLimit(import.meta);

// The geocoder knows the seeded stop's street and nothing else.
const GRIMALDI = { address: '1 Rue Grimaldi', display: '1 Rue Grimaldi, 98000 Monaco', lat: 43.7318, lon: 7.4197 };

let backend;
let pages;
let browser;
let services;
const stack = consoleStack();
before(async () => {
  if (skip) return;
  const outside = (s) => Object.assign(process.env, mountGeoServices(s, { places: [GRIMALDI] }).settings);
  ({ backend, pages, browser, services } = await stack.start({ outside }));
}, hookLimit);
after(() => stack.stop(), hookLimit);

const sql = (text) => backend.sql(text);
const q = sqlText;

// A team with an administrator, a customer with one waypoint under Garbage and a
// second service, and two routes that both hold it beside another stop.
async function seed(customerName = 'Ann Shore', serviceColor = '#22c55e') {
  const team = await newTeam(backend);
  await addUsers(backend, team, [{ name: 'Ann', role: 'administrator', is_admin: true }]);
  const t = q(team.id);
  await sql(`INSERT INTO map_home_settings (team_id, name, address, lat, lon) VALUES (${t}, 'Home', 'Depot', 43.73, 7.42)`);
  const garbage = await sql(`INSERT INTO map_services (team_id, name, color) VALUES (${t}, 'Garbage', '#3b82f6') RETURNING id`);
  const yard = await sql(`INSERT INTO map_services (team_id, name, color) VALUES (${t}, 'Yard Waste', ${q(serviceColor)}) RETURNING id`);
  await sql(`INSERT INTO map_services (team_id, name, color) VALUES (${t}, 'Recycling', '#22c55e')`);
  const customer = await sql(`INSERT INTO map_customers (team_id, name, phone) VALUES (${t}, ${q(customerName)}, '555') RETURNING id`);
  const other = await sql(`INSERT INTO map_customers (team_id, name) VALUES (${t}, 'Bo Quay') RETURNING id`);
  const wp = await sql(
    `INSERT INTO map_waypoints (team_id, customer_id, label, address, lat, lon) VALUES (${t}, ${q(customer)}, 'Front', '1 Rue Grimaldi', 43.731, 7.421) RETURNING id`,
  );
  const keep = await sql(
    `INSERT INTO map_waypoints (team_id, customer_id, label, address, lat, lon) VALUES (${t}, ${q(other)}, 'Lot', '7 Quai Antoine', 43.735, 7.425) RETURNING id`,
  );
  for (const service of [garbage, yard]) {
    await sql(`INSERT INTO map_waypoint_services (team_id, waypoint_id, service_id, frequency, cart_count, gallons_per_cart) VALUES (${t}, ${q(wp)}, ${q(service)}, 'weekly', 2, 95)`);
  }
  await sql(`INSERT INTO map_waypoint_services (team_id, waypoint_id, service_id) VALUES (${t}, ${q(keep)}, ${q(garbage)})`);
  for (const n of [1, 2]) {
    await sql(`INSERT INTO map_routes (team_id, route_number, name, is_active) VALUES (${t}, ${n}, 'Route ${n}', true)`);
    await sql(`INSERT INTO map_route_waypoints (team_id, route_number, waypoint_id, sort_order) VALUES (${t}, ${n}, ${q(wp)}, 0), (${t}, ${n}, ${q(keep)}, 1)`);
  }
  return { team, customer, wp, keep, garbage, yard };
}

async function customersTab(team) {
  const opened = await openConsole(browser, pages.url, team);
  await enterAs(opened.page, 'Ann');
  await opened.page.click('#tabClients');
  await opened.page.locator('#clientList .record-row').first().waitFor();
  return opened;
}

describe('customers', { ...suiteLimit, skip }, () => {
  test('listed with counts, found by a service name; a stop switched Inactive leaves every published route holding it', testLimit, async () => {
    const { team, wp, keep } = await seed();
    const { page, context, pageErrors } = await customersTab(team);
    const row = page.locator('#clientList .record-row', { hasText: 'Ann Shore' });
    assert.equal(await row.locator('.record-pill').textContent(), '1 wp');
    await page.fill('#clientSearchInput', 'yard waste');
    await page.locator('#clientList .record-row', { hasText: 'Bo Quay' }).waitFor({ state: 'detached' });
    assert.equal(await page.locator('#clientList .record-row').count(), 1);

    await row.click();
    const stop = page.locator(`[data-wp-row="${wp}"]`);
    await stop.waitFor();
    assert.equal(await stop.locator('[data-wp-label]').inputValue(), 'Front');
    assert.equal(await stop.locator('.svc-block.is-on').count(), 2);
    assert.match(await stop.locator('.wp-schedule').textContent(), /^Weekly · Route 1 · stop 1 \(no weekdays\) · Route 2 · stop 1/);

    await stop.locator('[data-wp-toggle="inactive"]').check();
    const published = (n) =>
      sql(`SELECT coalesce(string_agg(waypoint_id, ',' ORDER BY sort_order), '') FROM map_published_waypoints WHERE team_id = ${q(team.id)} AND route_number = ${n} AND NOT coalesce(is_home, false)`);
    const deadline = Date.now() + 20000;
    while ((await published(1)) !== keep || (await published(2)) !== keep) {
      if (Date.now() > deadline) throw new Error(`published rows still ${await published(1)} / ${await published(2)}`);
      await new Promise((r) => setTimeout(r, 200));
    }
    assert.equal(await sql(`SELECT is_inactive FROM map_waypoints WHERE id = ${q(wp)}`), 't');
    await page.locator(`[data-wp-row="${wp}"] .wp-badges`, { hasText: 'INACTIVE' }).waitFor();
    assert.deepEqual(pageErrors, []);
    await context.close();
  });

  test('a stop deleted from its customer leaves every route that held it with its line computed again', testLimit, async () => {
    const { team, wp, keep } = await seed();
    const t = q(team.id);
    const { page, context, pageErrors } = await customersTab(team);
    page.on('dialog', (dialog) => void dialog.accept());
    await page.locator('#clientList .record-row', { hasText: 'Ann Shore' }).click();
    await page.locator(`[data-wp-delete="${wp}"]`).click();
    await page.locator(`[data-wp-row="${wp}"]`).waitFor({ state: 'detached' });
    // Each route's line runs from home through the stop that is left and back.
    const lines = () =>
      sql(`SELECT string_agg(route_number || ':' || coalesce(jsonb_array_length(polyline_coords->'coordinates')::text, 'none'), ',' ORDER BY route_number)
        FROM map_routes WHERE team_id = ${t}`);
    await until(async () => (await lines()) === '1:3,2:3', async () => `both lines (now ${await lines()})`);
    const published = await sql(`SELECT string_agg(route_number || ':' || waypoint_id, ',' ORDER BY route_number) FROM map_published_waypoints WHERE team_id = ${t} AND NOT is_home`);
    assert.equal(published, `1:${keep},2:${keep}`);
    assert.deepEqual(pageErrors, []);
    await context.close();
  });

  test('overlapping saves of one stop end with the later choice', testLimit, async () => {
    const { team, wp, garbage } = await seed();
    const { page, context } = await customersTab(team);
    await page.locator('#clientList .record-row', { hasText: 'Ann Shore' }).click();
    const block = page.locator(`[data-wp-row="${wp}"] .svc-block[data-svc-id="${garbage}"]`);
    await block.locator('[data-svc-chip]').click();
    let release;
    const held = new Promise((resolve) => {
      release = resolve;
    });
    let writes = 0;
    await page.route('**/rest/v1/map_waypoint_services**', async (route) => {
      if (route.request().method() !== 'POST') return route.fallback();
      writes += 1;
      if (writes === 1) await held;
      return route.fallback();
    });
    await block.locator('[data-svc-freq="biweekly"]').click();
    const deadline = Date.now() + 20000;
    while (writes === 0) {
      if (Date.now() > deadline) throw new Error('the first entry write never started');
      await new Promise((r) => setTimeout(r, 50));
    }
    await block.locator('[data-svc-freq="monthly"]').click();
    release();
    await page.locator('[data-client-status]', { hasText: 'Waypoint saved.' }).waitFor();
    const stored = () => sql(`SELECT frequency FROM map_waypoint_services WHERE waypoint_id = ${q(wp)} AND service_id = ${q(garbage)}`);
    const until = Date.now() + 20000;
    while ((await stored()) !== 'monthly') {
      if (Date.now() > until) throw new Error(`stored ${await stored()}`);
      await new Promise((r) => setTimeout(r, 100));
    }
    await context.close();
  });

  test('a stop left with Tab keeps sizes that are none of the size buttons, stored and published, until a size is picked', testLimit, async () => {
    const { team, wp, garbage, yard } = await seed();
    await sql(`UPDATE map_waypoint_services SET gallons_per_cart = 96 WHERE waypoint_id = ${q(wp)} AND service_id = ${q(garbage)}`);
    await sql(`UPDATE map_waypoint_services SET gallons_per_cart = 64 WHERE waypoint_id = ${q(wp)} AND service_id = ${q(yard)}`);
    const entries = () =>
      sql(`SELECT string_agg(s.name || ' ' || e.cart_count || 'x' || e.gallons_per_cart, ',' ORDER BY s.name) FROM map_waypoint_services e
        JOIN map_services s ON s.id = e.service_id WHERE e.waypoint_id = ${q(wp)}`);
    const published = () =>
      sql(`SELECT coalesce(string_agg(route_number || ':' || gallons_per_cart || ':' || array_to_string(service_names, '+'), ',' ORDER BY route_number), '')
        FROM map_published_waypoints WHERE team_id = ${q(team.id)} AND waypoint_id = ${q(wp)}`);
    const { page, context, pageErrors } = await customersTab(team);
    await page.locator('#clientList .record-row', { hasText: 'Ann Shore' }).click();
    const stop = page.locator(`[data-wp-row="${wp}"]`);
    await stop.locator('[data-wp-label]').focus();
    await page.keyboard.press('Tab');
    await page.locator('[data-client-status]', { hasText: 'Waypoint saved.' }).waitFor();
    assert.equal(await entries(), 'Garbage 2x96,Yard Waste 2x64');
    const kept = '2x96gal weekly+Yard Waste 2x64gal weekly';
    assert.equal(await published(), `1:96:Garbage ${kept},2:96:Garbage ${kept}`);

    // Shown as its own size; picking a size of the buttons stores that one.
    const block = stop.locator(`.svc-block[data-svc-id="${garbage}"]`);
    await block.locator('[data-svc-chip]').click();
    assert.deepEqual(await block.locator('[data-svc-gal]').allTextContents(), ['30gal', '60gal', '95gal', '96gal']);
    assert.equal(await block.locator('[data-svc-gal].is-active').textContent(), '96gal');
    await block.locator('[data-svc-gal="60"]').click();
    await until(async () => (await entries()) === 'Garbage 2x60,Yard Waste 2x64', async () => `the picked size stored (now ${await entries()})`);
    assert.deepEqual(pageErrors, []);
    await context.close();
  });

  test('a stop saved with its address unchanged at 0, 0 is geocoded again; nothing found writes nothing', testLimit, async () => {
    const { team, customer, wp, garbage } = await seed();
    const t = q(team.id);
    await sql(`UPDATE map_waypoints SET lat = 0, lon = 0, needs_geocode = true WHERE id = ${q(wp)}`);
    const lost = await sql(
      `INSERT INTO map_waypoints (team_id, customer_id, label, address, lat, lon, needs_geocode) VALUES (${t}, ${q(customer)}, 'Back', '9 Nowhere Lane', 0, 0, true) RETURNING id`,
    );
    await sql(`INSERT INTO map_waypoint_services (team_id, waypoint_id, service_id) VALUES (${t}, ${q(lost)}, ${q(garbage)})`);
    const searches = () => services.requests.filter((r) => r.url.pathname === '/nominatim/search').map((r) => r.url.searchParams.get('q'));
    const before = searches().length;
    const { page, context, pageErrors } = await customersTab(team);
    await page.locator('#clientList .record-row', { hasText: 'Ann Shore' }).click();
    const label = (id) => page.locator(`[data-wp-row="${id}"] [data-wp-label]`);
    const status = (text) => page.locator('[data-client-status]', { hasText: text }).waitFor();
    const stored = (id) => sql(`SELECT label || '|' || address || '|' || lat || '|' || lon || '|' || needs_geocode FROM map_waypoints WHERE id = ${q(id)}`);

    await label(lost).fill('Back gate');
    await label(lost).blur();
    await status('Could not geocode address.');
    assert.deepEqual(searches().slice(before), ['9 Nowhere Lane']);
    assert.equal(await stored(lost), 'Back|9 Nowhere Lane|0|0|true', 'the label is not saved either');

    await label(wp).fill('Front gate');
    await label(wp).blur();
    await status('Waypoint saved.');
    assert.deepEqual(searches().slice(before), ['9 Nowhere Lane', '1 Rue Grimaldi']);
    assert.equal(await stored(wp), `Front gate|${GRIMALDI.display}|${GRIMALDI.lat}|${GRIMALDI.lon}|false`);

    // Now that the stop has a usable position, the same save keeps it without asking.
    await label(wp).fill('Front door');
    await label(wp).blur();
    await until(async () => (await stored(wp)).startsWith('Front door|'), 'the second label stored');
    assert.equal(await stored(wp), `Front door|${GRIMALDI.display}|${GRIMALDI.lat}|${GRIMALDI.lon}|false`);
    assert.equal(searches().length - before, 2);
    assert.deepEqual(pageErrors, []);
    await context.close();
  });

  // The pane is drawn again when the history panels arrive and after every save's
  // reload; what the open customer shows must come through each of those redraws.
  const historyLoaded = (page) =>
    until(async () => (await page.locator('.history-panel').count()) === 2 && (await page.locator('.history-panel', { hasText: 'Loading…' }).count()) === 0, 'the history panels loaded');

  test('the compact calendar stays through the history load, a save and reopening the customer', testLimit, async () => {
    const { team } = await seed();
    const { page, context, pageErrors } = await customersTab(team);
    const calendar = page.locator('#clientCalendarMount:not([hidden]) .calendar-grid.is-compact');
    const open = () => page.locator('#clientList .record-row', { hasText: 'Ann Shore' }).click();
    await open();
    await historyLoaded(page);
    await calendar.waitFor({ timeout: 5000 });
    await page.click('#saveClientBtn');
    await page.locator('[data-client-status]', { hasText: 'Customer saved.' }).waitFor();
    assert.equal(await calendar.count(), 1, 'after the save\'s reload');
    await page.getByRole('button', { name: 'BACK' }).click();
    await page.locator('#clientList .record-row').first().waitFor();
    assert.equal(await calendar.count(), 0, 'no calendar under the list');
    await open();
    await historyLoaded(page);
    await calendar.waitFor({ timeout: 5000 });
    assert.deepEqual(pageErrors, []);
    await context.close();
  });

  test('typing into an open customer goes on through the history panels\' load', testLimit, async () => {
    const { team, customer } = await seed();
    const { page, context, pageErrors } = await customersTab(team);
    // The pickup history answers only once the office is typing.
    let release;
    const held = new Promise((resolve) => (release = resolve));
    await page.route('**/rest/v1/map_waypoint_pickup_events*', async (route) => {
      await held;
      await route.continue();
    });
    await page.locator('#clientList .record-row', { hasText: 'Ann Shore' }).click();
    await page.fill('#clientNameInput', 'Ann Shore-Lee');
    await page.fill('#clientEmailInput', 'ann@example.test');
    await page.locator('#clientPhoneInput').click();
    await page.keyboard.press('End');
    await page.keyboard.type(' 01');
    release();
    await historyLoaded(page);
    await page.keyboard.type('02');
    assert.deepEqual(
      await page.evaluate(() => [document.activeElement.id, ...['Name', 'Phone', 'Email'].map((f) => document.getElementById(`client${f}Input`).value)]),
      ['clientPhoneInput', 'Ann Shore-Lee', '555 0102', 'ann@example.test'],
    );
    await page.click('#saveClientBtn');
    await page.locator('[data-client-status]', { hasText: 'Customer saved.' }).waitFor();
    assert.equal(await sql(`SELECT name || '|' || phone || '|' || email FROM map_customers WHERE id = ${q(customer)}`), 'Ann Shore-Lee|555 0102|ann@example.test');
    assert.deepEqual(pageErrors, []);
    await context.close();
  });

  test('a customer created through the form keeps "Customer saved." through the redraws after it', testLimit, async () => {
    const { team } = await seed();
    const { page, context, pageErrors } = await customersTab(team);
    await page.click('#newClientBtn');
    await page.fill('#clientNameInput', 'Cy Pier');
    await page.fill('#clientPhoneInput', '555 0101');
    await page.click('#saveClientBtn');
    const status = page.locator('[data-client-status]');
    await status.filter({ hasText: 'Customer saved.' }).waitFor();
    const id = await until(() => sql(`SELECT id FROM map_customers WHERE team_id = ${q(team.id)} AND name = 'Cy Pier' AND phone = '555 0101'`), 'the stored customer');
    // The new customer's history panels load after the save and redraw the pane.
    await historyLoaded(page);
    assert.equal(await status.textContent(), 'Customer saved.');
    assert.equal(await status.getAttribute('data-status-type'), 'success');
    // Another customer opened afterwards starts with an empty line.
    await page.getByRole('button', { name: 'BACK' }).click();
    await page.locator('#clientList .record-row', { hasText: 'Ann Shore' }).click();
    await historyLoaded(page);
    assert.equal(await status.textContent(), '');
    assert.ok(id);
    assert.deepEqual(pageErrors, []);
    await context.close();
  });

  test('a markup name and a hostile colour stay inert', testLimit, async () => {
    const { team, yard } = await seed('<img src=x onerror=alert(1)>', 'red;background:url(x)');
    const { page, context, pageErrors } = await customersTab(team);
    const row = page.locator('#clientList .record-row', { hasText: '<img src=x onerror=alert(1)>' });
    assert.equal(await page.locator('#clientList img').count(), 0);
    await row.click();
    await page.locator('.svc-block').first().waitFor();
    const styles = await page.locator(`.svc-block[data-svc-id="${yard}"] .svc-swatch`).getAttribute('style');
    assert.equal(styles.includes('url('), false, styles);
    await page.click('#tabServices');
    await page.locator('#serviceList .record-row', { hasText: 'Yard Waste' }).waitFor();
    assert.equal(await page.locator('#serviceList .service-swatch[style*="url("]').count(), 0);
    assert.deepEqual(pageErrors, []);
    await context.close();
  });

  test('a service closed with BACK opens again, and so does the next one', testLimit, async () => {
    const { team } = await seed();
    const { page, context, pageErrors } = await customersTab(team);
    try {
      await page.click('#tabServices');
      for (const name of ['Garbage', 'Garbage', 'Yard Waste']) {
        await page.locator('#serviceList .record-row', { hasText: name }).click();
        await page.waitForFunction((n) => document.querySelector('#serviceNameInput')?.value === n, name, { timeout: 20000 });
        await page.click('#serviceBackBtn');
        await page.locator('#serviceNameInput').waitFor({ state: 'detached' });
      }
      assert.deepEqual(pageErrors, []);
    } finally {
      await context.close();
    }
  });
});

describe('pickup history and stop proofs', { ...suiteLimit, skip }, () => {
  test('recent pickups with the 30-day sum; a stored image gives a working signed link; an expired row asks no URL; notes save', testLimit, async () => {
    const { team, customer, wp } = await seed();
    const t = q(team.id);
    const c = q(customer);
    await sql(`INSERT INTO map_waypoint_pickup_events (team_id, customer_id, route_number, extra_gallons, extra_cans, pickup_outcome, note, recorded_at) VALUES
      (${t}, ${c}, 1, 30, 1, 'collected', 'bags by gate', now() - interval '1 day'),
      (${t}, ${c}, NULL, 0, 0, 'nothing_out', NULL, now() - interval '2 days'),
      (${t}, ${c}, 2, 95, 0, 'collected', NULL, now() - interval '40 days')`);
    const path = `${team.id}/2026-01-02/proof-1-left.jpg`;
    const bytes = CURB_JPEG; // the storage keeps images only, checked by their bytes
    const up = await team.client.storage.from('stop-proof-photos').upload(path, bytes, { upsert: true, contentType: 'image/jpeg' });
    assert.equal(up.error, null);
    const live = await sql(`INSERT INTO map_stop_proof_photos (team_id, customer_id, waypoint_id, side, storage_path, captured_at) VALUES (${t}, ${c}, ${q(wp)}, 'left', ${q(path)}, now() - interval '1 hour') RETURNING id`);
    await sql(`INSERT INTO map_stop_proof_photos (team_id, customer_id, waypoint_id, side, storage_path, captured_at, image_expired_at) VALUES (${t}, ${c}, ${q(wp)}, 'right', ${q(`${team.id}/old.jpg`)}, now() - interval '40 days', now())`);

    const { page, context } = await customersTab(team);
    const signRequests = [];
    page.on('request', (request) => {
      if (request.url().includes('/storage/v1/object/sign/')) signRequests.push(request.postData() ?? '');
    });
    await page.locator('#clientList .record-row', { hasText: 'Ann Shore' }).click();
    await page.locator('.recent-pickups .history-sum strong').waitFor();
    assert.equal(await page.locator('.recent-pickups .history-sum strong').textContent(), '30 gal');
    const rows = await page.locator('.recent-pickups .history-row').allInnerTexts();
    assert.equal(rows.length, 3);
    assert.match(rows[0], /Rt 1 \+1 can \(30 gal\) · bags by gate$/);
    assert.match(rows[1], /Rt \? Nothing out$/);

    const link = page.locator(`[data-proof-id="${live}"] a.proof-link`);
    await link.waitFor();
    assert.equal(await link.getAttribute('rel'), 'noopener noreferrer');
    assert.equal(await link.getAttribute('target'), '_blank');
    const reply = await fetch(await link.getAttribute('href'));
    assert.equal(reply.status, 200);
    assert.deepEqual(Buffer.from(await reply.arrayBuffer()), bytes);
    assert.equal(await page.locator('.proof-expired').textContent(), 'Image expired (30-day retention)');
    assert.equal(signRequests.length, 1, 'one signing call');
    assert.equal(signRequests[0].includes('old.jpg'), false, 'no URL asked for the expired image');

    await page.fill(`[data-proof-note="${live}"]`, '  bin lid open  ');
    await page.locator(`[data-proof-id="${live}"] button`, { hasText: 'Save note' }).click();
    await page.locator('[data-client-status]', { hasText: 'Proof note saved.' }).waitFor();
    assert.equal(await sql(`SELECT admin_note FROM map_stop_proof_photos WHERE id = ${q(live)}`), 'bin lid open');
    await context.close();
  });
});
