// The driver app with a 1500-stop route in Chromium against the local backend: time from
// the route load timer to the drawn stop list, a redraw of the list, and the frames at
// zoom 17 with every stop a DOM marker on the map while the bearing turns. Prints the
// figures; asserts nothing.
//
//   node bench/driver-app-bench.js            (needs build/qv-backend)
import { launchBrowser, evaluateWithin } from '../tests/e2e/browser/harness.js';
import { startOutsideServices, mountMapServices } from '../tools/outside-services/outside-services.js';
import os from 'node:os';
import { startBackend, signIn } from '../tests/backend/harness.js';
import { quantile } from './figures.js';

const STOPS = 1500;
const ROUTE = 1;
const FRAME_SECONDS = 5;
const RUNS = 3;

const ms = (value) => `${value.toFixed(1)} ms`;

const browser = await launchBrowser({ args: ['--enable-unsafe-swiftshader'] });
const services = await startOutsideServices();
const map = await mountMapServices(services, { newPage: browser.newPage });
Object.assign(process.env, map.settings);
const backend = await startBackend();
try {
  await backend.createTeam('bench', 'bench-pass');
  const { client, team, token } = await signIn(backend, 'bench', 'bench-pass');
  // Home and 1500 stops about 40 m apart over Monaco and beyond, as a town route spreads.
  const rows = [{ route_number: ROUTE, sort_order: 0, address: 'Depot', lat: 43.7352, lon: 7.4215, is_home: true }];
  for (let i = 0; i < STOPS; i += 1) {
    rows.push({
      route_number: ROUTE,
      sort_order: i + 1,
      address: `${i + 1} Rue du Banc, Monaco`,
      nickname: i % 7 === 0 ? `Stop ${i + 1}` : '',
      notes: i % 11 === 0 ? 'Carts behind the gate' : '',
      service_colors: i % 3 === 0 ? ['#2563eb', '#16a34a'] : ['#f59e0b'],
      lat: 43.7250 + Math.floor(i / 40) * 0.00036,
      lon: 7.4050 + (i % 40) * 0.0005,
    });
  }
  await client.from('map_routes').insert({ route_number: ROUTE, name: 'Bench' });
  for (let i = 0; i < rows.length; i += 500) {
    const { error } = await client.from('map_published_waypoints').insert(rows.slice(i, i + 500));
    if (error) throw new Error(error.message);
  }

  const loads = [];
  const redraws = [];
  const fullDraws = [];
  let frames = null;
  for (let run = 0; run < RUNS; run += 1) {
    const { page, context } = await browser.newPage({ contextOptions: { viewport: { width: 1280, height: 800 } } });
    await context.addInitScript(({ session, deviceToken }) => {
      localStorage.setItem('quorvanel_team_session', JSON.stringify(session));
      localStorage.setItem('quorvanel_device_token', deviceToken);
    }, { session: { teamId: team.id, teamName: team.name, loginName: team.login_name }, deviceToken: token });
    await page.goto(`${backend.url}/apps/quorvanel/webapp/index.html?route=${ROUTE}`, { waitUntil: 'domcontentloaded', timeout: 60000 });
    await page.waitForFunction(() => performance.getEntriesByName('stop-list-drawn').length > 0, null, { timeout: 60000 });
    loads.push(
      await page.evaluate(() => {
        const start = performance.getEntriesByName('route-load-start')[0].startTime;
        const rows = performance
          .getEntriesByType('resource')
          .filter((r) => r.name.includes('/rest/v1/map_published_waypoints'))
          .map((r) => r.responseEnd - start);
        return { list: performance.getEntriesByName('stop-list-drawn')[0].startTime - start, rows: Math.max(...rows) };
      }),
    );
    const times = await evaluateWithin(page, 60_000, async () => {
      const { renderWaypointList, invalidateWaypointList } = await import('./stop-list.js');
      const { state } = await import('./state.js');
      const list = document.getElementById('waypoint-list');
      const timed = (before) => {
        before();
        const t0 = performance.now();
        renderWaypointList();
        // Include the layout the redraw causes.
        list.getBoundingClientRect();
        return performance.now() - t0;
      };
      const out = { cursor: [], full: [] };
      for (let i = 0; i < 10; i += 1) {
        // A stop advance: the cursor moves on and a stop is serviced.
        out.cursor.push(timed(() => {
          state.currentStopIndex = i + 1;
          state.servicedStopIds.add(String(state.waypoints[i + 1].id));
        }));
        out.full.push(timed(invalidateWaypointList));
      }
      return out;
    });
    redraws.push(...times.cursor);
    fullDraws.push(...times.full);
    if (run === RUNS - 1) {
      frames = await evaluateWithin(page, 120_000, async (seconds) => {
        const { state } = await import('./state.js');
        const { setFollowView } = await import('./map-view.js');
        state.userLatLng = [43.7320, 7.4150];
        setFollowView(43.7320, 7.4150);
        await new Promise((resolve) => { state.map.once('idle', resolve); state.map.triggerRepaint(); });
        const onScreen = [...document.querySelectorAll('.waypoint-marker')].filter((m) => {
          const r = m.getBoundingClientRect();
          return r.right > 320 && r.left < innerWidth && r.bottom > 0 && r.top < innerHeight;
        }).length;
        // Time the map's own work per frame: the camera move (which places every marker)
        // and the draw.
        const moves = [];
        const draws = [];
        // Wraps the map's `method` so each call's time goes to `sink`; gives the original.
        const timeCalls = (method, sink) => {
          const original = state.map[method].bind(state.map);
          state.map[method] = (...args) => {
            const t0 = performance.now();
            const out = original(...args);
            sink.push(performance.now() - t0);
            return out;
          };
          return original;
        };
        const setBearing = timeCalls('setBearing', moves);
        timeCalls('_render', draws);
        const intervals = [];
        let last = performance.now();
        const end = last + seconds * 1000;
        let turn = 0;
        await new Promise((resolve) => {
          const frame = (now) => {
            intervals.push(now - last);
            last = now;
            // A new course every second, as fixes arrive.
            const wanted = Math.floor((now - (end - seconds * 1000)) / 1000);
            if (wanted !== turn) {
              turn = wanted;
              state.targetBearing = (turn * 97) % 360;
            }
            if (now < end) requestAnimationFrame(frame);
            else resolve();
          };
          state.targetBearing = 45;
          requestAnimationFrame(frame);
        });
        // The same turns back to back (no frames between), with the markers as placed
        // and then with every marker attached, to show what attaching only the near
        // ones saves.
        state.map.setBearing = setBearing;
        const turns = (count) => {
          const out = [];
          for (let i = 0; i < count; i += 1) {
            const t0 = performance.now();
            state.map.setBearing((i * 7) % 360);
            out.push(performance.now() - t0);
          }
          return out;
        };
        const attachedNear = document.querySelectorAll('.waypoint-marker').length;
        const culledTurns = turns(50);
        state.map.off('move', (await import('./markers.js')).syncMarkersToView);
        for (const marker of state.waypointMarkers) marker.addTo(state.map);
        const allTurns = turns(50);
        return { culledTurns, allTurns, intervals: intervals.slice(1), moves, draws, markers: state.waypointMarkers.length, attached: attachedNear, onScreen, zoom: state.map.getZoom() };
      }, FRAME_SECONDS);
    }
    await context.close();
  }
  const over = (list, limit) => list.filter((v) => v > limit).length;
  const work = frames.moves.map((m, i) => m + (frames.draws[i] ?? 0));
  console.log(`driver app, ${STOPS}-stop route (home + ${STOPS} stops), Chromium headless with SwiftShader WebGL`);
  console.log(`  machine: ${os.cpus().length} cores, load average ${os.loadavg().map((v) => v.toFixed(1)).join(' ')}`);
  console.log(`  load timer -> stop list drawn: ${loads.map((l) => ms(l.list)).join(', ')} (goal < 2000 ms)`);
  console.log(`    of which the published rows (two 1000-row pages) arrived at: ${loads.map((l) => ms(l.rows)).join(', ')}`);
  console.log(`  list redraw after a stop advance (${redraws.length} runs): median ${ms(quantile(redraws, 0.5))}, p95 ${ms(quantile(redraws, 0.95))}, max ${ms(Math.max(...redraws))} (goal < 50 ms)`);
  console.log(`  list drawn anew (new records; ${fullDraws.length} runs): median ${ms(quantile(fullDraws, 0.5))}, p95 ${ms(quantile(fullDraws, 0.95))}, max ${ms(Math.max(...fullDraws))}`);
  console.log(`  frames at zoom ${frames.zoom} with ${frames.markers} DOM markers (${frames.attached} attached near the view, ${frames.onScreen} on screen), bearing smoothing, ${FRAME_SECONDS} s:`);
  console.log(`    frame interval: ${frames.intervals.length} frames, median ${ms(quantile(frames.intervals, 0.5))}, p95 ${ms(quantile(frames.intervals, 0.95))}, max ${ms(Math.max(...frames.intervals))}, over 16.7 ms: ${over(frames.intervals, 16.7)}`);
  console.log(`    camera move (places every marker): median ${ms(quantile(frames.moves, 0.5))}, p95 ${ms(quantile(frames.moves, 0.95))}`);
  console.log(`    map draw: median ${ms(quantile(frames.draws, 0.5))}, p95 ${ms(quantile(frames.draws, 0.95))}`);
  console.log(`    50 turns back to back: ${ms(quantile(frames.culledTurns, 0.5))} median each with the near markers attached, ${ms(quantile(frames.allTurns, 0.5))} with all ${frames.markers} attached`);
  console.log(`    move + draw per frame: median ${ms(quantile(work, 0.5))}, p95 ${ms(quantile(work, 0.95))}, over 16 ms: ${over(work, 16)} of ${work.length} (goal < 16 ms)`);
} finally {
  await browser.close();
  await backend.stop();
  await services.stop();
}
