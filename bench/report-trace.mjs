// Run report speed on a long shift: a run with 20000 fixes and 50 visits, and a team
// with 500 runs and 5000 pickups in the week, in headless Chromium against the real
// local backend with tiles from loopback. Prints medians of five rounds: a click on the
// run to its drawn path and figures, "Download CSV" and "Download PDF" to the download,
// the JS heap growth of opening the run, and the dashboard's Refresh to its drawing.
//
//   QV_BUILD_DIR=build node bench/report-trace.mjs [rounds]
import { startBackend } from '../tests/backend/harness.js';
import { launchBrowser } from '../tests/e2e/browser/harness.js';
import { mountRasterTiles, startOutsideServices } from '../tools/outside-services/outside-services.js';
import { addUsers, enterAs, newTeam, sqlText, startPages } from '../tests/e2e/admin/support.js';

const ROUNDS = Number(process.argv[2] ?? 5);
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const line = (label, values, unit = 'ms') => console.log(`${label}: median ${median(values).toFixed(1)} ${unit} (${values.map((v) => v.toFixed(0)).join(', ')})`);

const services = await startOutsideServices();
const tiles = mountRasterTiles(services);
process.env.QUORVANEL_SETTING_RASTER_TILE_URL_TEMPLATE = tiles.template;
const backend = await startBackend();
const pages = await startPages(backend);
const browser = await launchBrowser({ args: ['--js-flags=--expose-gc', '--enable-precise-memory-info'] });
try {
  const team = await newTeam(backend, 'Bench Crew');
  await addUsers(backend, team, [{ name: 'Ann', role: 'administrator', is_admin: true }]);
  const t = sqlText(team.id);
  const truck = await backend.sql(`INSERT INTO map_trucks (team_id, name) VALUES (${t}, 'Long Haul') RETURNING id`);
  await backend.sql(`INSERT INTO map_routes (team_id, route_number, name, is_active, weekdays) VALUES (${t}, 1, 'Long', true, '{Mon,Tue,Wed,Thu,Fri}')`);
  await backend.sql(`INSERT INTO map_waypoints (team_id, label, address, lat, lon) SELECT ${t}, 'Stop ' || g, g || ' Main St', 43.7 + g * 0.002, 7.42 FROM generate_series(1, 50) g`);
  await backend.sql(`INSERT INTO map_route_waypoints (team_id, route_number, waypoint_id, sort_order)
    SELECT ${t}, 1, id, row_number() OVER (ORDER BY lat) FROM map_waypoints WHERE team_id = ${t}`);
  const run = await backend.sql(`INSERT INTO map_route_sessions (team_id, truck_id, route_number, started_at, ended_at, end_reason)
    VALUES (${t}, ${sqlText(truck)}, 1, now() - interval '7 hours', now() - interval '1 hour', 'completed') RETURNING id`);
  await backend.sql(`INSERT INTO map_truck_locations (team_id, truck_id, session_id, lat, lon, recorded_at)
    SELECT ${t}, ${sqlText(truck)}, ${sqlText(run)}, 43.7 + g * 0.000005, 7.42 + sin(g / 300.0) * 0.002, now() - interval '7 hours' + g * interval '1 second'
    FROM generate_series(1, 20000) g`);
  await backend.sql(`INSERT INTO map_waypoint_pickup_events (team_id, route_number, waypoint_id, session_id, pickup_outcome, extra_gallons, recorded_at)
    SELECT ${t}, 1, id, ${sqlText(run)}, 'collected', 0, now() - interval '6 hours' + row_number() OVER (ORDER BY lat) * interval '5 minutes'
    FROM map_waypoints WHERE team_id = ${t}`);
  await backend.sql(`INSERT INTO map_route_sessions (team_id, truck_id, route_number, started_at, ended_at, end_reason, stops_serviced)
    SELECT ${t}, ${sqlText(truck)}, 1, now() - interval '8 hours' - g * interval '10 minutes', now() - interval '8 hours' - g * interval '10 minutes' + interval '5 minutes', 'completed', 10
    FROM generate_series(1, 499) g`);
  await backend.sql(`INSERT INTO map_waypoint_pickup_events (team_id, route_number, pickup_outcome, recorded_at)
    SELECT ${t}, 1, 'collected', now() - g * interval '1 minute' FROM generate_series(1, 4950) g`);

  const { page } = await browser.newPage();
  await page.goto(`${pages.url}/login/`);
  await page.evaluate(([session, token]) => {
    localStorage.setItem('quorvanel_team_session', JSON.stringify(session));
    localStorage.setItem('quorvanel_device_token', token);
  }, [{ teamId: team.id, teamName: team.name, loginName: team.login }, team.token]);
  await page.goto(`${pages.url}/admin/`);
  await page.getByRole('button', { name: 'Sign in as Ann' }).waitFor({ timeout: 60000 });
  await enterAs(page, 'Ann');
  await page.locator('#dashStatus', { hasText: 'loaded.' }).waitFor({ timeout: 60000 });

  const dashboard = [];
  for (let i = 0; i < ROUNDS; i += 1) {
    dashboard.push(await page.evaluate(() => new Promise((resolve) => {
      const status = document.getElementById('dashStatus');
      const start = performance.now();
      const seen = new MutationObserver(() => {
        if (status.textContent.endsWith('loaded.') || status.textContent.includes('capped')) {
          seen.disconnect();
          requestAnimationFrame(() => resolve(performance.now() - start));
        }
      });
      seen.observe(status, { childList: true, characterData: true, subtree: true });
      document.getElementById('dashRefreshBtn').click();
    })));
  }

  await page.click('#tabReports');
  await page.locator('#reportStatus', { hasText: 'run(s)' }).waitFor({ timeout: 60000 });
  const open = [];
  const heap = [];
  const csv = [];
  const pdf = [];
  for (let i = 0; i < ROUNDS; i += 1) {
    const before = await page.evaluate(() => { window.gc?.(); return performance.memory.usedJSHeapSize; });
    open.push(await page.evaluate((id) => new Promise((resolve) => {
      const start = performance.now();
      const check = () => {
        const status = document.getElementById('reportPathStatus');
        if (status?.textContent && document.querySelector('.report-figures') && document.querySelector('#reportMap path')) {
          requestAnimationFrame(() => resolve(performance.now() - start));
        } else requestAnimationFrame(check);
      };
      document.querySelector(`#reportList tr[data-run-id="${id}"]`).click();
      check();
    }), run));
    heap.push((await page.evaluate(() => { window.gc?.(); return performance.memory.usedJSHeapSize; }) - before) / 1048576);
    let start = Date.now();
    await Promise.all([page.waitForEvent('download'), page.click('#reportCsvBtn')]);
    csv.push(Date.now() - start);
    start = Date.now();
    await Promise.all([page.waitForEvent('download', { timeout: 60000 }), page.click('#reportPdfBtn')]);
    pdf.push(Date.now() - start);
    await page.click('#reportBackBtn');
  }
  line('dashboard, 500 runs and 5000 pickups, Refresh to drawn', dashboard);
  line('run with 20000 fixes and 50 visits, click to path and figures', open);
  line('Download CSV', csv);
  line('Download PDF with the map image', pdf);
  line('JS heap growth after opening', heap, 'MB');
} finally {
  await browser.close();
  await pages.stop();
  await backend.stop();
  await services.stop();
}
