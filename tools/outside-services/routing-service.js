// The OSRM route service for browser tests, answered by our own routing engine: a graph
// is built once from the Monaco extract (through a loopback Overpass stand-in, in a
// temporary XDG_DATA_HOME) with build/qv-invoke, and every route is made leg by leg
// with "compute_local_route" on it, then joined into one OSRM-shaped reply. The same
// graph answers the fake desktop shell's two routing commands.
import http from 'node:http';
import { execFile } from 'node:child_process';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { MONACO_EXTRACT, OSM_DIR, REPO_ROOT } from './paths.js';

export { MONACO_EXTRACT };
const INVOKE_TIMEOUT_MS = 60000;

export function qvInvokePath() {
  return path.join(process.env.QV_BUILD_DIR ?? path.join(REPO_ROOT, 'build'), 'qv-invoke');
}

export const KREMS_EXTRACT = path.join(OSM_DIR, 'krems.overpass.json');

export async function readExtract(file = MONACO_EXTRACT) {
  try {
    return await readFile(file);
  } catch (error) {
    throw new Error(`the extract ${file} cannot be read: ${error.message}`);
  }
}

function invoke(env, args) {
  return new Promise((resolve, reject) => {
    execFile(qvInvokePath(), args, { env, timeout: INVOKE_TIMEOUT_MS, maxBuffer: 64 << 20 }, (error, stdout) => {
      const first = String(stdout).split('\n')[0];
      try {
        resolve(JSON.parse(first));
      } catch {
        reject(error ?? new Error(`qv-invoke printed no reply: ${first}`));
      }
    });
  });
}

// Serves the extract to every POST, as an Overpass interpreter would for our query.
export async function startOverpassStandIn(body) {
  const server = http.createServer((req, res) => {
    req.resume();
    req.on('end', () => res.writeHead(200, { 'content-type': 'application/json' }).end(body));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}/api/interpreter`,
    stop: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
  };
}

// Builds the graph of `routeNumber` over `box` from `extract`. Answers
//   { dataHome, routeNumber, hasRoutingGraph(n), computeLocalRoute(args), close() }
// where computeLocalRoute answers the command's reply or throws its error text.
export async function buildExtractGraph({ extract, box, routeNumber = 1 }) {
  const dataHome = await mkdtemp(path.join(os.tmpdir(), 'qv-routing-'));
  const env = { ...process.env, XDG_DATA_HOME: dataHome, XDG_STATE_HOME: path.join(dataHome, 'state') };
  const overpass = await startOverpassStandIn(await readExtract(extract));
  try {
    const built = await invoke(env, ['--overpass', overpass.url, 'build_routing_graph', JSON.stringify({ routeNumber, ...box })]);
    if (!('ok' in built)) throw new Error(`graph build failed: ${built.err}`);
  } finally {
    await overpass.stop();
  }
  const call = async (name, args) => {
    const answer = await invoke(env, [name, JSON.stringify(args)]);
    if ('err' in answer) throw answer.err;
    return answer.ok;
  };
  return {
    dataHome,
    routeNumber,
    hasRoutingGraph: (n) => call('has_routing_graph', { routeNumber: n }),
    computeLocalRoute: (args) => call('compute_local_route', args),
    close: () => rm(dataHome, { recursive: true, force: true }),
  };
}

export const MONACO_BOX = Object.freeze({ south: 43.7, west: 7.39, north: 43.76, east: 7.45 });
export const KREMS_BOX = Object.freeze({ south: 48.3874372, west: 15.599556, north: 48.4141629, east: 15.6711388 });

export function buildMonacoGraph({ routeNumber = 1 } = {}) {
  return buildExtractGraph({ extract: MONACO_EXTRACT, box: MONACO_BOX, routeNumber });
}

export function buildKremsGraph({ routeNumber = 1 } = {}) {
  return buildExtractGraph({ extract: KREMS_EXTRACT, box: KREMS_BOX, routeNumber });
}

// The fake shell's routing commands over the graph; `overrides` may replace either.
export function routingShellCommands(graph) {
  return {
    has_routing_graph: ({ routeNumber }) => graph.hasRoutingGraph(routeNumber),
    compute_local_route: (args) => graph.computeLocalRoute(args),
  };
}

function sendJson(res, value) {
  res.writeHead(200, { 'content-type': 'application/json' }).end(JSON.stringify(value));
}

function parseCoords(text) {
  const pairs = decodeURIComponent(text).split(';');
  const coords = pairs.map((pair) => pair.split(',').map(Number));
  return coords.every((c) => c.length === 2 && c.every(Number.isFinite)) ? coords : null;
}

function firstBearing(bearings) {
  if (!bearings) return null;
  const value = Number(bearings.split(';')[0].split(',')[0]);
  return Number.isFinite(value) ? value : null;
}

// Joins one-leg routes into one route over all their legs.
export function joinLegs(routes) {
  const coordinates = [];
  for (const r of routes) {
    for (const c of r.geometry.coordinates) {
      const last = coordinates[coordinates.length - 1];
      if (last && last[0] === c[0] && last[1] === c[1]) continue;
      coordinates.push(c);
    }
  }
  const legs = routes.flatMap((r) => r.legs);
  const sum = (key) => routes.reduce((total, r) => total + (r[key] ?? 0), 0);
  return {
    distance: sum('distance'),
    duration: sum('duration'),
    weight: sum('weight'),
    weight_name: 'duration',
    geometry: { type: 'LineString', coordinates },
    legs,
  };
}

// Makes a whole OSRM route over [lon, lat] coordinates, leg by leg on the graph.
export async function routeOverGraph(graph, coords, bearingDeg = null) {
  const legs = [];
  for (let i = 0; i + 1 < coords.length; i++) {
    legs.push(
      graph.computeLocalRoute({
        routeNumber: graph.routeNumber,
        fromLat: coords[i][1],
        fromLon: coords[i][0],
        toLat: coords[i + 1][1],
        toLon: coords[i + 1][0],
        fromBearingDeg: i === 0 ? bearingDeg : null,
      }),
    );
  }
  const replies = await Promise.all(legs);
  return joinLegs(replies.map((r) => r.route));
}

// Registers GET /route/v1/driving/{coords} on the outside-services server. Answers the
// controller { requests, mode, waitForRequests(n, ms) }:
//   requests: every request as { coords, bearings, query, at, answered } (answered
//     turns true once its answer has been sent, or the connection cut)
//   mode: switches the test sets at any time:
//     refuse   the connection is cut before any answer (a network failure)
//     drop     the answer starts and is cut off (an unreadable reply)
//     delayMs  the answer waits this long (a number, or a function of the request that
//              answers a number or a promise to wait for)
//     noRoute  answers { code: "NoRoute" }
//     notJson  answers a text that is not JSON
export function mountRoutingService(services, graph) {
  const requests = [];
  const mode = { refuse: false, drop: false, delayMs: 0, noRoute: false, notJson: false };
  services.routePrefix('GET', '/route/v1/driving/', async (req, res, { url }) => {
    const coords = parseCoords(url.pathname.slice('/route/v1/driving/'.length));
    const entry = { coords, bearings: url.searchParams.get('bearings'), query: url.searchParams, at: Date.now(), answered: false };
    requests.push(entry);
    res.once('close', () => {
      entry.answered = true;
    });
    if (mode.refuse) return req.socket.destroy();
    const delay = typeof mode.delayMs === 'function' ? mode.delayMs(entry) : mode.delayMs;
    if (typeof delay?.then === 'function') await delay;
    else if (delay > 0) await new Promise((resolve) => setTimeout(resolve, delay));
    if (mode.drop) {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.write('{"code":"Ok","routes":[');
      return setTimeout(() => res.socket?.destroy(), 20);
    }
    if (mode.notJson) return res.writeHead(200, { 'content-type': 'text/html' }).end('<html>busy</html>');
    if (mode.noRoute || !coords || coords.length < 2) return sendJson(res, { code: 'NoRoute', message: 'Impossible route' });
    try {
      const route = await routeOverGraph(graph, coords, firstBearing(entry.bearings));
      return sendJson(res, {
        code: 'Ok',
        routes: [route],
        waypoints: coords.map((c) => ({ location: c, name: '' })),
      });
    } catch (error) {
      return sendJson(res, { code: 'NoRoute', message: String(error) });
    }
  });
  const waitForRequests = async (count, timeoutMs = 15000) => {
    const end = Date.now() + timeoutMs;
    while (requests.length < count) {
      if (Date.now() > end) throw new Error(`expected ${count} route requests, saw ${requests.length}`);
      await new Promise((resolve) => setTimeout(resolve, 25));
    }
    return requests;
  };
  return { requests, mode, waitForRequests };
}

// A Monaco route for page tests: home by the casino and three stops, in configured order.
export const MONACO_HOME = { lat: 43.7384, lon: 7.4246, address: 'Casino, Avenue de la Costa, Monaco' };
export const MONACO_STOPS = [
  { lat: 43.7311, lon: 7.4197, address: '12 Avenue Albert II, Monaco' },
  { lat: 43.7335, lon: 7.4165, address: 'Rue du Gabian, Monaco' },
  { lat: 43.7365, lon: 7.4215, address: 'Boulevard Charles III, Monaco' },
];

// Publishes home and `stops` as route `routeNumber` through a team's client, with the
// whole loop (home, the stops, home) made on `graph` stored as its route response.
// Answers that loop.
export async function seedRoute(client, graph, { routeNumber, home = MONACO_HOME, stops = MONACO_STOPS, name = 'Harbour loop' }) {
  const loop = await routeOverGraph(graph, [home, ...stops, home].map((p) => [p.lon, p.lat]));
  const rows = [home, ...stops].map((p, i) => ({
    route_number: routeNumber,
    address: p.address,
    lat: p.lat,
    lon: p.lon,
    sort_order: i,
    is_home: i === 0,
  }));
  let { error } = await client.from('map_published_waypoints').insert(rows);
  if (error) throw new Error(`published stops: ${error.message}`);
  ({ error } = await client.from('map_routes').insert({ route_number: routeNumber, name, osrm_response: loop }));
  if (error) throw new Error(`route row: ${error.message}`);
  return loop;
}
