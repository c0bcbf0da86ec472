// Admin console speed with a large team: 2500 waypoints, 3000 service entries and 150
// routes, in headless Chromium against the real local backend. Prints the time of the
// full load, of renderAll (Dashboard active, and Calendar active, which draws the
// month, the day panel and the weekday list) and of the backup export, from the
// page's own performance marks, plus the page's JavaScript heap.
//
//   QV_BUILD_DIR=build node bench/admin_console_bench.js [rounds]
import { enterAs, openConsole, sqlText } from '../tests/e2e/admin/support.js';
import { benchTeam, startConsoleBench } from './console-setup.js';
import { stats } from './figures.js';

const ROUNDS = Number(process.argv[2] ?? 5);
const WAYPOINTS = 2500;
const ENTRIES = 3000;
const ROUTES = 150;

async function seed(backend, team) {
  const t = sqlText(team.id);
  await backend.sql(`INSERT INTO map_customers (team_id, name, phone)
    SELECT ${t}, 'Customer ' || g, '555-' || lpad(g::text, 4, '0') FROM generate_series(1, 800) g`);
  await backend.sql(`INSERT INTO map_waypoints (team_id, customer_id, label, address, lat, lon, seasonal_start_month, seasonal_end_month, created_at)
    SELECT ${t}, c.id, 'Stop ' || g, g || ' Main St', 40.6 + g * 0.0001, -73.9 - g * 0.0001,
           CASE WHEN g % 10 = 0 THEN 11 END, CASE WHEN g % 10 = 0 THEN 3 END, now() + g * interval '1 ms'
      FROM generate_series(1, ${WAYPOINTS}) g
      JOIN LATERAL (SELECT id FROM map_customers WHERE team_id = ${t} ORDER BY name OFFSET (g % 800) LIMIT 1) c ON true`);
  await backend.sql(`INSERT INTO map_services (team_id, name, color) VALUES (${t}, 'Garbage', '#3b82f6'), (${t}, 'Recycling', '#22c55e')`);
  // Every waypoint has Garbage; the first 500 also Recycling: 3000 entries.
  await backend.sql(`INSERT INTO map_waypoint_services (team_id, waypoint_id, service_id, frequency, cart_count, gallons_per_cart, cadence_anchor_date)
    SELECT ${t}, w.id, s.id,
           (ARRAY['weekly','biweekly','monthly'])[1 + (row_number() OVER (ORDER BY w.created_at)) % 3],
           1, 95, DATE '2026-01-05'
      FROM map_waypoints w JOIN map_services s ON s.team_id = w.team_id AND s.name = 'Garbage'
     WHERE w.team_id = ${t}`);
  await backend.sql(`INSERT INTO map_waypoint_services (team_id, waypoint_id, service_id, frequency, cart_count, gallons_per_cart)
    SELECT ${t}, w.id, s.id, 'biweekly', 1, 60
      FROM (SELECT id FROM map_waypoints WHERE team_id = ${t} ORDER BY created_at LIMIT ${ENTRIES - WAYPOINTS}) w
      JOIN map_services s ON s.team_id = ${t} AND s.name = 'Recycling'`);
  const days = ['{Mon}', '{Tue}', '{Wed}', '{Thu}', '{Fri}', '{Mon,Thu}', '{Tue,Fri}', '{}'];
  await backend.sql(`INSERT INTO map_routes (team_id, route_number, name, weekdays, tile_bbox)
    SELECT ${t}, g, 'Route ' || g || ' north', (ARRAY[${days.map(sqlText).join(',')}])[1 + g % ${days.length}]::text[],
           '{"west":-74,"south":40.5,"east":-73.8,"north":40.9}'
      FROM generate_series(1, ${ROUTES}) g`);
  // Each waypoint on one route: about 17 stops a route.
  await backend.sql(`INSERT INTO map_route_waypoints (team_id, route_number, waypoint_id, sort_order)
    SELECT ${t}, 1 + (n % ${ROUTES}), id, n / ${ROUTES}
      FROM (SELECT id, row_number() OVER (ORDER BY created_at) - 1 AS n FROM map_waypoints WHERE team_id = ${t}) w`);
  await backend.sql(`INSERT INTO map_published_waypoints (team_id, route_number, waypoint_id, sort_order, service_names, service_colors)
    SELECT ${t}, route_number, waypoint_id, sort_order + 1, '{"Garbage 1x95gal weekly"}', '{"#3b82f6"}'
      FROM map_route_waypoints WHERE team_id = ${t}`);
}

const { backend, pages, browser, stop } = await startConsoleBench();
try {
  const team = await benchTeam(backend);
  await seed(backend, team);
  const { page } = await openConsole(browser, pages.url, team);
  await enterAs(page, 'Ann');
  const run = (body) => page.evaluate(async (b) => new Function(`return (async () => { ${b} })();`)(), body);
  await run(`const { state } = await import('/admin/state.js');
    for (let i = 0; i < 400 && state.waypoints.length < ${WAYPOINTS}; i += 1) await new Promise((r) => setTimeout(r, 50));`);
  const counts = await run(`const { state } = await import('/admin/state.js');
    return [state.waypoints.length, state.waypointServices.length, state.routes.length, state.routeWaypoints.length];`);
  console.log(`loaded: ${counts[0]} waypoints, ${counts[1]} service entries, ${counts[2]} routes, ${counts[3]} route stops`);

  const loads = [];
  const renders = { dashboard: [], calendar: [] };
  for (let i = 0; i < ROUNDS; i += 1) {
    loads.push(await run(`const { loadAllData } = await import('/admin/data.js');
      const t0 = performance.now(); await loadAllData(); return performance.now() - t0;`));
  }
  for (const tab of ['dashboard', 'calendar']) {
    await page.click(tab === 'calendar' ? '#tabCalendar' : '#tabDashboard');
    for (let i = 0; i < ROUNDS; i += 1) {
      renders[tab].push(await run(`const { renderAll } = await import('/admin/render.js');
        performance.clearMeasures('renderAll'); renderAll();
        return performance.getEntriesByName('renderAll').at(-1).duration;`));
    }
  }
  await page.click('#settingsBtn');
  const exports = [];
  for (let i = 0; i < Math.min(ROUNDS, 3); i += 1) {
    await run(`performance.clearMeasures('export'); document.getElementById('exportStatus').textContent = '';`);
    await Promise.all([page.waitForEvent('download', { timeout: 120000 }), page.click('#exportBackupBtn')]);
    exports.push(await run(`return performance.getEntriesByName('export').at(-1).duration;`));
  }
  const heap = await run(`return performance.memory ? performance.memory.usedJSHeapSize : null;`);
  console.log(`loadAllData (11 reads, 3 pages of waypoints and service entries): ${stats(loads)}`);
  console.log(`renderAll, Dashboard active: ${stats(renders.dashboard)}`);
  console.log(`renderAll, Calendar active: ${stats(renders.calendar)}`);
  console.log(`backup export (11 tables read and written): ${stats(exports)}`);
  if (heap) console.log(`JS heap in use after the runs: ${(heap / 1048576).toFixed(1)} MiB`);
} finally {
  await stop();
}
