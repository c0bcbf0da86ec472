// Stop order from a recorded drive, and where one more stop fits into an order. The
// drive's order is the order in which the truck first came within reach of each stop;
// what a reviewer should look at twice comes back as flags. Distances are straight-line
// metres: roads, one-way streets and rivers are not considered.
import { EARTH_RADIUS_M, haversineMeters } from './reporting.js';
import { fixTimeMs } from './path-scrubber.js';
import { METERS_PER_MILE } from './report-map.js';

export { METERS_PER_MILE };
export const DEFAULT_VISIT_RADIUS_M = 40;
export const DEFAULT_AMBIGUITY_MS = 90000;
export const DEFAULT_DROVE_PAST_M = 120;
export const DEFAULT_DWELL_MS = 20000;
export const DEFAULT_DWELL_SPEED_MPS = 2;

// Every distance that decides or reports something is a haversine distance. The arc
// grows with the straight chord through the sphere, so a fix whose chord to a stop is
// longer than the radius's chord is outside, and the nearest fix is the one with the
// shortest chord: the loop over every fix and stop (12 million pairs on a long capture)
// needs a few multiplications per pair and the trigonometry only near the stop. The slack
// covers rounding, so a fix exactly on the radius is still measured.
const CHORD_SLACK_M = 0.01;

function unitVector(lat, lon) {
  const phi = (lat * Math.PI) / 180;
  const lambda = (lon * Math.PI) / 180;
  return [Math.cos(phi) * Math.cos(lambda), Math.cos(phi) * Math.sin(lambda), Math.sin(phi)];
}

// The chord on the unit sphere that matches an arc of `meters`.
const chordFor = (meters) => 2 * Math.sin(Math.min(Math.PI / 2, meters / (2 * EARTH_RADIUS_M)));

const num = (value) => (typeof value === 'number' ? value
  : typeof value === 'string' && value.trim() !== '' ? Number(value) : NaN);

function usableCoords(point) {
  if (!point) return null;
  const lat = num(point.lat);
  const lon = num(point.lon);
  if (!Number.isFinite(lat) || !Number.isFinite(lon) || (lat === 0 && lon === 0)) return null;
  return { lat, lon };
}

const option = (options, name, fallback) => {
  const value = options?.[name];
  return value === undefined || value === null || !Number.isFinite(Number(value)) ? fallback : Number(value);
};

function takingPart(waypoints) {
  const out = [];
  for (const wp of waypoints ?? []) {
    if (!wp || wp.id === null || wp.id === undefined) continue;
    if (wp.is_home === true || wp.isHome === true) continue;
    const c = usableCoords(wp);
    if (c) out.push({ id: wp.id, lat: c.lat, lon: c.lon });
  }
  return out;
}

// Flat arrays: the distance loop runs stops × fixes times.
function buildPath(fixes) {
  const rows = [];
  for (const fix of fixes ?? []) {
    const c = usableCoords(fix);
    if (!c) continue;
    const t = fixTimeMs(fix.recorded_at);
    if (!Number.isFinite(t)) continue;
    const speed = num(fix.speed_mps);
    rows.push({ lat: c.lat, lon: c.lon, t, speed: Number.isFinite(speed) ? speed : NaN });
  }
  rows.sort((a, b) => a.t - b.t);
  const n = rows.length;
  const path = { n, lat: new Float64Array(n), lon: new Float64Array(n), t: new Float64Array(n), speed: new Float64Array(n), xyz: new Float64Array(3 * n) };
  rows.forEach((r, i) => {
    path.lat[i] = r.lat;
    path.lon[i] = r.lon;
    path.t[i] = r.t;
    path.speed[i] = r.speed;
    path.xyz.set(unitVector(r.lat, r.lon), 3 * i);
  });
  return path;
}

function walkStop(stop, path, rules) {
  const { radiusM, dwellMs, dwellSpeedMps } = rules;
  let firstMs = NaN;
  let firstIndex = -1;
  let entries = 0;
  let inside = false;
  let dwellStart = NaN;
  let bestDwell = 0;
  let dwellSatisfied = false;
  const { lat, lon, t, speed, xyz } = path;
  const [sx, sy, sz] = unitVector(stop.lat, stop.lon);
  const radiusChord = Math.max(0, chordFor(radiusM + CHORD_SLACK_M));
  const radiusChord2 = radiusChord * radiusChord;
  let nearestChord2 = Infinity;
  let nearestIndex = -1;
  for (let i = 0; i < path.n; i += 1) {
    const dx = xyz[3 * i] - sx;
    const dy = xyz[3 * i + 1] - sy;
    const dz = xyz[3 * i + 2] - sz;
    const chord2 = dx * dx + dy * dy + dz * dz;
    if (chord2 < nearestChord2) {
      nearestChord2 = chord2;
      nearestIndex = i;
    }
    if (chord2 > radiusChord2) {
      if (inside) {
        inside = false;
        dwellStart = NaN;
      }
      continue;
    }
    const d = haversineMeters(lat[i], lon[i], stop.lat, stop.lon);
    if (d <= radiusM) {
      if (!inside) {
        entries += 1;
        inside = true;
        dwellStart = t[i];
      }
      if (firstIndex < 0) {
        firstIndex = i;
        firstMs = t[i];
      }
      const slow = Number.isNaN(speed[i]) || speed[i] <= dwellSpeedMps;
      if (slow) {
        const elapsed = t[i] - dwellStart;
        if (elapsed > bestDwell) bestDwell = elapsed;
        if (!dwellSatisfied && elapsed >= dwellMs) dwellSatisfied = true;
      } else {
        dwellStart = t[i];
      }
    } else if (inside) {
      inside = false;
      dwellStart = NaN;
    }
  }
  // The arc grows with the chord, so the fix with the shortest chord is the nearest one.
  const nearest = nearestIndex < 0 ? Infinity : haversineMeters(lat[nearestIndex], lon[nearestIndex], stop.lat, stop.lon);
  return { firstMs, firstIndex, nearest, entries, bestDwell, dwellSatisfied };
}

export function inferRouteOrder({ fixes, waypoints, options } = {}) {
  const rules = {
    radiusM: option(options, 'radiusM', DEFAULT_VISIT_RADIUS_M),
    ambiguityMs: option(options, 'ambiguityMs', DEFAULT_AMBIGUITY_MS),
    drovePastM: option(options, 'drovePastM', DEFAULT_DROVE_PAST_M),
    dwellMs: option(options, 'dwellMs', DEFAULT_DWELL_MS),
    dwellSpeedMps: option(options, 'dwellSpeedMps', DEFAULT_DWELL_SPEED_MPS),
  };
  const requireDwell = options?.requireDwell === true;
  const stops = takingPart(waypoints);
  const path = buildPath(fixes);

  const visited = [];
  const unvisited = [];
  const flags = [];
  stops.forEach((stop, position) => {
    const w = walkStop(stop, path, rules);
    const nearestApproachM = Number.isFinite(w.nearest) ? Math.round(w.nearest) : null;
    const isVisited = w.firstIndex >= 0 && (!requireDwell || w.dwellSatisfied);
    if (isVisited) {
      visited.push({
        position,
        stop,
        record: {
          waypointId: stop.id,
          firstVisitAt: new Date(w.firstMs).toISOString(),
          firstVisitMs: w.firstMs,
          fixIndex: w.firstIndex,
          nearestApproachM,
          dwellMs: w.bestDwell,
          entryCount: w.entries,
        },
      });
      if (w.entries > 1) flags.push({ type: 'revisited', waypointId: stop.id, entryCount: w.entries });
      return;
    }
    unvisited.push({ waypointId: stop.id, nearestApproachM });
    if (nearestApproachM !== null && w.nearest <= rules.drovePastM) {
      flags.push({ type: 'drove_past', waypointId: stop.id, nearestApproachM });
    } else {
      flags.push({ type: 'never_visited', waypointId: stop.id });
    }
  });

  visited.sort((a, b) => a.record.firstVisitMs - b.record.firstVisitMs || a.position - b.position);
  for (let i = 1; i < visited.length; i += 1) {
    const a = visited[i - 1];
    const b = visited[i];
    const deltaMs = Math.abs(b.record.firstVisitMs - a.record.firstVisitMs);
    if (deltaMs <= rules.ambiguityMs
      && haversineMeters(a.stop.lat, a.stop.lon, b.stop.lat, b.stop.lon) <= 2 * rules.radiusM) {
      flags.push({ type: 'ambiguous', waypointIds: [a.stop.id, b.stop.id], deltaMs });
    }
  }

  const visits = visited.map((v) => v.record);
  return {
    orderedWaypointIds: [...visits.map((v) => v.waypointId), ...unvisited.map((u) => u.waypointId)],
    visits,
    unvisited,
    flags,
  };
}

const lookup = (coordsById, id) => (coordsById instanceof Map ? coordsById.get(id) : coordsById?.[id]);
const dist = (a, b) => haversineMeters(a.lat, a.lon, b.lat, b.lon);

export function suggestWaypointInsertion(orderedIds, newId, coordsById = {}, options = {}) {
  const u = usableCoords(lookup(coordsById, newId));
  if (!u) return null;
  const seq = [];
  for (const id of orderedIds ?? []) {
    if (id === newId) continue;
    const c = usableCoords(lookup(coordsById, id));
    if (c) seq.push({ id, ...c });
  }
  if (seq.length === 0) return null;
  const start = usableCoords(options?.startCoords);
  const n = seq.length;
  const costAt = (p) => {
    if (p === 0) return start ? dist(start, u) + dist(u, seq[0]) - dist(start, seq[0]) : dist(u, seq[0]);
    if (p === n) return dist(seq[n - 1], u);
    return dist(seq[p - 1], u) + dist(u, seq[p]) - dist(seq[p - 1], seq[p]);
  };
  let best = 0;
  let bestCost = costAt(0);
  for (let p = 1; p <= n; p += 1) {
    const cost = costAt(p);
    if (cost < bestCost) {
      best = p;
      bestCost = cost;
    }
  }
  const appendMeters = dist(seq[n - 1], u);
  return {
    index: best,
    beforeId: best < n ? seq[best].id : null,
    addedMeters: bestCost,
    addedMiles: bestCost / METERS_PER_MILE,
    appendMeters,
    appendMiles: appendMeters / METERS_PER_MILE,
  };
}

// Stops the drive never reached go where each adds the least distance, one after the
// other in the order given; one that cannot be placed (no usable position, or nothing
// placed to measure against) goes to the end.
export function spliceUnvisitedWaypoints(orderedIds, unplacedIds, coordsById = {}, options = {}) {
  const order = [...(orderedIds ?? [])];
  for (const id of unplacedIds ?? []) {
    const existing = order.indexOf(id);
    if (existing >= 0) order.splice(existing, 1);
    const suggestion = suggestWaypointInsertion(order, id, coordsById, options);
    const at = suggestion?.beforeId === null || !suggestion ? -1 : order.indexOf(suggestion.beforeId);
    if (at < 0) order.push(id);
    else order.splice(at, 0, id);
  }
  return order;
}
