// Customers tab speed with a large team: 2000 customers, 5000 waypoints each with one
// or two service entries, 40 routes holding them, in headless Chromium against the
// real local backend. Prints the time of one search keystroke (the input event with
// the list's redraw and layout) and of opening a customer from the list (its rows,
// service controls and calendar drawn and laid out), both measured inside the page
// around the synchronous work; the history panels' reads that follow are not counted.
//
//   QV_BUILD_DIR=build node bench/customers_tab_bench.js [rounds]
import { enterAs, openConsole, sqlText } from '../tests/e2e/admin/support.js';
import { benchTeam, startConsoleBench } from './console-setup.js';
import { stats } from './figures.js';

const ROUNDS = Number(process.argv[2] ?? 5);
const CUSTOMERS = 2000;
const WAYPOINTS = 5000;
const ROUTES = 40;
// Keystrokes typed one after the other into the search field: the list narrows, then
// widens again when the field is cleared.
const QUERIES = ['m', 'ma', 'mai', 'main', 'main s', '12', '123', 'recyc', ''];

async function seed(backend, team) {
  const t = sqlText(team.id);
  await backend.sql(`INSERT INTO map_home_settings (team_id, name, address, lat, lon) VALUES (${t}, 'Yard', '1 Yard Lane', 40.6, -73.9)`);
  await backend.sql(`INSERT INTO map_customers (team_id, name, phone, email)
    SELECT ${t}, 'Customer ' || g, '555-' || lpad(g::text, 4, '0'), 'c' || g || '@example.com' FROM generate_series(1, ${CUSTOMERS}) g`);
  await backend.sql(`INSERT INTO map_waypoints (team_id, customer_id, label, address, lat, lon, notes, created_at)
    SELECT ${t}, c.id, 'Stop ' || g, g || ' Main St', 40.6 + g * 0.00005, -73.9 - g * 0.00005, CASE WHEN g % 7 = 0 THEN 'gate code ' || g END,
           now() + g * interval '1 ms'
      FROM generate_series(1, ${WAYPOINTS}) g
      JOIN (SELECT id, row_number() OVER (ORDER BY name) - 1 AS n FROM map_customers WHERE team_id = ${t}) c ON c.n = g % ${CUSTOMERS}`);
  await backend.sql(`INSERT INTO map_services (team_id, name, color) VALUES (${t}, 'Garbage', '#3b82f6'), (${t}, 'Recycling', '#22c55e'), (${t}, 'Yard Waste', '#a16207')`);
  await backend.sql(`INSERT INTO map_waypoint_services (team_id, waypoint_id, service_id, frequency, cart_count, gallons_per_cart)
    SELECT ${t}, w.id, s.id, 'weekly', 1, 95 FROM map_waypoints w JOIN map_services s ON s.team_id = w.team_id AND s.name = 'Garbage' WHERE w.team_id = ${t}`);
  await backend.sql(`INSERT INTO map_waypoint_services (team_id, waypoint_id, service_id, frequency, cart_count, gallons_per_cart)
    SELECT ${t}, w.id, s.id, 'biweekly', 1, 60
      FROM (SELECT id FROM map_waypoints WHERE team_id = ${t} ORDER BY created_at LIMIT ${WAYPOINTS / 2}) w
      JOIN map_services s ON s.team_id = ${t} AND s.name = 'Recycling'`);
  await backend.sql(`INSERT INTO map_routes (team_id, route_number, name, weekdays, is_active)
    SELECT ${t}, g, 'Route ' || g, (ARRAY['{Mon}','{Tue}','{Wed}','{Thu}','{Fri}'])[1 + g % 5]::text[], true FROM generate_series(1, ${ROUTES}) g`);
  await backend.sql(`INSERT INTO map_route_waypoints (team_id, route_number, waypoint_id, sort_order)
    SELECT ${t}, 1 + (n % ${ROUTES}), id, n / ${ROUTES}
      FROM (SELECT id, row_number() OVER (ORDER BY created_at) - 1 AS n FROM map_waypoints WHERE team_id = ${t}) w`);
}

const { backend, pages, browser, stop } = await startConsoleBench();
try {
  const team = await benchTeam(backend);
  await seed(backend, team);
  const keys = [];
  const opens = [];
  let heap = 0;
  for (let round = 0; round < ROUNDS; round += 1) {
    const { page, context } = await openConsole(browser, pages.url, team);
    await enterAs(page, 'Ann');
    await page.evaluate(async (n) => {
      const { state } = await import('/admin/state.js');
      for (let i = 0; i < 400 && state.waypoints.length < n; i += 1) await new Promise((r) => setTimeout(r, 50));
    }, WAYPOINTS);
    await page.click('#tabClients');
    await page.locator('#clientList .record-row').nth(CUSTOMERS - 1).waitFor();
    keys.push(
      ...(await page.evaluate((queries) => {
        const field = document.getElementById('clientSearchInput');
        return queries.map((query) => {
          const t0 = performance.now();
          field.value = query;
          field.dispatchEvent(new Event('input', { bubbles: true }));
          void document.body.offsetHeight;
          return performance.now() - t0;
        });
      }, QUERIES)),
    );
    // A customer in the middle of the list, with three waypoints on three routes.
    opens.push(
      await page.evaluate(() => {
        const rows = document.querySelectorAll('#clientList .record-row');
        const row = rows[Math.floor(rows.length / 2)];
        const t0 = performance.now();
        row.click();
        void document.body.offsetHeight;
        return performance.now() - t0;
      }),
    );
    await page.locator('[data-wp-row]').first().waitFor();
    heap = Math.max(heap, await page.evaluate(() => performance.memory?.usedJSHeapSize ?? 0));
    await context.close();
  }
  console.log(`keystrokes of the last round: ${keys.slice(-QUERIES.length).map((v, i) => `"${QUERIES[i]}" ${v.toFixed(1)}`).join(", ")}`);
  console.log(`search keystroke with its list redraw (${CUSTOMERS} customers, ${WAYPOINTS} waypoints): ${stats(keys)}`);
  console.log(`open a customer from the list: ${stats(opens)}`);
  console.log(`page heap: ${(heap / 1048576).toFixed(1)} MiB`);
} finally {
  await stop();
}
