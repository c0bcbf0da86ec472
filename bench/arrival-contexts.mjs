// The arrival context rebuild that every new route line triggers while driving: 1000
// stops against a 20000-point line (neighbour medians and one road snap per stop), and
// the per-fix arrival scan over the same stops. Run: node bench/arrival-contexts.mjs
import { performance } from 'node:perf_hooks';
import { buildArrivalContexts, staticRadiusFor } from '../desktop-dist/apps/quorvanel/webapp/arrival-rules.js';
import { findArrivedCustomerStop } from '../desktop-dist/shared/any-order-nav.js';
import { getDistanceMeters } from '../desktop-dist/apps/quorvanel/webapp/route-geometry.js';

const LAT0 = 43.73;
const LON0 = 7.42;
const M_LAT = 111195;
const M_LON = M_LAT * Math.cos((LAT0 * Math.PI) / 180);

// A winding 20000-point line over some 40 km, stops spread beside it up to 150 m off.
let seed = 7;
const random = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
const line = [];
let east = 0;
let north = 0;
for (let i = 0; i < 20000; i++) {
  east += 2 + 2 * Math.cos(i / 300);
  north += 2 * Math.sin(i / 170);
  line.push([LON0 + east / M_LON, LAT0 + north / M_LAT]);
}
const waypoints = [{ id: 'home', isHome: true, lat: line[0][1], lon: line[0][0] }];
for (let i = 0; i < 1000; i++) {
  const p = line[Math.floor((i * 19997) / 1000)];
  waypoints.push({ id: `s${i}`, lat: p[1] + ((random() - 0.5) * 300) / M_LAT, lon: p[0] + ((random() - 0.5) * 300) / M_LON });
}

function time(runs, fn) {
  fn();
  const times = [];
  for (let i = 0; i < runs; i++) {
    const t0 = performance.now();
    fn();
    times.push(performance.now() - t0);
  }
  times.sort((a, b) => a - b);
  return { median: times[Math.floor(runs / 2)], worst: times[runs - 1] };
}

// The machine's own pace: a million flat distance steps (a few ms on an idle core), so
// figures from a loaded machine can be read against it.
const calibration = time(5, () => {
  let sum = 0;
  for (let i = 0; i < 1000; i++) {
    for (let j = 0; j < 1000; j++) {
      const dx = (waypoints[j].lon - waypoints[i].lon) * 0.72;
      const dy = waypoints[j].lat - waypoints[i].lat;
      sum += dx * dx + dy * dy;
    }
  }
  return sum;
});

let contexts;
const rebuild = time(15, () => {
  contexts = buildArrivalContexts(waypoints, line);
});
const list = waypoints.slice(1);
const prev = {};
const scan = time(200, () =>
  findArrivedCustomerStop({
    lat: line[5000][1],
    lon: line[5000][0],
    displayList: list,
    servicedIds: new Set(),
    radiusFn: (wp) => staticRadiusFor(contexts.get(wp.id), 1),
    distanceFn: getDistanceMeters,
    prevById: prev,
  }),
);
console.log(`machine pace: 1e6 flat distance steps ${calibration.median.toFixed(1)} ms`);
console.log(`context rebuild, 1000 stops, 20000-point line: median ${rebuild.median.toFixed(1)} ms, worst ${rebuild.worst.toFixed(1)} ms (goal < 50 ms)`);
console.log(`arrival scan per fix, 1000 stops: median ${scan.median.toFixed(3)} ms, worst ${scan.worst.toFixed(3)} ms`);
