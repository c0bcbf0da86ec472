// The Calendar tab in Chromium against the real local backend: routes on their
// weekdays, a highlighted route's cells, weekday toggles that store `weekdays`, a
// refused save, the month keeping its shape beside a long day panel, and a route's
// other views (its card, the open editor, the open customer, the Dashboard) following
// a weekday set in the Calendar, and the Calendar one set in the editor.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { fileLimit, hookLimit, testLimit } from '../support/limits.js';
import { addUsers, consoleSkip, consoleStack, enterAs, newTeam, openConsole, sqlText, until } from './admin/support.js';

const skip = consoleSkip();
fileLimit(import.meta);
const limit = { ...testLimit, skip };

let backend;
let pages;
let browser;
let team;
const stack = consoleStack();
before(async () => {
  if (skip) return;
  ({ backend, pages, browser } = await stack.start());
  team = await newTeam(backend, 'Calendar Crew');
  await addUsers(backend, team, [{ name: 'Ann', role: 'administrator' }]);
  const t = sqlText(team.id);
  await backend.sql(`INSERT INTO map_routes (team_id, route_number, name, weekdays) VALUES
    (${t}, 1, 'North', '{Mon,Thu}'), (${t}, 2, 'Tues/Thurs pickup', '{}'), (${t}, 3, 'Spare', '{Fri}')`);
  const customer = await backend.sql(`INSERT INTO map_customers (team_id, name) VALUES (${t}, 'Acme') RETURNING id`);
  const wp = await backend.sql(`INSERT INTO map_waypoints (team_id, customer_id, address, lat, lon) VALUES (${t}, ${sqlText(customer)}, '1 Main', 40.7, -73.9) RETURNING id`);
  await backend.sql(`INSERT INTO map_route_waypoints (team_id, route_number, waypoint_id, sort_order) VALUES (${t}, 1, ${sqlText(wp)}, 0)`);
}, hookLimit);
after(() => stack.stop(), hookLimit);

const weekdaysOf = (n) => backend.sql(`SELECT array_to_string(weekdays, ',') FROM map_routes WHERE team_id = ${sqlText(team.id)} AND route_number = ${n}`);

async function openCalendar() {
  const opened = await openConsole(browser, pages.url, team);
  await enterAs(opened.page, 'Ann');
  await opened.page.click('#tabCalendar');
  // Drawn again once the load has finished: the weekday list then holds the routes.
  await opened.page.locator('.weekday-row[data-route="3"]').waitFor({ timeout: 15000 });
  return opened;
}

// The in-month cells of the shown month by weekday code.
async function cellsByWeekday(page) {
  return page.evaluate(() => {
    const codes = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'];
    const out = {};
    for (const cell of document.querySelectorAll('#calendarMount .calendar-cell:not(.is-outside)')) {
      const [y, m, d] = cell.dataset.date.split('-').map(Number);
      const code = codes[new Date(y, m - 1, d, 12).getDay()];
      (out[code] ??= []).push(cell.className);
    }
    return out;
  });
}

test('routes show on their weekdays; a highlighted route marks its due days and mutes the rest', limit, async () => {
  const { page, context, pageErrors } = await openCalendar();
  assert.match(await page.locator('#calendarBanner').textContent(), /^1 route need weekdays before they show on the calendar\./);
  const monday = page.locator('#calendarMount .calendar-cell:not(.is-outside)', { has: page.locator('.calendar-chip', { hasText: 'R1' }) }).first();
  assert.equal(await monday.getAttribute('title'), 'North');
  const cells = await cellsByWeekday(page);
  assert.ok(cells.Mon.every((c) => c.includes('has-routes')) && cells.Tue.every((c) => !c.includes('has-routes')));

  await monday.click();
  await page.locator('.calendar-pill', { hasText: 'R1' }).click();
  const highlighted = await cellsByWeekday(page);
  for (const code of ['Mon', 'Thu']) assert.ok(highlighted[code].every((c) => c.includes('is-route-highlight')), code);
  for (const code of ['Tue', 'Wed', 'Fri']) assert.ok(highlighted[code].every((c) => c.includes('is-route-muted')), code);
  assert.match(await page.locator('.calendar-route-card').textContent(), /1 of 1 stops due/);

  // Days clicked in turn: one cell marked, the one clicked, and the day panel its own;
  // a day the highlighted route does not run on drops the highlight.
  const selected = () => page.evaluate(() => [...document.querySelectorAll('#calendarMount .calendar-cell.is-selected')].map((c) => c.dataset.date));
  const tuesdayDate = await page.evaluate(() =>
    [...document.querySelectorAll('#calendarMount .calendar-cell:not(.is-outside)')].map((c) => c.dataset.date).find((d) => new Date(`${d}T12:00`).getDay() === 2));
  await page.click(`#calendarMount .calendar-cell[data-date="${tuesdayDate}"]`);
  assert.deepEqual(await selected(), [tuesdayDate]);
  assert.equal(await page.locator('#calendarMount .is-route-highlight').count(), 0);
  assert.match(await page.locator('.calendar-day-panel').textContent(), /No scheduled routes on/);
  await monday.click();
  assert.deepEqual(await selected(), [await monday.getAttribute('data-date')]);
  assert.equal(await page.locator('.calendar-pill', { hasText: 'R1' }).count(), 1);
  assert.deepEqual(pageErrors, []);
  await context.close();
});

test('toggles store weekdays; quick toggles keep each other; the name offers its days', limit, async () => {
  const { page, context } = await openCalendar();
  const row = (n) => page.locator(`.weekday-row[data-route="${n}"]`);
  await row(2).getByRole('button', { name: 'Use “Tue, Thu” from name' }).click();
  await until(async () => (await weekdaysOf(2)) === 'Tue,Thu', 'route 2 weekdays', 15000);

  // Two toggles sent before the first save has answered.
  await row(1).locator('[data-weekday="Tue"]').click();
  await row(1).locator('[data-weekday="Sat"]').click();
  await until(async () => (await weekdaysOf(1)) === 'Mon,Tue,Thu,Sat', 'route 1 weekdays', 15000);
  await until(async () => (await row(1).locator('.weekday-toggle.is-active').allTextContents()).join() === 'Mon,Tue,Thu,Sat', 'toggles redrawn', 15000);
  await context.close();
});

test('a refused save shows the banner and changes nothing', limit, async () => {
  const { page, context } = await openCalendar();
  await context.route(/\/rest\/v1\/map_routes\?/, (route) =>
    route.request().method() === 'PATCH'
      ? route.fulfill({ status: 403, contentType: 'application/json', body: '{"code":"42501","message":"permission denied for table map_routes"}' })
      : route.fallback());
  const before = await weekdaysOf(3);
  await page.locator('.weekday-row[data-route="3"] [data-weekday="Mon"]').click();
  await page.locator('#calendarSaveError:not([hidden])').waitFor({ timeout: 10000 });
  assert.equal(await page.locator('#calendarSaveError strong').textContent(), 'Could not save weekdays.');
  assert.match(await page.locator('#calendarSaveError').textContent(), /permission denied for table map_routes/);
  assert.deepEqual(await page.locator('.weekday-row[data-route="3"] .weekday-toggle.is-active').allTextContents(), ['Fri']);
  assert.equal(await weekdaysOf(3), before);
  await context.close();
});

test('the month keeps its height beside a day panel of 6, 150 or 600 routes, its first week on the first screen', limit, async () => {
  const shapes = [];
  for (const routes of [6, 150, 600]) {
    const crew = await newTeam(backend, `Calendar ${routes}`);
    await addUsers(backend, crew, [{ name: 'Ann', role: 'administrator' }]);
    // Every route runs every day: each cell shows the same three chips and "+" the rest,
    // and the day panel lists a pill per route.
    await backend.sql(`INSERT INTO map_routes (team_id, route_number, name, weekdays)
      SELECT ${sqlText(crew.id)}, g, 'Daily ' || g, '{Mon,Tue,Wed,Thu,Fri,Sat,Sun}' FROM generate_series(1, ${routes}) g`);
    const { page, context } = await openConsole(browser, pages.url, crew);
    await enterAs(page, 'Ann');
    await page.click('#tabCalendar');
    await page.locator(`#calendarMount .calendar-pill[data-focus-route="${routes}"]`).waitFor({ state: 'attached', timeout: 15000 });
    shapes.push(
      await page.evaluate(() => {
        const boxes = [...document.querySelectorAll('#calendarMount .calendar-cell')].map((cell) => cell.getBoundingClientRect());
        const height = (selector) => Math.round(document.querySelector(selector).getBoundingClientRect().height);
        return {
          cells: [...new Set(boxes.map((box) => Math.round(box.height)))],
          firstWeekBottom: Math.round(boxes[0].bottom),
          screen: window.innerHeight,
          grid: height('#calendarMount .calendar-grid'),
          panel: height('#calendarMount .calendar-day-panel'),
        };
      }),
    );
    await context.close();
  }
  const [few] = shapes;
  assert.equal(few.cells.length, 1, JSON.stringify(few));
  for (const [i, shape] of shapes.entries()) {
    assert.deepEqual(shape.cells, few.cells, `cell heights at ${[6, 150, 600][i]} routes: ${JSON.stringify(shape)}`);
    assert.ok(shape.firstWeekBottom <= shape.screen, `the first week ends at ${shape.firstWeekBottom}px of ${shape.screen}px`);
  }
  // The fixture's point: at 600 routes the day panel is far the taller column.
  assert.ok(shapes[2].panel > 2 * shapes[2].grid, JSON.stringify(shapes[2]));
});

// A crew with active routes 7 "East" and 8 "West", neither with weekdays, and a customer
// "Dale" whose one stop is on East.
async function weekdaylessCrew() {
  const crew = await newTeam(backend, 'Weekday Crew');
  await addUsers(backend, crew, [{ name: 'Ann', role: 'administrator' }]);
  const t = sqlText(crew.id);
  await backend.sql(`INSERT INTO map_routes (team_id, route_number, name, weekdays, is_active) VALUES (${t}, 7, 'East', '{}', true), (${t}, 8, 'West', '{}', true)`);
  const customer = await backend.sql(`INSERT INTO map_customers (team_id, name) VALUES (${t}, 'Dale') RETURNING id`);
  const wp = await backend.sql(`INSERT INTO map_waypoints (team_id, customer_id, address, lat, lon) VALUES (${t}, ${sqlText(customer)}, '9 Dock', 40.7, -73.9) RETURNING id`);
  await backend.sql(`INSERT INTO map_route_waypoints (team_id, route_number, waypoint_id, sort_order) VALUES (${t}, 7, ${sqlText(wp)}, 0)`);
  const opened = await openConsole(browser, pages.url, crew);
  await enterAs(opened.page, 'Ann');
  const days = await opened.page.evaluate(() => {
    const codes = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'];
    const now = new Date();
    return { today: codes[now.getDay()], other: codes[(now.getDay() + 1) % 7] };
  });
  const stored = (n) => backend.sql(`SELECT array_to_string(weekdays, ',') FROM map_routes WHERE team_id = ${t} AND route_number = ${n}`);
  return { ...opened, wp, days, stored };
}

// Waits until `read()` answers `want`; the failure names the view and what it read last.
async function untilReads(read, want, what) {
  let last;
  await until(async () => (last = await read()) === want, what, 15000).catch((error) => {
    throw new Error(`${error.message}: reads ${JSON.stringify(last)}, wanted ${JSON.stringify(want)}`);
  });
}

const WEEK = ['Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat', 'Sun'];

// The weekdays of the in-month cells that a customer's calendar marks due, Monday first.
const dueWeekdays = (page, mount) =>
  page.locator(`${mount} .calendar-cell.has-customer-due:not(.is-outside)`).evaluateAll((cells, week) => {
    const codes = new Set(cells.map((cell) => week[(new Date(`${cell.dataset.date}T12:00`).getDay() + 6) % 7]));
    return week.filter((code) => codes.has(code)).join();
  }, WEEK);

const activeToggles = (page, selector) => page.locator(`${selector} .weekday-toggle.is-active`).allTextContents().then((t) => t.join());

test('a weekday set in the Calendar shows on the route card, the open customer and the Dashboard, without a reload', limit, async () => {
  const { page, context, pageErrors, wp, days, stored } = await weekdaylessCrew();
  const kpi = (label) => page.locator('.kpi-card', { has: page.locator('.kpi-label', { hasText: label }) }).locator('.kpi-value').textContent();
  const views = [
    ['the route card', '#tabRoutes', () => page.locator('[data-route-card="7"] .route-card-sub').textContent(), '1 stop · no weekdays', `1 stop · ${days.today}`],
    ['the customer\'s stop', '#tabClients', () => page.locator(`[data-wp-row="${wp}"] .wp-schedule`).textContent(), '· East · stop 1 (no weekdays)', `· East · stop 1 (${days.today})`],
    // A route without weekdays counts its stops due every day.
    ['the customer\'s calendar', '#tabClients', () => dueWeekdays(page, '#clientCalendarMount'), WEEK.join(), days.today],
    ['the Dashboard\'s routes due today', '#tabDashboard', () => kpi('Routes due today'), '0', '1'],
  ];
  // Every view drawn once before the change, the customer left open.
  await page.click('#tabClients');
  await page.locator('#clientList .record-row', { hasText: 'Dale' }).click();
  for (const [view, tab, read, before] of views) {
    await page.click(tab);
    await untilReads(read, before, `${view} before`);
  }

  await page.click('#tabCalendar');
  await page.locator(`.weekday-row[data-route="7"] [data-weekday="${days.today}"]`).click();
  await until(async () => (await stored(7)) === days.today, 'the stored weekday', 15000);
  await untilReads(() => activeToggles(page, '.weekday-row[data-route="7"]'), days.today, 'the weekday row');
  for (const [view, tab, read, , after] of views) {
    await page.click(tab);
    await untilReads(read, after, view);
  }
  assert.deepEqual(pageErrors, []);
  await context.close();
});

test('the open route\'s editor shows a weekday set in the Calendar, and the Calendar one set in the editor', limit, async () => {
  const { page, context, pageErrors, days, stored } = await weekdaylessCrew();
  const editor = () => activeToggles(page, '#routeWeekdaysEditor');
  await page.click('#tabRoutes');
  await page.locator('[data-route-card="8"]').click();
  await page.locator('[data-route-card="8"].is-open').waitFor();
  await untilReads(editor, '', 'the editor before');

  await page.click('#tabCalendar');
  await page.locator(`.weekday-row[data-route="8"] [data-weekday="${days.today}"]`).click();
  await until(async () => (await stored(8)) === days.today, 'the weekday stored from the Calendar', 15000);
  await page.click('#tabRoutes');
  await untilReads(editor, days.today, 'the editor\'s toggles');
  assert.match(await page.locator('#routeWeekdaysEditor').textContent(), new RegExp(`Runs ${days.today}\\.`));

  await page.locator(`#routeWeekdaysEditor [data-draft-weekday="${days.other}"]`).click();
  const both = WEEK.filter((d) => d === days.today || d === days.other);
  await until(async () => (await stored(8)) === both.join(), 'the weekdays stored from the editor', 15000);
  await page.click('#tabCalendar');
  await untilReads(() => activeToggles(page, '.weekday-row[data-route="8"]'), both.join(), 'the Calendar\'s weekday row');
  await untilReads(() => page.locator('#calendarMount .calendar-cell', { has: page.locator('.calendar-chip', { hasText: 'R8' }) }).count().then((n) => n > 0), true, 'the Calendar\'s cells');

  await page.click('#tabRoutes');
  await page.locator('[data-route-card="8"] [data-card-action="back"]').click();
  await untilReads(() => page.locator('[data-route-card="8"] .route-card-sub').textContent(), `No stops · ${both.join('·')}`, 'the route card after BACK');
  assert.deepEqual(pageErrors, []);
  await context.close();
});
