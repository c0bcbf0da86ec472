// Route editor speed: a 600-stop route among 2500 waypoints, in headless Chromium
// against the real local backend. Prints the time of opening the route from its card
// (cards and editor drawn) and of a "#" move with its redraw, both measured inside the
// page around the synchronous work of the click, plus the page's JavaScript heap.
//
//   QV_BUILD_DIR=build node bench/route_editor_bench.js [rounds]
import { enterAs, openConsole, sqlText } from '../tests/e2e/admin/support.js';
import { benchTeam, startConsoleBench } from './console-setup.js';
import { stats } from './figures.js';

const ROUNDS = Number(process.argv[2] ?? 5);
const WAYPOINTS = 2500;
const STOPS = 600;

const { backend, pages, browser, stop } = await startConsoleBench({ geo: true, tiles: true });
try {
  const team = await benchTeam(backend);
  const t = sqlText(team.id);
  await backend.sql(`INSERT INTO map_home_settings (team_id, name, address, lat, lon) VALUES (${t}, 'Yard', '1 Yard Lane', 40.6, -73.9)`);
  await backend.sql(`INSERT INTO map_services (team_id, name, color) VALUES (${t}, 'Garbage', '#3b82f6'), (${t}, 'Recycling', '#22c55e')`);
  await backend.sql(`INSERT INTO map_waypoints (team_id, label, address, lat, lon, created_at)
    SELECT ${t}, 'Stop ' || g, g || ' Main St', 40.6 + g * 0.0001, -73.9 - g * 0.0001, now() + g * interval '1 ms' FROM generate_series(1, ${WAYPOINTS}) g`);
  await backend.sql(`INSERT INTO map_waypoint_services (team_id, waypoint_id, service_id, frequency, cart_count, gallons_per_cart)
    SELECT ${t}, w.id, s.id, 'weekly', 1, 95 FROM map_waypoints w JOIN map_services s ON s.team_id = w.team_id AND s.name = 'Garbage' WHERE w.team_id = ${t}`);
  await backend.sql(`INSERT INTO map_routes (team_id, route_number, name, is_active) VALUES (${t}, 1, 'Big', true)`);
  await backend.sql(`INSERT INTO map_route_waypoints (team_id, route_number, waypoint_id, sort_order)
    SELECT ${t}, 1, id, row_number() OVER (ORDER BY created_at) - 1 FROM map_waypoints WHERE team_id = ${t} ORDER BY created_at LIMIT ${STOPS}`);

  const opens = [];
  const moves = [];
  let heap = 0;
  for (let round = 0; round < ROUNDS; round += 1) {
    const { page, context } = await openConsole(browser, pages.url, team);
    await enterAs(page, 'Ann');
    await page.click('#tabRoutes');
    await page.locator('[data-route-card="1"]').waitFor();
    opens.push(await page.evaluate(() => {
      const t0 = performance.now();
      document.querySelector('[data-route-card="1"] .route-card-title').click();
      return performance.now() - t0;
    }));
    await page.locator('[data-route-wp-row]').nth(STOPS - 1).waitFor();
    moves.push(await page.evaluate(() => {
      window.prompt = () => '1';
      const rows = document.querySelectorAll('[data-route-wp-row] [data-stop-move]');
      const t0 = performance.now();
      rows[rows.length - 1].click();
      return performance.now() - t0;
    }));
    heap = Math.max(heap, await page.evaluate(() => performance.memory?.usedJSHeapSize ?? 0));
    await context.close();
  }
  console.log(`open a ${STOPS}-stop route among ${WAYPOINTS} waypoints: ${stats(opens)}`);
  console.log(`"#" move with its redraw: ${stats(moves)}`);
  console.log(`page heap: ${(heap / 1048576).toFixed(1)} MiB`);
} finally {
  await stop();
}
