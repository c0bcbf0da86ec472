// The console's lookups over its loaded tables never outlive the tables: after each kind
// of change made through the page (a toggle, a customer and a route saved, a stop
// deleted, a driver given a route, an import committed) the route cards, the customer list, an open customer's
// stop rows and the Calendar tab show the same as a page loaded afresh; and a customer
// list longer than the page draws at once reaches every customer. Chromium against the
// real local backend; the import's geocoder and tiles come from the fake outside
// services.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import XLSX from '@e965/xlsx';
import { FILE_MS, fileLimit, hookLimit, suiteLimit, testLimit } from '../support/limits.js';
import { pollUntil } from '../support/wait.js';
import { mountGeoServices, mountRasterTiles } from '../../tools/outside-services/outside-services.js';
import { addUsers, consoleSkip, consoleStack, enterAs, newTeam, openConsole, sqlText } from './admin/support.js';

const skip = consoleSkip();
// Five changes, each with two whole pages compared, and the long list: three times a
// file's usual limit.
fileLimit(import.meta, 3 * FILE_MS);

const PLACES = [{ address: '14 Oak Ave, ZZ', display: '14 Oak Avenue, Millbrook', lat: 40.02, lon: -75.02 }];
const EVERY_DAY = "'{Mon,Tue,Wed,Thu,Fri,Sat,Sun}'";

let backend, pages, browser;
const stack = consoleStack();
before(async () => {
  if (skip) return;
  const outside = (s) =>
    Object.assign(process.env, mountGeoServices(s, { places: PLACES }).settings, {
      QUORVANEL_SETTING_RASTER_TILE_URL_TEMPLATE: mountRasterTiles(s).template,
      QUORVANEL_SETTING_IMPORT_STATE_CODE: 'ZZ',
      QUORVANEL_SETTING_IMPORT_COORD_WINDOW: '39,41,-76,-74',
    });
  ({ backend, pages, browser } = await stack.start({ outside }));
}, hookLimit);
after(() => stack.stop(), hookLimit);

// Ann Shore has two stops (Front, Back) and Bo Quay one (Lot); route 1 holds Front, Lot,
// Back and route 2 Lot, Front, both running every day.
async function seed() {
  const team = await newTeam(backend, 'Index Crew');
  await addUsers(backend, team, [{ name: 'Ann', role: 'administrator', is_admin: true }]);
  const t = sqlText(team.id);
  const sql = (text) => backend.sql(text);
  await sql(`INSERT INTO map_home_settings (team_id, name, address, lat, lon) VALUES (${t}, 'Yard', '1 Yard Lane', 40, -75)`);
  const garbage = await sql(`INSERT INTO map_services (team_id, name, color) VALUES (${t}, 'Garbage', '#3b82f6') RETURNING id`);
  await sql(`INSERT INTO map_services (team_id, name, color) VALUES (${t}, 'Recycling', '#22c55e')`);
  const customer = (name) => sql(`INSERT INTO map_customers (team_id, name, phone) VALUES (${t}, ${sqlText(name)}, '555') RETURNING id`);
  const ann = await customer('Ann Shore');
  const bo = await customer('Bo Quay');
  await customer('Cy Dock');
  const stop = (owner, label, n) =>
    sql(`INSERT INTO map_waypoints (team_id, customer_id, label, address, lat, lon, created_at)
      VALUES (${t}, ${sqlText(owner)}, ${sqlText(label)}, ${sqlText(`${n} Main St`)}, ${40 + n / 1000}, ${-75 - n / 1000}, now() + ${n} * interval '1 ms') RETURNING id`);
  const front = await stop(ann, 'Front', 1);
  const back = await stop(ann, 'Back', 2);
  const lot = await stop(bo, 'Lot', 3);
  for (const [wp, frequency] of [[front, 'weekly'], [back, 'biweekly'], [lot, 'monthly']]) {
    await sql(`INSERT INTO map_waypoint_services (team_id, waypoint_id, service_id, frequency, cart_count, gallons_per_cart, cadence_anchor_date)
      VALUES (${t}, ${sqlText(wp)}, ${sqlText(garbage)}, '${frequency}', 1, 95, DATE '2026-01-05')`);
  }
  for (const [n, name, order] of [[1, 'North', [front, lot, back]], [2, 'South', [lot, front]]]) {
    await sql(`INSERT INTO map_routes (team_id, route_number, name, weekdays, is_active) VALUES (${t}, ${n}, '${name}', ${EVERY_DAY}, true)`);
    for (const [i, wp] of order.entries()) {
      await sql(`INSERT INTO map_route_waypoints (team_id, route_number, waypoint_id, sort_order) VALUES (${t}, ${n}, ${sqlText(wp)}, ${i})`);
    }
  }
  return { team, front, back };
}

const texts = (page, selector) => page.$$eval(selector, (nodes) => nodes.map((node) => node.textContent.replace(/\s+/g, ' ').trim()));

// What the tabs show, read through the page as a user reaches it: the route cards
// (their device-sync cells left out, they follow the device store), the customer list,
// `customer` opened with its stop rows, and the Calendar tab.
async function shown(page, customer) {
  await page.click('#tabRoutes');
  const cards = await texts(page, '#routeList .route-card-title, #routeList .route-card-sub');
  await page.click('#tabClients');
  await page.locator('#clientList .record-row').first().waitFor();
  const customers = await texts(page, '#clientList .record-row');
  await page.locator('#clientList .record-row', { hasText: customer }).click();
  await page.locator('.client-open .wp-row').first().waitFor();
  const stops = await texts(page, '.client-open .wp-row .wp-badges, .client-open .wp-row .wp-schedule, .client-open .wp-row .wp-route-context');
  await page.getByRole('button', { name: 'BACK', exact: true }).click();
  await page.locator('#clientList .record-row').first().waitFor();
  const calendar = await calendarShown(page);
  return { cards, customers, stops, calendar };
}

// The Calendar tab: the month, the day panel and the weekday list with each route's
// days as its toggles show them.
async function calendarShown(page) {
  await page.click('#tabCalendar');
  const month = await texts(page, '#calendarMount .calendar-cell, #calendarMount .calendar-day-panel, #calendarWeekdayList .weekday-row');
  const days = await page.$$eval('#calendarWeekdayList .weekday-row', (rows) =>
    rows.map((row) => `${row.dataset.route}: ${[...row.querySelectorAll('[aria-pressed="true"]')].map((b) => b.textContent).join(' ')}`));
  return { month, days };
}

async function consolePage(team) {
  const opened = await openConsole(browser, pages.url, team);
  await enterAs(opened.page, 'Ann');
  // The first load is done once the Routes tab shows its cards.
  await opened.page.click('#tabRoutes');
  await opened.page.locator('[data-route-card="1"]').waitFor();
  return opened;
}

// The working page against a page loaded afresh after the change.
async function sameAsReload(page, team, customer) {
  const fresh = await consolePage(team);
  try {
    // No message of its own: the failure shows the diff.
    assert.deepEqual(await shown(page, customer), await shown(fresh.page, customer));
  } finally {
    await fresh.context.close();
  }
}

function workbookBytes() {
  const rows = [[46027], ['', '', '', '', '', 'Dee Moss', '14 Oak Ave'], ['', '', '', '', '', '', '']];
  const wb = XLSX.utils.book_new();
  XLSX.utils.book_append_sheet(wb, XLSX.utils.aoa_to_sheet(rows), 'Ann');
  return XLSX.write(wb, { type: 'buffer', bookType: 'xlsx' });
}

// Each change on a page whose lookups were all built before it (the Calendar tab drawn,
// the route cards and the customer list drawn by the load), then the page against one
// loaded afresh. `change(page, ids)` answers the customer to open in the comparison.
const CHANGES = [
  [
    'a stop switched Inactive from its customer',
    async (page, { front }) => {
      await page.click('#tabClients');
      await page.locator('#clientList .record-row', { hasText: 'Ann Shore' }).click();
      await page.locator(`[data-wp-row="${front}"] [data-wp-toggle="inactive"]`).check();
      await page.locator(`[data-wp-row="${front}"] .wp-badges`, { hasText: 'INACTIVE' }).waitFor();
      await page.getByRole('button', { name: 'BACK', exact: true }).click();
      return 'Ann Shore';
    },
  ],
  [
    'a customer saved under a new name and a route renamed from its card',
    async (page) => {
      await page.click('#tabClients');
      await page.locator('#clientList .record-row', { hasText: 'Bo Quay' }).click();
      await page.fill('#clientNameInput', 'Bo Pier');
      await page.click('#saveClientBtn');
      await page.locator('[data-client-status]', { hasText: 'Customer saved.' }).waitFor();
      await page.getByRole('button', { name: 'BACK', exact: true }).click();
      await page.click('#tabRoutes');
      await page.locator('[data-route-card="2"] [data-card-action="edit"]').click();
      await page.fill('[data-route-name]', 'South Loop');
      await page.locator('[data-route-name]').blur();
      await page.locator('[data-card-action="back"]').click();
      await page.locator('[data-route-card="2"] .route-card-title', { hasText: 'South Loop' }).waitFor();
      return 'Bo Pier';
    },
  ],
  [
    'a stop deleted from its customer',
    async (page, { back }) => {
      page.on('dialog', (dialog) => void dialog.accept());
      await page.click('#tabClients');
      await page.locator('#clientList .record-row', { hasText: 'Ann Shore' }).click();
      await page.locator(`[data-wp-delete="${back}"]`).click();
      await page.locator(`[data-wp-row="${back}"]`).waitFor({ state: 'detached' });
      await page.getByRole('button', { name: 'BACK', exact: true }).click();
      return 'Ann Shore';
    },
  ],
  [
    'a new driver given route 2 from the Drivers tab',
    async (page) => {
      await page.click('#tabDrivers');
      await page.click('#newDriverBtn');
      await page.fill('#userNameInput', 'Dee');
      await page.fill('#userPinInput', '0042');
      await page.selectOption('select[data-slot="1"]', '2');
      await page.click('#saveUserBtn');
      await page.locator('#driverStatus', { hasText: 'User saved.' }).waitFor();
      return 'Bo Quay';
    },
  ],
  [
    'an import committed: a new route with a new customer',
    async (page) => {
      await page.click('#tabRoutes');
      await page.setInputFiles('#uploadRouteFile', { name: 'Spring Run.xlsx', mimeType: 'application/octet-stream', buffer: workbookBytes() });
      await page.locator('#importReviewModal').waitFor({ timeout: 40000 });
      await page.click('[data-import-role="commit"]');
      await page.locator('#importReviewModal').waitFor({ state: 'detached', timeout: 30000 });
      await page.locator('#routeList .route-card-title', { hasText: 'Spring Run' }).waitFor();
      return 'Dee Moss';
    },
  ],
];

// Each change compares two whole pages through four tabs: twice a single test's limit.
const CHANGE_LIMIT = { timeout: 2 * testLimit.timeout };

describe('lookups after a change show what a reload shows', { timeout: CHANGES.length * CHANGE_LIMIT.timeout, skip }, () => {
  for (const [name, change] of CHANGES) {
    test(name, CHANGE_LIMIT, async () => {
      const ids = await seed();
      const { page, context, pageErrors } = await consolePage(ids.team);
      await page.click('#tabCalendar');
      await page.locator('#calendarMount .calendar-cell').first().waitFor();
      const customer = await change(page, ids);
      await sameAsReload(page, ids.team, customer);
      assert.deepEqual(pageErrors, []);
      await context.close();
    });
  }
});

// A weekday toggle patches the loaded route row and redraws the Calendar tab alone (the
// route cards wait for the next drawing), so the Calendar is what is compared.
describe('a weekday toggled in the Calendar', { ...suiteLimit, skip }, () => {
  test("the route's row, the month and the day panel show what a reload shows", CHANGE_LIMIT, async () => {
    const ids = await seed();
    const { page, context, pageErrors } = await consolePage(ids.team);
    await page.click('#tabCalendar');
    const row = page.locator('#calendarWeekdayList .weekday-row[data-route="2"]');
    await row.locator('[data-weekday="Mon"]').click();
    await row.locator('[data-weekday="Mon"][aria-pressed="false"]').waitFor();
    assert.equal(
      await backend.sql(`SELECT weekdays::text FROM map_routes WHERE team_id = ${sqlText(ids.team.id)} AND route_number = 2`),
      '{Tue,Wed,Thu,Fri,Sat,Sun}',
    );
    const fresh = await consolePage(ids.team);
    try {
      assert.deepEqual(await calendarShown(page), await calendarShown(fresh.page));
    } finally {
      await fresh.context.close();
    }
    assert.deepEqual(pageErrors, []);
    await context.close();
  });
});

// 400 customers, more than the list draws at once: every one is reached by scrolling
// and by searching, and the page keeps the whole list's height.
describe('a long customer list', { ...suiteLimit, skip }, () => {
  test('the last customer is reached by scrolling and opens; a search finds one far down', testLimit, async () => {
    const team = await newTeam(backend, 'Long List Crew');
    await addUsers(backend, team, [{ name: 'Ann', role: 'administrator', is_admin: true }]);
    await backend.sql(`INSERT INTO map_customers (team_id, name, phone)
      SELECT ${sqlText(team.id)}, 'Customer ' || lpad(g::text, 3, '0'), '555-' || g FROM generate_series(1, 400) g`);
    const { page, context, pageErrors } = await openConsole(browser, pages.url, team);
    await enterAs(page, 'Ann');
    await page.click('#tabClients');
    const row = (name) => page.locator('#clientList .record-row', { hasText: name });
    await row('Customer 001').waitFor();
    const oneRow = await row('Customer 001').evaluate((node) => node.offsetHeight + parseFloat(getComputedStyle(node).marginBottom));
    // The rows left out stand in at a fallback height until the list's first frame has
    // measured a drawn row.
    const listHeight = () => page.evaluate(() => document.getElementById('clientList').getBoundingClientRect().height);
    await pollUntil(async () => Math.abs((await listHeight()) - 400 * oneRow) < oneRow,
      async () => `list ${await listHeight()} px for 400 rows of ${oneRow} px`);

    await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
    await row('Customer 400').waitFor();
    assert.ok(await row('Customer 400').isVisible());
    await row('Customer 400').click();
    assert.equal(await page.inputValue('#clientNameInput'), 'Customer 400');
    await page.getByRole('button', { name: 'BACK', exact: true }).click();

    await page.fill('#clientSearchInput', 'customer 39');
    await row('Customer 399').waitFor();
    assert.deepEqual(await texts(page, '#clientList .record-row .record-row-title'), Array.from({ length: 10 }, (_, i) => `Customer 39${i}`));
    assert.deepEqual(pageErrors, []);
    await context.close();
  });
});
