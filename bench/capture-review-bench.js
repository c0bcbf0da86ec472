// Capture review speed: a 20000-fix capture of a 40-stop route, in headless Chromium
// against the real local backend. Prints the time from the "Infer from drive" click to
// the drawn proposal (fix pages read, inference, list drawn), and the cost of one replay
// step of the drive path map: the slider's input handler (what a Play tick runs) and
// the same up to the next painted frame.
//
//   QV_BUILD_DIR=build node bench/capture-review-bench.js [rounds]
import { enterAs, openConsole, sqlText } from '../tests/e2e/admin/support.js';
import { benchTeam, startConsoleBench } from './console-setup.js';
import { quantile } from './figures.js';

const ROUNDS = Number(process.argv[2] ?? 3);
const FIXES = 20000;
const STOPS = 40;

function stats(values) {
  const at = (q) => quantile(values, q).toFixed(1);
  return `median ${at(0.5)} ms, p95 ${at(0.95)} ms, max ${at(1)} ms (${values.length} runs)`;
}

const { backend, pages, browser, stop } = await startConsoleBench({ tiles: true });
try {
  const team = await benchTeam(backend);
  const t = sqlText(team.id);
  await backend.sql(`UPDATE map_home_settings SET address = '1 Yard Lane', lat = 43.72, lon = 7.40 WHERE team_id = ${t}`);
  await backend.sql(`INSERT INTO map_home_settings (team_id, name, address, lat, lon) SELECT ${t}, 'Yard', '1 Yard Lane', 43.72, 7.40
    WHERE NOT EXISTS (SELECT 1 FROM map_home_settings WHERE team_id = ${t})`);
  // A drive that loops a 2 km circle five times, one fix a second; the stops sit on the
  // circle, so every stop is entered five times.
  await backend.sql(`INSERT INTO map_waypoints (team_id, label, address, lat, lon, created_at)
    SELECT ${t}, 'Stop ' || g, g || ' Ring Rd', 43.73 + 0.01 * sin(2 * pi() * g / ${STOPS}), 7.42 + 0.014 * cos(2 * pi() * g / ${STOPS}),
           now() + g * interval '1 ms' FROM generate_series(1, ${STOPS}) g`);
  await backend.sql(`INSERT INTO map_routes (team_id, route_number, name, is_active) VALUES (${t}, 1, 'Ring', true)`);
  await backend.sql(`INSERT INTO map_route_waypoints (team_id, route_number, waypoint_id, sort_order)
    SELECT ${t}, 1, id, row_number() OVER (ORDER BY created_at) - 1 FROM map_waypoints WHERE team_id = ${t}`);
  const session = await backend.sql(`INSERT INTO map_route_sessions (team_id, route_number, session_type, started_at, ended_at, end_reason, gps_fix_count)
    VALUES (${t}, 1, 'order_capture', now() - interval '6 hours', now(), 'completed', ${FIXES}) RETURNING id`);
  await backend.sql(`INSERT INTO map_truck_locations (team_id, session_id, lat, lon, speed_mps, recorded_at)
    SELECT ${t}, ${sqlText(session.trim())}, 43.73 + 0.01 * sin(2 * pi() * g / 4000.0), 7.42 + 0.014 * cos(2 * pi() * g / 4000.0), 8,
           now() - interval '6 hours' + g * interval '1 second' FROM generate_series(0, ${FIXES - 1}) g`);

  const infers = [];
  const ticks = [];
  const frames = [];
  const jumps = [];
  for (let round = 0; round < ROUNDS; round += 1) {
    const { page, context } = await openConsole(browser, pages.url, team);
    await enterAs(page, 'Ann');
    await page.click('#tabRoutes');
    await page.locator('[data-route-card="1"] .route-card-title').click();
    await page.locator('#capturePanelTitle', { hasText: 'Capture ready' }).waitFor({ timeout: 60000 });
    infers.push(await page.evaluate(() => new Promise((resolve) => {
      const t0 = performance.now();
      const box = () => document.getElementById('captureProposal');
      const seen = new MutationObserver(() => {
        if (box() && !box().hidden) {
          seen.disconnect();
          resolve(performance.now() - t0);
        }
      });
      seen.observe(document.getElementById('routeCaptureProposal'), { subtree: true, childList: true, attributes: true });
      document.getElementById('inferOrderBtnTop').click();
    })));
    await page.click('#captureViewPathBtn');
    await page.locator('#capturePathScrubber:not([hidden])').waitFor({ timeout: 60000 });
    // Play advances a 6-hour drive by about 2 of the slider's 1000 steps a tick; the
    // slider can also be dragged across the whole drive at once.
    const steps = await page.evaluate(async (values) => {
      const range = document.getElementById('capturePathScrubRange');
      const out = [];
      for (const v of values) {
        const t0 = performance.now();
        range.value = String(v);
        range.dispatchEvent(new Event('input', { bubbles: true }));
        const handler = performance.now() - t0;
        await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
        out.push([handler, performance.now() - t0]);
      }
      return out;
    }, [...Array.from({ length: 60 }, (_, i) => 400 + 2 * i), ...Array.from({ length: 11 }, (_, i) => 100 * i)]);
    ticks.push(...steps.slice(0, 60).map(([h]) => h));
    frames.push(...steps.slice(0, 60).map(([, f]) => f));
    jumps.push(...steps.slice(60).map(([h]) => h));
    await context.close();
  }
  console.log(`"Infer from drive" to proposal, ${FIXES} fixes, ${STOPS} stops: ${stats(infers)}`);
  console.log(`replay tick (a Play-sized slider step): ${stats(ticks)}`);
  console.log(`replay tick to the next painted frame: ${stats(frames)}`);
  console.log(`slider jump (0..1000 by 100): ${stats(jumps)}`);
} finally {
  await stop();
}
