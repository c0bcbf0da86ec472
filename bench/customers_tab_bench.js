// Customers tab speed with a large team, in headless Chromium against the real local
// backend, at two sizes: 2000 customers with 5000 waypoints on 40 routes, and a large
// office of 10,000 customers with 25,000 waypoints on 600 routes; each waypoint has one
// or two service entries. Prints the time of one search keystroke (the input event with
// the list's redraw and layout) and of opening a customer from the list (its rows,
// service controls and calendar drawn and laid out), both measured inside the page
// around the synchronous work; the history panels' reads that follow are not counted.
//
//   QV_BUILD_DIR=build node bench/customers_tab_bench.js [rounds] [--base=DIR] [--only=large]
//
// --base=DIR measures the pages of DIR (an older desktop-dist) beside this tree's, in
// the same run on the same rows.
import { enterAs, openConsole, sqlText } from '../tests/e2e/admin/support.js';
import { heapMiB, measureCustomersTab, plainArgs, runSizes, waitForWaypoints } from './console-setup.js';
import { stats } from './figures.js';

const ROUNDS = Number(plainArgs()[0] ?? 5);
const ONLY = process.argv.find((a) => a.startsWith('--only='))?.slice('--only='.length) ?? null;
const SIZES = [
  { name: 'office', customers: 2000, waypoints: 5000, routes: 40 },
  { name: 'large', customers: 10000, waypoints: 25000, routes: 600 },
].filter((size) => !ONLY || size.name === ONLY);
// Keystrokes typed one after the other into the search field: the list narrows, then
// widens again when the field is cleared.
const QUERIES = ['m', 'ma', 'mai', 'main', 'main s', '12', '123', 'recyc', ''];

async function seed(backend, team, { customers: CUSTOMERS, waypoints: WAYPOINTS, routes: ROUTES }) {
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

async function measure(browser, url, team, size) {
  const keys = [];
  const opens = [];
  let heap = { used: 0, live: 0 };
  for (let round = 0; round < ROUNDS; round += 1) {
    const { page, context } = await openConsole(browser, url, team);
    try {
      await enterAs(page, 'Ann');
      await waitForWaypoints(page, size.waypoints);
      const result = await measureCustomersTab(page, QUERIES);
      keys.push(...result.keys);
      opens.push(result.open);
      const now = await heapMiB(page);
      heap = { used: Math.max(heap.used, now.used), live: Math.max(heap.live, now.live) };
    } finally {
      await context.close();
    }
  }
  return { keys, opens, heap };
}

await runSizes(SIZES, seed, async ({ browser, variant, size, team }) => {
  const r = await measure(browser, variant.url, team, size);
  console.log(`\n== ${size.name} (${size.customers} customers, ${size.waypoints} waypoints, ${size.routes} routes): ${variant.name}`);
  console.log(`keystrokes of the last round: ${r.keys.slice(-QUERIES.length).map((v, i) => `"${QUERIES[i]}" ${v.toFixed(1)}`).join(', ')}`);
  console.log(`search keystroke with its list redraw: ${stats(r.keys)}`);
  console.log(`open a customer from the list: ${stats(r.opens)}`);
  console.log(`page heap: ${r.heap.used.toFixed(1)} MiB in use, ${r.heap.live.toFixed(1)} MiB live after a GC`);
});
