// What a screen reader is given of the console's long lists, read from Chromium's own
// accessibility tree through the DevTools protocol: at a few hundred routes every route
// card of the Routes tab and every weekday row of the Calendar tab is in the tree with
// its route's name, however far below the screen, and the tab that is away is not in it;
// while a route is open, the cards of the others are not in it. The open customer's name
// field is read by its name.
// Chromium against the real local backend.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { fileLimit, hookLimit, testLimit } from '../support/limits.js';
import { accessibleName } from './browser/harness.js';
import { addUsers, consoleSkip, consoleStack, enterAs, newTeam, openConsole, sqlText } from './admin/support.js';

const skip = consoleSkip();
fileLimit(import.meta);

const ROUTES = 200;
const nameOf = (n) => `Loop ${n} west`;

let backend, pages, browser, team;
const stack = consoleStack();
before(async () => {
  if (skip) return;
  ({ backend, pages, browser } = await stack.start());
  team = await newTeam(backend, 'Reader Crew');
  await addUsers(backend, team, [{ name: 'Ann', role: 'administrator' }]);
  // Every other route without weekdays, so the weekday list holds both kinds of row.
  await backend.sql(`INSERT INTO map_routes (team_id, route_number, name, weekdays)
    SELECT ${sqlText(team.id)}, g, 'Loop ' || g || ' west', CASE WHEN g % 2 = 0 THEN '{Mon}' ELSE '{}' END::text[]
      FROM generate_series(1, ${ROUTES}) g`);
  await backend.sql(`INSERT INTO map_customers (team_id, name) VALUES (${sqlText(team.id)}, 'Pell Bakery')`);
}, hookLimit);
after(() => stack.stop(), hookLimit);

// What the tree reads: `names`, the texts of the nodes it does not ignore, trimmed; and
// `routes`, the routes whose own element (the one carrying `attr`, holding the route's
// number) or a node inside it is read by a name that holds the route's name.
async function readTree(page, attr) {
  const cdp = await page.context().newCDPSession(page);
  try {
    const { root } = await cdp.send('DOM.getDocument', { depth: -1 });
    const routeOf = new Map();
    const walk = (node, route) => {
      const at = (node.attributes ?? []).findIndex((value, i) => i % 2 === 0 && value === attr);
      const own = at >= 0 ? Number(node.attributes[at + 1]) : route;
      if (own !== undefined) routeOf.set(node.backendNodeId, own);
      for (const child of node.children ?? []) walk(child, own);
    };
    walk(root, undefined);
    const { nodes } = await cdp.send('Accessibility.getFullAXTree');
    const names = new Set();
    const routes = new Set();
    for (const node of nodes.filter((each) => !each.ignored)) {
      const name = String(node.name?.value ?? '').trim();
      names.add(name);
      const route = routeOf.get(node.backendDOMNodeId);
      if (route !== undefined && name.includes(nameOf(route))) routes.add(route);
    }
    return { names, routes };
  } finally {
    await cdp.detach();
  }
}

const showRoutes = (page) => page.click('#tabRoutes');

// A route opened from its card: only its card shows, so no other card is read; the
// cards are read again once it is closed.
async function openAndClose(page) {
  await showRoutes(page);
  await page.locator('[data-route-card="5"] .route-card-title').click();
  await page.locator('.route-card.is-open').waitFor();
  const { names, routes } = await readTree(page, 'data-route-card');
  assert.deepEqual([...routes].filter((n) => n !== 5), [], 'routes not open whose cards are read');
  assert.equal(names.has('DUPLICATE'), false, 'the buttons of the cards put away are read');
  await page.locator('[data-card-action="back"]').click();
}

// A tab left for another and shown again: its list comes back whole. The Routes tab
// is left with a route open, which is closed once the tab shows again.
async function leaveAndReturn(page, tab, other) {
  await page.click(tab);
  await page.click(other);
  await page.click(tab);
}
async function leaveOpenAndReturn(page) {
  await showRoutes(page);
  await page.locator('[data-route-card="5"] .route-card-title').click();
  await page.locator('.route-card.is-open').waitFor();
  await leaveAndReturn(page, '#tabRoutes', '#tabCalendar');
  await page.locator('.route-card.is-open [data-card-action="back"]').click();
}

// `shows` is read on the tab, `away` belongs to a tab that is away.
const card = { attr: 'data-route-card', last: `[data-route-card="${ROUTES}"]`, shows: 'DUPLICATE', away: 'R7' };
const rows = { attr: 'data-route', last: `.weekday-row[data-route="${ROUTES}"]`, shows: 'R7', away: 'DUPLICATE' };
const LISTS = [
  { what: "the Routes tab's cards", show: showRoutes, ...card },
  { what: "the Calendar's weekday rows", show: (page) => page.click('#tabCalendar'), ...rows },
  { what: 'the cards after a route was opened and closed', show: openAndClose, ...card },
  { what: 'the cards after the tab was left with a route open, shown again and the route closed', show: leaveOpenAndReturn, ...card },
  { what: "the Calendar's weekday rows after the tab was left and shown again", show: (page) => leaveAndReturn(page, '#tabCalendar', '#tabRoutes'), ...rows },
];

for (const { what, show, attr, last, shows, away } of LISTS) {
  test(`${what}: every one of ${ROUTES} routes is in the accessibility tree by its name, the away tab is not`, { ...testLimit, skip }, async () => {
    const { page, context, pageErrors } = await openConsole(browser, pages.url, team);
    try {
      await enterAs(page, 'Ann');
      await show(page);
      await page.locator(last).waitFor({ state: 'attached', timeout: 20000 });
      const { names, routes } = await readTree(page, attr);
      const missing = [];
      for (let n = 1; n <= ROUTES; n += 1) if (!routes.has(n)) missing.push(n);
      assert.equal(missing.length, 0, `${ROUTES - missing.length} of ${ROUTES} names in the tree, the first missing: ${nameOf(missing[0])}`);
      assert.equal(names.has(shows), true, `"${shows}" is not in the tree`);
      assert.equal(names.has(away), false, `"${away}" of the away tab is in the tree`);
      assert.deepEqual(pageErrors, []);
    } finally {
      await context.close();
    }
  });
}

test("the open customer's name field, a new customer's too, is read as the customer's name", { ...testLimit, skip }, async () => {
  const { page, context, pageErrors } = await openConsole(browser, pages.url, team);
  try {
    await enterAs(page, 'Ann');
    await page.click('#tabClients');
    for (const open of [() => page.locator('#clientList .record-row', { hasText: 'Pell Bakery' }).click(), () => page.click('#newClientBtn')]) {
      await open();
      await page.locator('#clientNameInput').waitFor();
      assert.deepEqual(await accessibleName(page, '#clientNameInput'), { role: 'textbox', name: 'Customer name' });
      await page.locator('#clientTable').getByRole('button', { name: 'BACK' }).click();
      await page.locator('#clientNameInput').waitFor({ state: 'detached' });
    }
    assert.deepEqual(pageErrors, []);
  } finally {
    await context.close();
  }
});
