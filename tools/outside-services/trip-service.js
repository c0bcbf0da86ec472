// The OSRM trip service for browser tests, answered by our own routing engine: every
// leg between two requested points is made with "compute_local_route" on the Monaco
// graph (routing-service.js), and the shortest order by road distance that starts at
// the first point and ends at the last is found exactly by trying every order, which
// this fake does for up to 8 stops between them (more: it refuses as too big, as the
// public service does past its own cap). The reply has the real service's form: the
// waypoints in input order, each with its `waypoint_index` in the trip.
//
//   const trip = mountTripService(services, graph);
//   trip.mode.fixture = 'tooBig' | 'noTrips' | 'sizeMessage' | 'notJson' | null
//   trip.mode.hold = promise     // answers wait for it (null: answer at once)
//   trip.requests                // [{ coords, query, answered }]
//   await trip.waitForRequests(n)
//   trip.expectedOrder(coords)   // the order the reply gives, for assertions
import { joinLegs } from './routing-service.js';

export const MAX_TRIP_STOPS = 8;
const PARALLEL_LEGS = 4;

const FIXTURES = {
  tooBig: [400, { code: 'TooBig', message: 'Too many trip coordinates' }],
  noTrips: [400, { code: 'NoTrips', message: 'No trip visiting all destinations possible.' }],
  sizeMessage: [400, { code: 'InvalidOptions', message: 'Number of trip coordinates is too big for this server' }],
};

function send(res, status, value) {
  res.writeHead(status, { 'content-type': 'application/json' }).end(JSON.stringify(value));
}

function parseCoords(text) {
  const coords = decodeURIComponent(text).split(';').map((pair) => pair.split(',').map(Number));
  return coords.every((c) => c.length === 2 && c.every(Number.isFinite)) ? coords : null;
}

// The cheapest order of the points between the first and the last: `cost[i][j]` is the
// leg from i to j. Answers the visiting order of all points (first and last included).
export function bestPath(cost) {
  const n = cost.length;
  const last = n - 1;
  let best = { total: Infinity, path: null };
  const path = [0];
  const used = new Array(n).fill(false);
  used[0] = used[last] = true;
  const visit = (from, total) => {
    if (total >= best.total) return;
    if (path.length === last) {
      const whole = total + cost[from][last];
      if (whole < best.total) best = { total: whole, path: [...path, last] };
      return;
    }
    for (let next = 1; next < last; next++) {
      if (used[next]) continue;
      used[next] = true;
      path.push(next);
      visit(next, total + cost[from][next]);
      path.pop();
      used[next] = false;
    }
  };
  visit(0, 0);
  return best.path;
}

async function inBatches(tasks, width) {
  const results = new Array(tasks.length);
  let next = 0;
  const worker = async () => {
    while (next < tasks.length) {
      const i = next++;
      results[i] = await tasks[i]();
    }
  };
  await Promise.all(Array.from({ length: Math.min(width, tasks.length) }, worker));
  return results;
}

export function mountTripService(services, graph) {
  const requests = [];
  const mode = { fixture: null, hold: null };
  const legs = new Map(); // "lon,lat;lon,lat" → route object
  const key = (a, b) => `${a.join(',')};${b.join(',')}`;

  async function legsFor(coords) {
    const missing = [];
    for (const a of coords) for (const b of coords) if (a !== b && !legs.has(key(a, b))) missing.push([a, b]);
    const made = await inBatches(
      missing.map(([a, b]) => () =>
        graph.computeLocalRoute({ routeNumber: graph.routeNumber, fromLat: a[1], fromLon: a[0], toLat: b[1], toLon: b[0], fromBearingDeg: null }),
      ),
      PARALLEL_LEGS,
    );
    missing.forEach(([a, b], i) => legs.set(key(a, b), made[i].route));
    return (a, b) => legs.get(key(a, b));
  }

  async function trip(coords) {
    const leg = await legsFor(coords);
    const cost = coords.map((a, i) => coords.map((b, j) => (i === j ? 0 : leg(a, b).distance)));
    const path = bestPath(cost);
    const route = joinLegs(path.slice(1).map((to, k) => leg(coords[path[k]], coords[to])));
    const position = new Array(coords.length);
    path.forEach((input, at) => {
      position[input] = at;
    });
    return {
      code: 'Ok',
      waypoints: coords.map((location, i) => ({ waypoint_index: position[i], trips_index: 0, location, name: '', distance: 0 })),
      trips: [{ ...route, weight_name: 'routability' }],
    };
  }

  services.routePrefix('GET', '/trip/v1/driving/', async (req, res, { url }) => {
    const coords = parseCoords(url.pathname.slice('/trip/v1/driving/'.length));
    const entry = { coords, query: url.searchParams, answered: false };
    requests.push(entry);
    res.once('close', () => {
      entry.answered = true;
    });
    if (mode.hold) await mode.hold;
    if (mode.fixture === 'notJson') return res.writeHead(200, { 'content-type': 'text/html' }).end('<html>busy</html>');
    if (FIXTURES[mode.fixture]) return send(res, ...FIXTURES[mode.fixture]);
    if (!coords || coords.length < 2) return send(res, 400, { code: 'InvalidQuery', message: 'Query string malformed' });
    if (coords.length - 2 > MAX_TRIP_STOPS) return send(res, 400, FIXTURES.tooBig[1]);
    try {
      return send(res, 200, await trip(coords));
    } catch (error) {
      return send(res, 400, { code: 'NoTrips', message: String(error) });
    }
  });

  const waitForRequests = async (count, timeoutMs = 15000) => {
    const end = Date.now() + timeoutMs;
    while (requests.length < count) {
      if (Date.now() > end) throw new Error(`expected ${count} trip requests, saw ${requests.length}`);
      await new Promise((resolve) => setTimeout(resolve, 25));
    }
    return requests;
  };
  // The input indices of the stops (1 … n) in the order the trip visits them.
  const expectedOrder = async (coords) => {
    const reply = await trip(coords);
    return reply.waypoints
      .map((w, i) => ({ i, at: w.waypoint_index }))
      .slice(1, -1)
      .sort((a, b) => a.at - b.at)
      .map(({ i }) => i);
  };
  return { requests, mode, waitForRequests, expectedOrder };
}
