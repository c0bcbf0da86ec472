// Geometry of the driver app's route line, as pure functions over plain arrays.
//
// Two coordinate orders meet here. Route responses (and the map sources) hold
// [longitude, latitude] pairs; the page's own leg lists and positions are
// [latitude, longitude]. Every function says which it takes. Distances are metres.
//
// The leg tracker keeps the solid line's start moving forward only: a leg that
// leaves a stop up a dead end and comes back beside itself would otherwise let a
// plain nearest-point snap jump the truck onto the return branch.

export const LEG_SEED_TIE_M = 30;
export const LEG_BACK_SLACK_M = 12;
export const LEG_FWD_WINDOW_M = 160;
export const LEG_ADVANCE_SKIP_ORIGIN_M = 40;
export const LEG_ADVANCE_MERGE_ROUTE_M = 25;

const EARTH_RADIUS_M = 6371000;
// Flat frame of the projections: metres per degree of latitude.
const FRAME_M_PER_DEG = 111000;
const DEG = Math.PI / 180;

export function getDistanceMeters(lat1, lon1, lat2, lon2) {
  const dLat = (lat2 - lat1) * DEG;
  const dLon = (lon2 - lon1) * DEG;
  const s1 = Math.sin(dLat / 2);
  const s2 = Math.sin(dLon / 2);
  const a = s1 * s1 + Math.cos(lat1 * DEG) * Math.cos(lat2 * DEG) * s2 * s2;
  return EARTH_RADIUS_M * 2 * Math.atan2(Math.sqrt(a), Math.sqrt(1 - a));
}

// Projection onto a segment in a flat frame at a (`cosA` the cosine of a's latitude);
// writes t and the frame distance into `out` and answers the segment's frame length.
function projectInFrame(pLat, pLon, aLat, aLon, bLat, bLon, cosA, out) {
  const kx = FRAME_M_PER_DEG * cosA;
  const px = (pLon - aLon) * kx;
  const py = (pLat - aLat) * FRAME_M_PER_DEG;
  const bx = (bLon - aLon) * kx;
  const by = (bLat - aLat) * FRAME_M_PER_DEG;
  const len2 = bx * bx + by * by;
  let t = len2 > 0 ? (px * bx + py * by) / len2 : 0;
  if (t < 0) t = 0;
  else if (t > 1) t = 1;
  const dx = px - t * bx;
  const dy = py - t * by;
  out.t = t;
  out.distance = Math.sqrt(dx * dx + dy * dy);
  return Math.sqrt(len2);
}

export function projectPointOnSegment(pLat, pLon, aLat, aLon, bLat, bLon) {
  const out = { t: 0, distance: 0 };
  const segmentLength = projectInFrame(pLat, pLon, aLat, aLon, bLat, bLon, Math.cos(aLat * DEG), out);
  return {
    lat: aLat + out.t * (bLat - aLat),
    lon: aLon + out.t * (bLon - aLon),
    t: out.t,
    distance: out.distance,
    segmentLength,
  };
}

// Distance from a point to segment i of a [lon, lat] line in the snaps' flat frame,
// without allocating: for callers that test many segments (`cosA` is the cosine of the
// segment start's latitude).
const frameOut = { t: 0, distance: 0 };
export function distanceToSegmentM(pLat, pLon, coords, i, cosA) {
  const a = coords[i];
  const b = coords[i + 1];
  projectInFrame(pLat, pLon, a[1], a[0], b[1], b[0], cosA, frameOut);
  return frameOut.distance;
}

function segmentLengthM(coords, i) {
  const a = coords[i];
  const b = coords[i + 1];
  return getDistanceMeters(a[1], a[0], b[1], b[0]);
}

// Per line, the haversine length before each vertex and the cosine of each vertex's
// latitude. A route's lines are snapped once a second against the same arrays, so
// these are computed once per array (kept while the array lives; never mutate a
// route's coordinates in place).
const metricsCache = new WeakMap();

function lineMetrics(coords) {
  let m = metricsCache.get(coords);
  if (m && m.cum.length === coords.length) return m;
  const n = coords.length;
  const cum = new Float64Array(n);
  const cos = new Float64Array(n);
  for (let i = 0; i < n; i++) {
    cos[i] = Math.cos(coords[i][1] * DEG);
    if (i > 0) cum[i] = cum[i - 1] + segmentLengthM(coords, i - 1);
  }
  m = { cum, cos };
  metricsCache.set(coords, m);
  return m;
}

// The nearest projection on segment i of a [lon, lat] line, written into `out`.
function projectOnSegment(pLat, pLon, coords, cos, i, out) {
  const a = coords[i];
  const b = coords[i + 1];
  projectInFrame(pLat, pLon, a[1], a[0], b[1], b[0], cos[i], out);
}

function snapResult(coords, cum, i, t, distance) {
  const a = coords[i];
  const b = coords[i + 1];
  return {
    lat: a[1] + t * (b[1] - a[1]),
    lon: a[0] + t * (b[0] - a[0]),
    segIndex: i,
    t,
    distFromRoute: distance,
    distAlongRoute: cum[i] + t * (cum[i + 1] - cum[i]),
  };
}

// Runs of this many segments share one bounding box for the nearest-segment search.
const SNAP_BLOCK = 32;

// Per run of SNAP_BLOCK segments of a line: its [lon, lat] bounding box and the smallest
// cosine of its segments' starting latitudes, five numbers a run (kept with the line).
function snapBlocks(coords, m) {
  if (m.blocks) return m.blocks;
  const segments = coords.length - 1;
  const count = Math.ceil(segments / SNAP_BLOCK);
  const blocks = new Float64Array(count * 5);
  for (let b = 0; b < count; b++) {
    const first = b * SNAP_BLOCK;
    const last = Math.min(segments, first + SNAP_BLOCK);
    let minLon = Infinity;
    let maxLon = -Infinity;
    let minLat = Infinity;
    let maxLat = -Infinity;
    let minCos = Infinity;
    // Math.min and Math.max carry a NaN through, and a NaN box is never passed over.
    for (let i = first; i <= last; i++) {
      const c = coords[i];
      minLon = Math.min(minLon, c[0]);
      maxLon = Math.max(maxLon, c[0]);
      minLat = Math.min(minLat, c[1]);
      maxLat = Math.max(maxLat, c[1]);
      if (i < last) minCos = Math.min(minCos, m.cos[i]);
    }
    blocks.set([minLon, maxLon, minLat, maxLat, minCos], b * 5);
  }
  m.blocks = blocks;
  m.allFinite = blocks.every(Number.isFinite) && Number.isFinite(m.cum[segments]);
  return blocks;
}

// No segment of run b lies nearer the point than this, in the snaps' flat frame: each
// segment's frame scales longitude by its own start's cosine, never less than the run's
// smallest. A micrometre is given away for rounding.
function blockLowerBound(blocks, b, pLat, pLon) {
  const k = b * 5;
  const gapLon = Math.max(0, blocks[k] - pLon, pLon - blocks[k + 1]);
  const gapLat = Math.max(0, blocks[k + 2] - pLat, pLat - blocks[k + 3]);
  const dx = gapLon * FRAME_M_PER_DEG * blocks[k + 4];
  const dy = gapLat * FRAME_M_PER_DEG;
  return Math.sqrt(dx * dx + dy * dy) - 1e-6;
}

// The running nearest of a search: the smallest distance, and of equal distances the
// first segment, exactly as one walk over the segments in order finds it.
const nearestSoFar = { seg: -1, t: 0, distance: Infinity };
const searchProj = { t: 0, distance: 0 };

function scanSegments(pLat, pLon, coords, cos, from, to) {
  const best = nearestSoFar;
  for (let i = from; i < to; i++) {
    projectOnSegment(pLat, pLon, coords, cos, i, searchProj);
    const d = searchProj.distance;
    if (d < best.distance || (d === best.distance && i < best.seg)) {
      best.distance = d;
      best.seg = i;
      best.t = searchProj.t;
    }
  }
}

let blockBounds = new Float64Array(0);

function boundsFor(count) {
  if (blockBounds.length < count) blockBounds = new Float64Array(count);
  return blockBounds;
}

const blockEnd = (b, segments) => Math.min(segments, (b + 1) * SNAP_BLOCK);

// The nearest segment of a line of more than two runs into `nearestSoFar`: the run
// nearest by its box is measured first, then only the runs whose boxes could still hold
// a segment as near.
function nearestByRuns(pLat, pLon, coords, m) {
  const segments = coords.length - 1;
  const blocks = snapBlocks(coords, m);
  const count = blocks.length / 5;
  const bounds = boundsFor(count);
  let first = -1;
  for (let b = 0; b < count; b++) {
    bounds[b] = blockLowerBound(blocks, b, pLat, pLon);
    if (first < 0 || bounds[b] < bounds[first]) first = b;
  }
  scanSegments(pLat, pLon, coords, m.cos, first * SNAP_BLOCK, blockEnd(first, segments));
  for (let b = 0; b < count; b++) {
    if (b === first || bounds[b] > nearestSoFar.distance) continue;
    scanSegments(pLat, pLon, coords, m.cos, b * SNAP_BLOCK, blockEnd(b, segments));
  }
}

// Nearest projection over a [lon, lat] line; the first strictly nearest segment wins.
// A snap runs on every frame of a simulated drive, against legs of thousands of points,
// so a long line is searched by runs.
export function snapToRoute(pLat, pLon, coords) {
  if (!Array.isArray(coords) || coords.length < 2) return null;
  const m = lineMetrics(coords);
  const segments = coords.length - 1;
  nearestSoFar.seg = -1;
  nearestSoFar.t = 0;
  nearestSoFar.distance = Infinity;
  if (segments <= 2 * SNAP_BLOCK) scanSegments(pLat, pLon, coords, m.cos, 0, segments);
  else nearestByRuns(pLat, pLon, coords, m);
  const snap = snapResult(coords, m.cum, nearestSoFar.seg, nearestSoFar.t, nearestSoFar.distance);
  snap.totalRouteLength = m.cum[segments];
  return snap;
}

// Direction of a [lon, lat] line at a snapped point, degrees clockwise from north.
export function bearingAtSnap(snap, pLat, coords) {
  const last = coords.length - 1;
  const next = Math.min(snap.segIndex + 1, last);
  let dLon = coords[next][0] - snap.lon;
  let dLat = coords[next][1] - snap.lat;
  if (Math.abs(dLon) < 1e-8 && Math.abs(dLat) < 1e-8 && next + 1 <= last) {
    dLon = coords[next + 1][0] - coords[next][0];
    dLat = coords[next + 1][1] - coords[next][1];
  }
  if (Math.abs(dLon) < 1e-8 && Math.abs(dLat) < 1e-8) return null;
  const angle = Math.atan2(dLon * FRAME_M_PER_DEG * Math.cos(pLat * DEG), dLat * FRAME_M_PER_DEG) / DEG;
  return (angle + 360) % 360;
}

// Direction of a [lon, lat] line at the point, degrees clockwise from north, or null.
export function bearingAlongSnappedRoute(pLat, pLon, coords) {
  const snap = snapToRoute(pLat, pLon, coords);
  return snap ? bearingAtSnap(snap, pLat, coords) : null;
}

// The haversine length of a [lon, lat] line from vertex `from` to vertex `to` (clamped
// to the line; 0 when `to` is not after `from`), from the line's kept running lengths.
export function lengthBetweenVertices(coords, from, to) {
  if (!Array.isArray(coords) || coords.length < 2) return 0;
  const { cum } = lineMetrics(coords);
  const a = Math.max(0, from);
  const b = Math.min(to, coords.length - 1);
  return b > a ? cum[b] - cum[a] : 0;
}

export function distAlongCoordsFrom(coords, segIndex, t) {
  if (!Array.isArray(coords) || coords.length < 2) return 0;
  const { cum } = lineMetrics(coords);
  const seg = Math.min(Math.max(segIndex, 0), coords.length - 2);
  return cum[coords.length - 1] - cum[seg] - t * (cum[seg + 1] - cum[seg]);
}

export function _pointAtDistAlong(coords, distM) {
  if (!Array.isArray(coords) || coords.length < 2) return null;
  if (!(distM > 0)) return { lat: coords[0][1], lon: coords[0][0], segIndex: 0, t: 0 };
  const { cum } = lineMetrics(coords);
  const lastSeg = coords.length - 2;
  // First segment whose end reaches the distance, else the last.
  let lo = 0;
  let hi = lastSeg;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (cum[mid + 1] >= distM) hi = mid;
    else lo = mid + 1;
  }
  const i = lo;
  const len = cum[i + 1] - cum[i];
  let t = len > 0 ? (distM - cum[i]) / len : 0;
  t = Math.min(1, Math.max(0, t));
  const a = coords[i];
  const b = coords[i + 1];
  return { lat: a[1] + t * (b[1] - a[1]), lon: a[0] + t * (b[0] - a[0]), segIndex: i, t };
}

// Snap restricted to a window of distance along a [lon, lat] leg. Inside the window
// the earliest projection within the tie margin of the nearest one wins, so a leg
// that comes back beside itself keeps the truck on the branch it is driving.
export function _snapLegForward(pLat, pLon, coords, minDistAlong, maxDistAlong) {
  if (!Array.isArray(coords) || coords.length < 2) return null;
  const min = Number.isFinite(minDistAlong) ? minDistAlong : -Infinity;
  const max = maxDistAlong === undefined || maxDistAlong === null ? Infinity : maxDistAlong;
  const m = lineMetrics(coords);
  if (coords.length - 1 > 2 * SNAP_BLOCK && Number.isFinite(pLat) && Number.isFinite(pLon) && !Number.isNaN(max)) {
    snapBlocks(coords, m);
    if (m.allFinite) return snapLegForwardByRuns(pLat, pLon, coords, m, min, max);
  }
  return snapLegForwardWalk(pLat, pLon, coords, min, max);
}

// Whether run b's distances along lie clear of [min, max] (a micrometre given away).
function runOutsideWindow(cum, b, segments, min, max) {
  return cum[blockEnd(b, segments)] + 1e-6 < min || cum[b * SNAP_BLOCK] - 1e-6 > max;
}

// The forward snap of a long leg with finite points, by runs: the nearest projection
// inside the window first, then the earliest one within the tie margin of it, walking
// on only while a later segment could still lie earlier along the leg.
function snapLegForwardByRuns(pLat, pLon, coords, m, min, max) {
  const { cum, cos } = m;
  const segments = coords.length - 1;
  const blocks = m.blocks;
  const count = blocks.length / 5;
  const bounds = boundsFor(count);
  let first = -1;
  for (let b = 0; b < count; b++) {
    bounds[b] = runOutsideWindow(cum, b, segments, min, max) ? Infinity : blockLowerBound(blocks, b, pLat, pLon);
    if (bounds[b] < Infinity && (first < 0 || bounds[b] < bounds[first])) first = b;
  }
  const proj = searchProj;
  let insideBest = Infinity;
  const nearestInside = (b) => {
    for (let i = b * SNAP_BLOCK, end = blockEnd(b, segments); i < end; i++) {
      projectOnSegment(pLat, pLon, coords, cos, i, proj);
      const along = cum[i] + proj.t * (cum[i + 1] - cum[i]);
      if (along >= min && along <= max && proj.distance < insideBest) insideBest = proj.distance;
    }
  };
  if (first >= 0) {
    nearestInside(first);
    for (let b = 0; b < count; b++) if (b !== first && bounds[b] <= insideBest) nearestInside(b);
  }
  if (insideBest === Infinity) {
    nearestSoFar.seg = -1;
    nearestSoFar.t = 0;
    nearestSoFar.distance = Infinity;
    nearestByRuns(pLat, pLon, coords, m);
    return snapResult(coords, cum, nearestSoFar.seg, nearestSoFar.t, nearestSoFar.distance);
  }
  const reach = insideBest + LEG_SEED_TIE_M;
  let pick = -1;
  let pickT = 0;
  let pickDistance = 0;
  let pickAlong = Infinity;
  for (let b = 0; b < count; b++) {
    if (bounds[b] > reach) continue;
    for (let i = b * SNAP_BLOCK, end = blockEnd(b, segments); i < end; i++) {
      // Distances along only grow from segment to segment.
      if (pick >= 0 && cum[i] - 1e-6 > pickAlong) return snapResult(coords, cum, pick, pickT, pickDistance);
      projectOnSegment(pLat, pLon, coords, cos, i, proj);
      const along = cum[i] + proj.t * (cum[i + 1] - cum[i]);
      if (along < min || along > max || proj.distance > reach) continue;
      if (pick < 0 || along < pickAlong) {
        pick = i;
        pickT = proj.t;
        pickDistance = proj.distance;
        pickAlong = along;
      }
    }
  }
  return snapResult(coords, cum, pick, pickT, pickDistance);
}

// The same forward snap by one walk over every segment.
function snapLegForwardWalk(pLat, pLon, coords, min, max) {
  const { cum, cos } = lineMetrics(coords);
  const n = coords.length - 1;
  const proj = { t: 0, distance: 0 };
  const along = new Float64Array(n);
  const dist = new Float64Array(n);
  const ts = new Float64Array(n);
  let nearest = -1;
  let insideBest = Infinity;
  for (let i = 0; i < n; i++) {
    projectOnSegment(pLat, pLon, coords, cos, i, proj);
    ts[i] = proj.t;
    dist[i] = proj.distance;
    along[i] = cum[i] + proj.t * (cum[i + 1] - cum[i]);
    if (nearest < 0 || dist[i] < dist[nearest]) nearest = i;
    if (along[i] >= min && along[i] <= max && dist[i] < insideBest) insideBest = dist[i];
  }
  let pick = -1;
  if (insideBest < Infinity) {
    for (let i = 0; i < n; i++) {
      if (along[i] < min || along[i] > max || dist[i] > insideBest + LEG_SEED_TIE_M) continue;
      if (pick < 0 || along[i] < along[pick]) pick = i;
    }
  } else {
    pick = nearest;
  }
  return snapResult(coords, cum, pick, ts[pick], dist[pick]);
}

// Per leg, its steps' points in step order as [lat, lon]; shared step ends stay doubled.
export function _extractLegCoords(legs) {
  if (!Array.isArray(legs)) return [];
  return legs.map(extractOneLeg);
}

function extractOneLeg(leg) {
  {
    const out = [];
    for (const step of leg?.steps ?? []) {
      const coords = step?.geometry?.coordinates;
      if (!Array.isArray(coords)) continue;
      for (const c of coords) out.push([c[1], c[0]]);
    }
    return out;
  }
}

// A redraw after every fix extracts the same legs again: keep the last route's
// extraction and merge (read-only arrays, shared with the caller).
const extractCache = new WeakMap();

function cachedLegCoords(legs) {
  let entry = extractCache.get(legs);
  if (!entry || entry.count !== legs.length) {
    entry = { count: legs.length, lists: _extractLegCoords(legs), lonLat: new Map(), remainder: new Map() };
    extractCache.set(legs, entry);
  }
  return entry;
}

// The [lat, lon] points of one leg of a response, from the same extraction the drawn
// line uses (read-only; empty when the leg is absent).
export function legCoordsAt(route, legIndex) {
  if (!Array.isArray(route?.legs)) return [];
  return cachedLegCoords(route.legs).lists[legIndex] ?? [];
}

function samePoint(a, b) {
  return a && b && a[0] === b[0] && a[1] === b[1];
}

export function _mergeLegCoords(lists) {
  const out = [];
  for (const list of lists ?? []) {
    if (!Array.isArray(list)) continue;
    for (let i = 0; i < list.length; i++) {
      if (i === 0 && out.length > 0 && samePoint(list[0], out[out.length - 1])) continue;
      out.push(list[i]);
    }
  }
  return out;
}

// Legs of a full-loop response: one per display entry (home → stops → home).
export function expectedFullLegCount(displayLength) {
  const n = Number(displayLength);
  return Number.isFinite(n) && n >= 1 ? Math.floor(n) : 1;
}

// A response is the whole loop only when it was taken as one (the stored precompute
// or a whole-loop request, remaining count 0) and has one leg per display entry. A
// trimmed reply over N + 1 remaining entries also has N + 1 legs, but starts at the
// truck: driving it as the loop would draw and speak the wrong leg.
export function isFullLoopResponse(route, fullLegCount) {
  const legs = route?.legs;
  return Array.isArray(legs) && legs.length === fullLegCount && route._liveRemainingCount === 0;
}

export function currentLegIndexForRoute(route, { fullLegCount, routeStarted, cursor }) {
  const legs = route?.legs;
  if (!Array.isArray(legs) || legs.length === 0) return 0;
  const at = Number.isFinite(cursor) ? cursor : 0;
  if (routeStarted && at >= 0) {
    if (!isFullLoopResponse(route, fullLegCount)) return 0;
    return Math.min(Math.max(at, 0), legs.length - 1);
  }
  return Math.max(at, 0);
}

const lonLatCache = new WeakMap();

// A [lat, lon] list as [lon, lat] pairs, made once per list.
export function toLonLat(latLonList) {
  const cached = lonLatCache.get(latLonList);
  if (cached && cached.length === latLonList.length) return cached;
  const out = new Array(latLonList.length);
  for (let i = 0; i < latLonList.length; i++) out[i] = [latLonList[i][1], latLonList[i][0]];
  lonLatCache.set(latLonList, out);
  return out;
}

export function createLegTracker() {
  return { _legProgressM: 0, legIndex: -1, dirty: true, _legAdvanceFromStop: false };
}

export function resetLegProgress(tracker) {
  tracker.dirty = true;
  tracker.legIndex = -1;
  tracker._legProgressM = 0;
}

// `leg` as [lat, lon] points, or already as [lon, lat] when `lonLat` is passed.
export function ensureLegProgressSeed(tracker, leg, legIndex, lat, lon, lonLat = toLonLat(leg)) {
  if (!tracker.dirty && tracker.legIndex === legIndex) return;
  const snap = _snapLegForward(lat, lon, lonLat, 0, Infinity);
  tracker._legProgressM = snap ? snap.distAlongRoute : 0;
  tracker.legIndex = legIndex;
  tracker.dirty = false;
}

function finishLine(line) {
  if (line.length >= 2 && samePoint(line[0], line[1])) line.shift();
  return line.length >= 2 ? line : null;
}

// `head` followed by points[from...], with one copy of the points.
function lineFrom(head, points, from) {
  const line = new Array(head.length + Math.max(0, points.length - from));
  for (let i = 0; i < head.length; i++) line[i] = head[i];
  for (let i = from, j = head.length; i < points.length; i++, j++) line[j] = points[i];
  return line;
}

// The solid line from the truck to the end of the leg, or null. The leg is [lat, lon]
// points; the line is in the same order, or [lon, lat] (as the map takes it, from the
// leg's kept [lon, lat] copy) with `lonLat`.
export function clipLegCoordsFromSnappedPosition(tracker, leg, legIndex, lat, lon, { autoDrive = false, lonLat: asLonLat = false } = {}) {
  if (!Array.isArray(leg) || leg.length < 2) return null;
  const lonLat = toLonLat(leg);
  const points = asLonLat ? lonLat : leg;
  const point = asLonLat ? (pLat, pLon) => [pLon, pLat] : (pLat, pLon) => [pLat, pLon];
  if (tracker._legAdvanceFromStop) {
    const merge = _snapLegForward(lat, lon, lonLat, LEG_ADVANCE_SKIP_ORIGIN_M, Infinity);
    if (!merge) return null;
    if (merge.distFromRoute > LEG_ADVANCE_MERGE_ROUTE_M) {
      return finishLine(lineFrom([point(lat, lon), point(merge.lat, merge.lon)], points, merge.segIndex + 1));
    }
    // Back on the new leg: the forward tracker takes over from the merge point.
    const base = !tracker.dirty && tracker.legIndex === legIndex ? tracker._legProgressM : 0;
    tracker._legAdvanceFromStop = false;
    tracker._legProgressM = Math.max(base, merge.distAlongRoute);
    tracker.legIndex = legIndex;
    tracker.dirty = false;
  }
  ensureLegProgressSeed(tracker, leg, legIndex, lat, lon, lonLat);
  if (!autoDrive) {
    const p = tracker._legProgressM;
    const snap = _snapLegForward(lat, lon, lonLat, p - LEG_BACK_SLACK_M, p + LEG_FWD_WINDOW_M);
    if (snap && snap.distAlongRoute > p) tracker._legProgressM = snap.distAlongRoute;
  }
  const start = _pointAtDistAlong(lonLat, tracker._legProgressM);
  return finishLine(lineFrom([point(start.lat, start.lon)], points, start.segIndex + 1));
}

// The two lines of a redraw: `current` (the solid leg, clipped at the truck while
// driving) and `remainder` (every later leg merged), both [lat, lon] or, with `lonLat`,
// both [lon, lat]; null when the response has no legs and nothing should change. The
// remainder is the same array while the leg and the response stay.
export function buildRouteSegments(route, { legIndex, routeStarted, position, cursor, tracker, autoDrive = false, lonLat = false }) {
  if (!route || !Array.isArray(route.legs) || route.legs.length === 0) return null;
  const cache = cachedLegCoords(route.legs);
  const legCoords = cache.lists;
  const leg = legCoords[legIndex] ?? [];
  let remainder = cache.remainder.get(legIndex);
  if (!remainder) {
    const later = [];
    for (let i = legIndex + 1; i < legCoords.length; i++) if (legCoords[i].length > 1) later.push(legCoords[i]);
    remainder = _mergeLegCoords(later);
    // One remainder per leg would hold the loop many times over: keep the newest.
    cache.remainder.clear();
    cache.remainder.set(legIndex, remainder);
  }
  let current = lonLat ? toLonLat(leg) : leg;
  if (routeStarted && position && cursor >= 0 && leg.length >= 2) {
    const clipped = clipLegCoordsFromSnappedPosition(tracker, leg, legIndex, position[0], position[1], { autoDrive, lonLat });
    if (clipped && clipped.length >= 2) current = clipped;
  }
  return { current, remainder: lonLat ? toLonLat(remainder) : remainder };
}

// Index of the stop marker to emphasise: the target at cursor + 1, or home on the
// return leg. `recordCount` counts home and the stops.
export function targetMarkerIndex(recordCount, cursor) {
  const s = recordCount - 1;
  return cursor < s ? cursor + 1 : 0;
}
