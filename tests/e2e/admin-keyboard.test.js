// The console from the keyboard alone, by real key presses in Chromium against the real
// local backend: every list's rows are reached with Tab and opened with Enter and with
// Space; the tab bar is a tab list whose selected tab follows a switch by the keys; the
// route editor takes the focus when it opens and gives it back when it closes.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { fileLimit, hookLimit, suiteLimit, testLimit } from '../support/limits.js';
import { addUsers, consoleSkip, consoleStack, enterAs, newTeam, openConsole, sqlText } from './admin/support.js';

const skip = consoleSkip();
fileLimit(import.meta);

let backend, pages, browser, team;
const stack = consoleStack();
before(async () => {
  if (skip) return;
  ({ backend, pages, browser } = await stack.start());
  team = await newTeam(backend, 'Keys Crew');
  await addUsers(backend, team, [{ name: 'Ann', role: 'administrator', is_admin: true }]);
  const t = sqlText(team.id);
  await backend.sql(`INSERT INTO map_customers (team_id, name, phone) VALUES (${t}, 'Pell Bakery', '555 0101')`);
  await backend.sql(`INSERT INTO map_trucks (team_id, name, year, make) VALUES (${t}, 'Unit 4', '2019', 'Mack')`);
  await backend.sql(`INSERT INTO map_routes (team_id, route_number, name) VALUES (${t}, 3, 'Harbour Loop')`);
}, hookLimit);
after(() => stack.stop(), hookLimit);

async function consolePage() {
  const opened = await openConsole(browser, pages.url, team);
  await enterAs(opened.page, 'Ann');
  return opened;
}

// What has the focus: its id, its text, and whether it matches `selector`.
const focused = (page, selector = '*') =>
  page.evaluate((s) => {
    const at = document.activeElement;
    return { id: at?.id ?? '', text: at?.textContent?.trim() ?? '', matches: Boolean(at?.matches(s)), tag: at?.tagName ?? '' };
  }, selector);

// `from` has the focus before the first Tab; the first row holds `name`; opening it
// shows `name` in the opened record's name field; `pane` holds the opened record's BACK.
const LISTS = [
  { what: 'customers', tab: '#tabClients', from: '#clientSearchInput', row: '#clientList .record-row', name: 'Pell Bakery', field: '#clientNameInput', pane: '#clientTable' },
  { what: 'services', tab: '#tabServices', from: '#newServiceBtn', row: '#serviceList .record-row', name: 'Garbage', field: '#serviceNameInput', pane: '#serviceDetail' },
  { what: 'users', tab: '#tabDrivers', from: '#newDriverBtn', row: '#driverList .record-row', name: 'Ann', field: '#userNameInput', pane: '#driverDetail' },
  { what: 'trucks', tab: '#tabTrucks', from: '#newTruckBtn', row: '#truckList .record-row', name: 'Unit 4', field: '#truckNameInput', pane: '#truckDetail' },
];

describe('the lists from the keyboard', { ...suiteLimit, skip }, () => {
  for (const { what, tab, from, row, name, field, pane } of LISTS) {
    test(`${what}: Tab reaches a row, Enter and Space open it`, testLimit, async () => {
      const { page, context, pageErrors } = await consolePage();
      try {
        await page.click(tab);
        for (const key of ['Enter', 'Space']) {
          await page.locator(row, { hasText: name }).waitFor();
          await page.focus(from);
          await page.keyboard.press('Tab');
          const atRow = await focused(page, row);
          assert.equal(atRow.matches, true, `Tab from ${from} went to <${atRow.tag}> "${atRow.text.slice(0, 40)}", not a row`);
          assert.match(atRow.text, new RegExp(name));
          await page.keyboard.press(key);
          await page.waitForFunction(([f, n]) => document.querySelector(f)?.value === n, [field, name], { timeout: 20000 });
          const after = await focused(page);
          assert.notEqual(after.tag, 'BODY', `${key} left the focus on the page`);
          await page.locator(pane).getByRole('button', { name: 'BACK' }).click();
          await page.locator(field).waitFor({ state: 'detached' });
        }
        assert.deepEqual(pageErrors, []);
      } finally {
        await context.close();
      }
    });
  }
});

describe('the tab bar from the keyboard', { ...suiteLimit, skip }, () => {
  test('a tab list of ten tabs; the one shown is selected after a switch by Enter, by the arrows and Space', testLimit, async () => {
    const { page, context, pageErrors } = await consolePage();
    try {
      const tabs = page.getByRole('tablist', { name: 'Sections' }).getByRole('tab');
      assert.equal(await tabs.count(), 10);
      const selected = () => page.getByRole('tab', { selected: true }).allTextContents();
      assert.deepEqual(await selected(), ['Dashboard']);

      await page.focus('#tabDashboard');
      await page.keyboard.press('Tab');
      assert.equal((await focused(page)).id, 'tabRoutes');
      await page.keyboard.press('Enter');
      await page.locator('#routesSection:not(.hidden)').waitFor();
      assert.deepEqual(await selected(), ['Routes']);

      await page.keyboard.press('ArrowRight');
      assert.equal((await focused(page)).id, 'tabDrivers');
      assert.deepEqual(await selected(), ['Routes'], 'an arrow moves the focus only');
      await page.keyboard.press('Space');
      await page.locator('#driversSection:not(.hidden)').waitFor();
      assert.deepEqual(await selected(), ['Users']);
      assert.equal(await page.getAttribute('#driversSection', 'role'), 'tabpanel');
      assert.equal(await page.getAttribute('#driversSection', 'aria-labelledby'), 'tabDrivers');

      await page.keyboard.press('End');
      assert.equal((await focused(page)).id, 'settingsBtn');
      await page.keyboard.press('ArrowRight');
      assert.equal((await focused(page)).id, 'tabDashboard', 'the arrows go round');
      assert.deepEqual(pageErrors, []);
    } finally {
      await context.close();
    }
  });
});

describe('the route editor from the keyboard', { ...suiteLimit, skip }, () => {
  test("EDIT from the keyboard gives the open route the focus, its BACK gives it back to the card's EDIT; Create New Route by Enter", testLimit, async () => {
    const { page, context, pageErrors } = await consolePage();
    try {
      await page.click('#tabRoutes');
      const edit = page.locator('[data-route-card="3"] [data-card-action="edit"]');
      await edit.focus();
      await page.keyboard.press('Enter');
      await page.locator('.route-card.is-open').waitFor();
      const open = await page.evaluate(() => {
        const at = document.activeElement;
        return { card: at?.matches('.route-card.is-open') ?? false, route: at?.dataset.routeCard ?? '', name: at?.getAttribute('aria-label') ?? '' };
      });
      assert.deepEqual(open, { card: true, route: '3', name: 'Harbour Loop' });
      await page.keyboard.press('Tab');
      await page.keyboard.press('Tab');
      assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'BACK');
      await page.keyboard.press('Enter');
      await page.locator('.route-card.is-open').waitFor({ state: 'detached' });
      assert.equal(await page.evaluate(() => document.activeElement?.closest('[data-route-card]')?.dataset.routeCard ?? null), '3');
      assert.equal(await page.evaluate(() => document.activeElement?.dataset.cardAction), 'edit');

      // "Create New Route" is reached with Tab and pressed with Enter: the new route opens
      // with the focus.
      const before = Number(await backend.sql(`SELECT count(*) FROM map_routes WHERE team_id = ${sqlText(team.id)}`));
      await page.keyboard.press('Tab');
      assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Create New Route');
      await page.keyboard.press('Enter');
      await page.locator('.route-card.is-open').waitFor();
      await page.waitForFunction(() => document.activeElement?.matches('.route-card.is-open'), null, { timeout: 20000 });
      assert.equal(Number(await backend.sql(`SELECT count(*) FROM map_routes WHERE team_id = ${sqlText(team.id)}`)), before + 1);
      assert.deepEqual(pageErrors, []);
    } finally {
      await context.close();
    }
  });
});
