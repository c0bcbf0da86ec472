// The driver app's per-fix route work on a big loop: 1000 stops, about 50000 points.
//   node bench/route-geometry.mjs
// Prints the time per fix of the off-route snap (whole loop), the segment redraw
// (extraction of every leg and the merge of the later ones, with the clip at the
// truck) and the directions' flattening of the current leg, and the loop's JSON size
// against the session storage quota.
import { performance } from 'node:perf_hooks';
import { snapToRoute, buildRouteSegments, createLegTracker } from '../desktop-dist/apps/quorvanel/webapp/route-geometry.js';
import { computeDirections } from '../desktop-dist/apps/quorvanel/webapp/directions-rules.js';

const STOPS = 1000;
const POINTS_PER_LEG = 50;
const STEPS_PER_LEG = 5;
// Session storage per origin: Debian's Chromium takes 5 Mi characters (key and value
// together, measured), WebKit's limit is of the same size.
const SESSION_QUOTA_CHARS = 5 * 1024 * 1024;

// A deterministic wandering loop around Monaco, ~20 m between points.
function makeLoop(withAnnotations) {
  let seed = 42;
  const rand = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
  let lat = 43.73;
  let lon = 7.42;
  let heading = 0;
  const legs = [];
  const all = [];
  for (let l = 0; l <= STOPS; l++) {
    const pts = [[lon, lat]];
    for (let i = 1; i < POINTS_PER_LEG; i++) {
      heading += (rand() - 0.5) * 0.8;
      lat += (20 / 111195) * Math.cos(heading);
      lon += (20 / (111195 * Math.cos((lat * Math.PI) / 180))) * Math.sin(heading);
      pts.push([Number(lon.toFixed(6)), Number(lat.toFixed(6))]);
    }
    const per = Math.ceil(POINTS_PER_LEG / STEPS_PER_LEG);
    const steps = [];
    for (let s = 0; s < STEPS_PER_LEG; s++) {
      const coords = pts.slice(s * per, Math.min(pts.length, (s + 1) * per + 1));
      steps.push({
        name: `Street ${l}-${s}`,
        distance: 20 * coords.length,
        duration: 2 * coords.length,
        geometry: { type: 'LineString', coordinates: coords },
        maneuver: { type: s === 0 ? 'depart' : 'turn', modifier: 'right', location: coords[0], bearing_before: 0, bearing_after: 90 },
      });
    }
    steps.push({ name: '', geometry: { type: 'LineString', coordinates: [pts.at(-1), pts.at(-1)] }, maneuver: { type: 'arrive', location: pts.at(-1) } });
    const leg = { distance: 20 * POINTS_PER_LEG, duration: 100, steps };
    if (withAnnotations) {
      const n = POINTS_PER_LEG - 1;
      leg.annotation = {
        distance: Array.from({ length: n }, () => 20.1),
        duration: Array.from({ length: n }, () => 2.3),
        nodes: Array.from({ length: POINTS_PER_LEG }, (_, i) => 1000000000 + l * 100 + i),
        speed: Array.from({ length: n }, () => 8.7),
      };
    }
    legs.push(leg);
    for (const p of l === 0 ? pts : pts.slice(1)) all.push(p);
  }
  return { distance: 1e6, duration: 1e5, geometry: { type: 'LineString', coordinates: all }, legs, _liveRemainingCount: 0 };
}

function timeIt(label, runs, fn) {
  for (let i = 0; i < 5; i++) fn(i);
  const start = performance.now();
  for (let i = 0; i < runs; i++) fn(i);
  const ms = (performance.now() - start) / runs;
  console.log(`${label.padEnd(44)} ${ms.toFixed(3)} ms`);
  return ms;
}

const loop = makeLoop(false);
const points = loop.geometry.coordinates.length;
console.log(`loop: ${loop.legs.length} legs, ${points} points`);

const RUNS = 50;
// Trucks spread along the loop, 5 m beside it.
const fixes = Array.from({ length: RUNS + 5 }, (_, i) => {
  const c = loop.geometry.coordinates[Math.floor(((i + 0.5) / (RUNS + 5)) * (points - 1))];
  return [c[1] + 5 / 111195, c[0]];
});
const snapMs = timeIt('off-route snap over the whole loop', RUNS, (i) => snapToRoute(...fixes[i], loop.geometry.coordinates));
const tracker = createLegTracker();
const segMs = timeIt('segments: extract 1001 legs, merge, clip', RUNS, (i) => {
  const legIndex = 500;
  const c = loop.legs[legIndex].steps[2].geometry.coordinates[1];
  buildRouteSegments(loop, { legIndex, routeStarted: true, position: [c[1] + (i % 3) / 1e5, c[0]], cursor: legIndex, tracker });
});
const dirMs = timeIt('directions: flatten and snap the current leg', RUNS, (i) => {
  const c = loop.legs[500].steps[1].geometry.coordinates[i % 5];
  computeDirections(loop.legs[500], c[1], c[0], 8);
});
console.log(`${'together per fix'.padEnd(44)} ${(snapMs + segMs + dirMs).toFixed(3)} ms (goal under 10 ms)`);

// The first fix on a response just received pays for its line lengths and leg lists.
{
  const fresh = makeLoop(false);
  const start = performance.now();
  snapToRoute(...fixes[0], fresh.geometry.coordinates);
  buildRouteSegments(fresh, { legIndex: 500, routeStarted: true, position: fixes[0], cursor: 500, tracker: createLegTracker() });
  computeDirections(fresh.legs[500], ...fixes[0], 8);
  console.log(`${'first fix on a new response (once)'.padEnd(44)} ${(performance.now() - start).toFixed(3)} ms`);
}

for (const [label, route] of [['without annotations', loop], ['with annotations', makeLoop(true)]]) {
  const chars = JSON.stringify({ routeNumber: 1, route }).length;
  console.log(
    `session cache ${label}: ${(chars / 1048576).toFixed(2)} Mi characters, ` +
      `${((chars / SESSION_QUOTA_CHARS) * 100).toFixed(0)} % of a ${SESSION_QUOTA_CHARS / 1048576} Mi quota`,
  );
}
const mem = process.memoryUsage();
console.log(`heap used ${(mem.heapUsed / 1048576).toFixed(1)} MiB, rss ${(mem.rss / 1048576).toFixed(1)} MiB`);
