// Auto-drive in Chromium on a 1000-stop route whose current leg has 5000 points: the
// page's own per-frame timings (move along the leg, publish, and inside the publish the
// arrival check over every unserviced stop, the directions and the route segments),
// median and worst over some seconds of driving. Then the staged reorder's Apply of a
// reversed 1000-stop order: one procedure call, timed. Prints the figures; asserts
// nothing.
//
//   node bench/sim-autodrive-bench.js        (needs build/qv-backend)
//   QV_BENCH_PROFILE=drive.cpuprofile node bench/sim-autodrive-bench.js
//     also keeps a CPU profile of the page over the drive (for the browser's profiler)
//     and prints the functions with the most time of their own in it.
import fs from 'node:fs';
import os from 'node:os';
import { launchBrowser, evaluateWithin } from '../tests/e2e/browser/harness.js';
import { startBackend, signIn } from '../tests/backend/harness.js';
import { quantile } from './figures.js';

const STOPS = 1000;
const LEG_POINTS = 5000;
const ROUTE = 1;
const DRIVE_MS = 6000;
const LAT0 = 43.7352;
const LON0 = 7.4215;
const M_LAT = 111195;
const M_LON = M_LAT * Math.cos((LAT0 * Math.PI) / 180);

const ms = (value) => `${value.toFixed(2)} ms`;
const PROFILE = process.env.QV_BENCH_PROFILE;

// The profile's own time per function (name, file and line), largest first.
function selfTimes(profile, top = 25) {
  const gaps = profile.timeDeltas;
  const byNode = new Map();
  profile.samples.forEach((id, i) => byNode.set(id, (byNode.get(id) ?? 0) + (gaps[i + 1] ?? 0)));
  const byFunction = new Map();
  for (const node of profile.nodes) {
    const { functionName, url, lineNumber } = node.callFrame;
    const key = `${functionName || '(anonymous)'} ${url.split('/').pop()}:${lineNumber + 1}`;
    byFunction.set(key, (byFunction.get(key) ?? 0) + (byNode.get(node.id) ?? 0));
  }
  return [...byFunction].sort((a, b) => b[1] - a[1]).slice(0, top);
}

// Leg 0: a winding 5000-point road of about 15 km from home to stop 1; every later leg a
// straight hop to the next stop of a grid beyond it.
function buildRoute(home, stops) {
  const leg0 = [[home.lon, home.lat]];
  let east = 0;
  let north = 0;
  for (let i = 1; i < LEG_POINTS - 1; i++) {
    east += 2 + 1.5 * Math.cos(i / 250);
    north += 1.5 * Math.sin(i / 140);
    leg0.push([home.lon + east / M_LON, home.lat + north / M_LAT]);
  }
  leg0.push([stops[0].lon, stops[0].lat]);
  const points = [home, ...stops, home];
  const legs = [];
  for (let i = 0; i + 1 < points.length; i++) {
    const coords = i === 0 ? leg0 : [[points[i].lon, points[i].lat], [points[i + 1].lon, points[i + 1].lat]];
    const last = coords[coords.length - 1];
    legs.push({
      distance: 100,
      duration: 10,
      steps: [
        { distance: 100, duration: 10, name: `Road ${i}`, geometry: { type: 'LineString', coordinates: coords }, maneuver: { type: 'depart', modifier: 'straight', location: coords[0], bearing_before: 0, bearing_after: 90 } },
        { distance: 0, duration: 0, name: '', geometry: { type: 'LineString', coordinates: [last, last] }, maneuver: { type: 'arrive', location: last, bearing_before: 90, bearing_after: 0 } },
      ],
    });
  }
  const coordinates = legs.flatMap((leg) => leg.steps[0].geometry.coordinates);
  return { distance: 100 * legs.length, duration: 10 * legs.length, weight: 1, weight_name: 'duration', geometry: { type: 'LineString', coordinates }, legs };
}

const browser = await launchBrowser({ args: ['--enable-unsafe-swiftshader'] });
const backend = await startBackend();
try {
  await backend.createTeam('bench', 'bench-pass');
  const { client, team, token } = await signIn(backend, 'bench', 'bench-pass');
  const home = { lat: LAT0, lon: LON0 };
  const far = { lat: LAT0 + (LEG_POINTS * 0.3) / M_LAT, lon: LON0 + (LEG_POINTS * 3) / M_LON };
  const stops = [];
  for (let i = 0; i < STOPS; i++) {
    stops.push({ lat: far.lat + Math.floor(i / 40) * 0.0004, lon: far.lon + (i % 40) * 0.0005 });
  }
  const waypoints = stops.map((s, i) => ({ label: `Stop ${i + 1}`, address: `${i + 1} Rue du Banc, Monaco`, lat: s.lat, lon: s.lon }));
  const made = await client.from('map_waypoints').insert(waypoints).select('id,label');
  if (made.error) throw new Error(made.error.message);
  const idOf = new Map(made.data.map((row) => [row.label, row.id]));
  const ids = waypoints.map((w) => idOf.get(w.label));
  let r = await client.rpc('map_replace_route_stops', { p_route_number: ROUTE, p_waypoint_ids: ids });
  if (r.error) throw new Error(r.error.message);
  r = await client.from('map_routes').insert({ route_number: ROUTE, name: 'Bench', osrm_response: buildRoute(home, stops) });
  if (r.error) throw new Error(r.error.message);
  const rows = [{ route_number: ROUTE, sort_order: 0, address: 'Depot', lat: home.lat, lon: home.lon, is_home: true }];
  stops.forEach((s, i) => rows.push({ route_number: ROUTE, sort_order: i + 1, waypoint_id: ids[i], address: waypoints[i].address, lat: s.lat, lon: s.lon }));
  for (let i = 0; i < rows.length; i += 500) {
    const { error } = await client.from('map_published_waypoints').insert(rows.slice(i, i + 500));
    if (error) throw new Error(error.message);
  }

  const { page, context } = await browser.newPage({ contextOptions: { viewport: { width: 1280, height: 800 } } });
  await context.route('**/vendor/map-style-bright.json', (route) =>
    route.fulfill({ json: { version: 8, sources: {}, layers: [{ id: 'bg', type: 'background', paint: { 'background-color': '#fff' } }] } }),
  );
  await context.addInitScript(({ session, deviceToken }) => {
    localStorage.setItem('quorvanel_team_session', JSON.stringify(session));
    localStorage.setItem('quorvanel_device_token', deviceToken);
    window.__QV_SIM_TIMING__ = true;
  }, { session: { teamId: team.id, teamName: team.name, loginName: team.login_name }, deviceToken: token });
  await page.goto(`${backend.url}/apps/quorvanel/webapp/index.html?route=${ROUTE}`, { waitUntil: 'domcontentloaded', timeout: 60000 });
  await page.waitForFunction(() => performance.getEntriesByName('stop-list-drawn').length > 0, null, { timeout: 60000 });

  const cdp = PROFILE ? await context.newCDPSession(page) : null;
  if (cdp) {
    await cdp.send('Profiler.enable');
    await cdp.send('Profiler.setSamplingInterval', { interval: 100 });
    await cdp.send('Profiler.start');
  }
  const figures = await evaluateWithin(page, 60_000, async ({ driveMs, home: start }) => {
    const { hooks } = await import('./hooks.js');
    const { state } = await import('./state.js');
    hooks.routeStartBlocked = () => false;
    window.startRoute();
    state.userLatLng = [start.lat, start.lon];
    window.setMode('sim');
    performance.clearMeasures();
    document.getElementById('sim-follow-route').click();
    const frames = [];
    let last = performance.now();
    const stopAt = last + driveMs;
    await new Promise((resolve) => {
      const tick = (now) => {
        frames.push(now - last);
        last = now;
        if (now < stopAt) requestAnimationFrame(tick);
        else resolve();
      };
      requestAnimationFrame(tick);
    });
    window.stopAutoDrive();
    const by = (name) => performance.getEntriesByName(`sim-${name}`).map((e) => e.duration);
    return {
      move: by('move'),
      publish: by('publish'),
      arrival: by('arrival'),
      directions: by('directions'),
      segments: by('segments'),
      camera: by('camera'),
      record: by('record'),
      frames,
      progress: state.legTracker._legProgressM,
      cursor: state.currentStopIndex,
    };
  }, { driveMs: DRIVE_MS, home });

  if (cdp) {
    const { profile } = await cdp.send('Profiler.stop');
    fs.writeFileSync(PROFILE, JSON.stringify(profile));
    const total = profile.endTime - profile.startTime;
    console.log(`profile of the drive in ${PROFILE}; own time of the busiest functions over ${(total / 1000).toFixed(0)} ms:`);
    for (const [name, us] of selfTimes(profile)) console.log(`  ${(us / 1000).toFixed(1).padStart(8)} ms  ${name}`);
  }
  const perFrame = figures.move.map((m, i) => m + (figures.publish[i] ?? 0));
  console.log(`auto-drive, ${STOPS} stops, current leg ${LEG_POINTS} points, ${figures.move.length} frames over ${DRIVE_MS / 1000} s (${figures.progress.toFixed(0)} m driven):`);
  for (const name of ['move', 'publish', 'camera', 'arrival', 'directions', 'segments', 'record']) {
    const values = figures[name];
    if (values.length) console.log(`  ${name.padEnd(10)} median ${ms(quantile(values, 0.5))}  p95 ${ms(quantile(values, 0.95))}  worst ${ms(Math.max(...values))}`);
  }
  console.log(`  frame work median ${ms(quantile(perFrame, 0.5))}  p95 ${ms(quantile(perFrame, 0.95))}  worst ${ms(Math.max(...perFrame))}   (goal: median < 4 ms, worst < 16 ms)`);
  // Every frame of this drive moves and publishes, so the i-th mark of each part is the
  // i-th frame's.
  const slowest = perFrame.indexOf(Math.max(...perFrame));
  const parts = ['move', 'camera', 'arrival', 'directions', 'segments', 'record'].map((name) => `${name} ${ms(figures[name][slowest] ?? 0)}`);
  console.log(`  slowest frame (#${slowest + 1}): ${parts.join(', ')}`);
  console.log(`  frame interval median ${ms(quantile(figures.frames, 0.5))}; machine load ${os.loadavg()[0].toFixed(1)} on ${os.cpus().length} cores`);

  // Apply of the whole reversed order: one call of the procedure.
  const reversed = ids.slice().reverse();
  const t0 = performance.now();
  const applied = await client.rpc('map_apply_stop_order', { p_route_number: ROUTE, p_waypoint_ids: reversed });
  const applyMs = performance.now() - t0;
  if (applied.error) throw new Error(applied.error.message);
  const check = await client.from('map_published_waypoints').select('waypoint_id').eq('route_number', ROUTE).eq('is_home', false).order('sort_order').limit(1);
  console.log(`apply of a reversed ${STOPS}-stop order: one request, ${ms(applyMs)} (first stop now ${check.data?.[0]?.waypoint_id === reversed[0] ? 'the old last' : 'WRONG'})`);
  await context.close();
} finally {
  await browser.close();
  await backend.stop();
}
