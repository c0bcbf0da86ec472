// Stop order from a drive at the size of a long capture: 20000 fixes (some 2.8 hours at
// one fix every half second) against 600 stops, once on a winding drive and once on a
// drive that keeps to one parallel, where no fix can be ruled out by latitude alone and
// every pair is measured. Run: node bench/infer-route-order.mjs
import { performance } from 'node:perf_hooks';
import { inferRouteOrder } from '../desktop-dist/shared/infer-route-order.js';

const LAT0 = 48.41;
const LON0 = 15.6;
const M_LAT = 111195;
const M_LON = M_LAT * Math.cos((LAT0 * Math.PI) / 180);
const T0 = Date.parse('2026-06-10T06:00:00Z');

let seed = 11;
const random = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);

function drive(step) {
  const fixes = [];
  let east = 0;
  let north = 0;
  for (let i = 0; i < 20000; i++) {
    [east, north] = step(i, east, north);
    fixes.push({ lat: LAT0 + north / M_LAT, lon: LON0 + east / M_LON, recorded_at: new Date(T0 + i * 500).toISOString(), speed_mps: 4 + 4 * random() });
  }
  return fixes;
}

function stopsBeside(fixes) {
  const stops = [{ id: 'home', is_home: true, lat: fixes[0].lat, lon: fixes[0].lon }];
  for (let i = 0; i < 600; i++) {
    const f = fixes[Math.floor((i * 19990) / 600)];
    stops.push({ id: `s${i}`, lat: f.lat + ((random() - 0.5) * 60) / M_LAT, lon: f.lon + ((random() - 0.5) * 60) / M_LON });
  }
  // Served in another order than listed, as a real route drives it.
  for (let i = stops.length - 1; i > 1; i--) {
    const j = 1 + Math.floor(random() * i);
    [stops[i], stops[j]] = [stops[j], stops[i]];
  }
  return stops;
}

function time(runs, fn) {
  let out = fn();
  const times = [];
  for (let i = 0; i < runs; i++) {
    const t0 = performance.now();
    out = fn();
    times.push(performance.now() - t0);
  }
  times.sort((a, b) => a - b);
  return { median: times[Math.floor(runs / 2)], worst: times[runs - 1], out };
}

const winding = drive((i, e, n) => [e + 2 + 2 * Math.cos(i / 300), n + 2 * Math.sin(i / 170)]);
const flat = drive((i, e, n) => [e + 2, n]);
for (const [name, fixes] of [['winding drive', winding], ['drive along one parallel', flat]]) {
  const waypoints = stopsBeside(fixes);
  const r = time(7, () => inferRouteOrder({ fixes, waypoints }));
  console.log(`${name}, 20000 fixes, 600 stops: median ${r.median.toFixed(0)} ms, worst ${r.worst.toFixed(0)} ms (goal < 1000 ms); ${r.out.visits.length} visited, ${r.out.flags.length} flags`);
}
