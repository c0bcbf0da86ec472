// Pure rules of arrival: each stop's own radius from how densely the stops around it
// are packed and how far it lies from the route line, the driver's bias on all radii,
// and the circle drawn around the target.
import { distanceToSegmentM, getDistanceMeters } from './route-geometry.js';

export const ARRIVAL_RADIUS_MIN_M = 25;
export const ARRIVAL_RADIUS_MAX_M = 300;
export const ARRIVAL_RADIUS_DEFAULT_M = 100;
export const ARRIVAL_RADIUS_NEIGHBOR_BASE = 25;
export const ARRIVAL_RADIUS_NEIGHBOR_COEF = 0.35;
export const ARRIVAL_RADIUS_SNAP_GAP_IGNORE_M = 10;
export const ARRIVAL_RADIUS_SNAP_COEF = 1.6;
export const ARRIVAL_RADIUS_BIAS_MIN = 0.5;
export const ARRIVAL_RADIUS_BIAS_MAX = 2.0;
export const ARRIVAL_RADIUS_BIAS_DEFAULT = 1.0;
export const ARRIVAL_RADIUS_BIAS_STORAGE_KEY = 'quorvanel_arrival_radius_bias';

const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
const positive = (v) => typeof v === 'number' && Number.isFinite(v) && v > 0;

export function _clampRadiusBias(value) {
  const n = typeof value === 'number' ? value : Number.NaN;
  if (!Number.isFinite(n)) return ARRIVAL_RADIUS_BIAS_DEFAULT;
  return clamp(n, ARRIVAL_RADIUS_BIAS_MIN, ARRIVAL_RADIUS_BIAS_MAX);
}

// The stored bias text: missing gives the default, anything else is read as a decimal.
export function readStoredBias(text) {
  if (text === null || text === undefined) return ARRIVAL_RADIUS_BIAS_DEFAULT;
  const trimmed = String(text).trim();
  return _clampRadiusBias(trimmed === '' ? Number.NaN : Number(trimmed));
}

// The distance to the second-nearest of up to three siblings at other points (the mean
// of the middle two for an even count), or null without any.
export function _computeNeighborMedianMeters(stop, waypoints, distanceFn = getDistanceMeters) {
  const near = [];
  for (const other of waypoints ?? []) {
    if (!other || other.isHome || other.id === stop.id) continue;
    insertNearest(near, distanceFn(stop.lat, stop.lon, other.lat, other.lon), 3);
  }
  return medianOfNearest(near);
}

// Keeps the `k` smallest finite distances above 0 in ascending order, by insertion.
function insertNearest(near, d, k) {
  if (!(Number.isFinite(d) && d > 0)) return;
  if (near.length === k && d >= near[k - 1]) return;
  if (near.length < k) near.push(d);
  else near[k - 1] = d;
  for (let i = near.length - 1; i > 0 && near[i] < near[i - 1]; i--) [near[i], near[i - 1]] = [near[i - 1], near[i]];
}

function medianOfNearest(near) {
  if (near.length === 0) return null;
  if (near.length === 1) return near[0];
  if (near.length === 2) return (near[0] + near[1]) / 2;
  return near[1];
}

// The same medians for every stop at once. Siblings are ranked first by a flat-frame
// squared distance (no trigonometry per pair); the few nearest are then measured by
// haversine, so the result is the one above at a fraction of the cost. The ranking
// looks only at the grid cells around the stop, ring by ring, until no sibling outside
// the rings could still be among the nearest: the same few as a scan over all of
// them, ties going to the earlier stop as they would in that scan.
const PREFILTER_KEEP = 8;
function neighbourMedians(waypoints) {
  const n = waypoints.length;
  const lat = new Float64Array(n);
  const lon = new Float64Array(n);
  const sibling = new Uint8Array(n);
  for (let i = 0; i < n; i++) {
    const wp = waypoints[i];
    lat[i] = Number(wp?.lat);
    lon[i] = Number(wp?.lon);
    sibling[i] = wp && !wp.isHome && Number.isFinite(lat[i]) && Number.isFinite(lon[i]) ? 1 : 0;
  }
  const grid = createStopGrid(lat, lon, sibling);
  const medians = new Array(n).fill(null);
  const candIdx = new Int32Array(PREFILTER_KEEP);
  const candD2 = new Float64Array(PREFILTER_KEEP);
  for (let i = 0; i < n; i++) {
    const wp = waypoints[i];
    if (!wp || wp.id === null || wp.id === undefined) continue;
    if (!grid || !Number.isFinite(lat[i]) || !Number.isFinite(lon[i])) continue;
    const kx = Math.cos((lat[i] * Math.PI) / 180);
    let count = 0;
    const consider = (j) => {
      if (waypoints[j].id === wp.id) return;
      const dx = (lon[j] - lon[i]) * kx;
      const dy = lat[j] - lat[i];
      const d2 = dx * dx + dy * dy;
      if (!(d2 > 0)) return;
      if (count === PREFILTER_KEEP && !ranksBefore(d2, j, candD2[count - 1], candIdx[count - 1])) return;
      let at = count < PREFILTER_KEEP ? count++ : count - 1;
      while (at > 0 && ranksBefore(d2, j, candD2[at - 1], candIdx[at - 1])) {
        candD2[at] = candD2[at - 1];
        candIdx[at] = candIdx[at - 1];
        at--;
      }
      candD2[at] = d2;
      candIdx[at] = j;
    };
    // A stop outside the siblings' box (the home, or any stop when the box is a line or
    // a point and its cells tiny) starts from the nearest cell of the box: every cell
    // further out along a clamped axis lies further from the stop as well, so the rings'
    // reach still bounds what lies outside them, and the rings cover the box soon.
    const cx = Math.min(Math.max(grid.cellX(lon[i]), 0), grid.width - 1);
    const cy = Math.min(Math.max(grid.cellY(lat[i]), 0), grid.height - 1);
    for (let k = 0; ; k++) {
      grid.eachOnRing(cx, cy, k, consider);
      if (grid.ringsCoverAll(cx, cy, k)) break;
      // Whatever lies outside the rings so far is at least this far off.
      const reach = Math.min(k * grid.cellLat, k * grid.cellLon * Math.abs(kx));
      if (count === PREFILTER_KEEP && candD2[count - 1] < reach * reach) break;
    }
    const near = [];
    for (let c = 0; c < count; c++) insertNearest(near, getDistanceMeters(lat[i], lon[i], lat[candIdx[c]], lon[candIdx[c]]), 3);
    medians[i] = medianOfNearest(near);
  }
  return medians;
}

const ranksBefore = (d2, j, otherD2, otherJ) => d2 < otherD2 || (d2 === otherD2 && j < otherJ);

// Siblings bucketed in cells of about two stops each over their box, by index order
// within a cell.
function createStopGrid(lat, lon, sibling) {
  let latMin = Infinity;
  let latMax = -Infinity;
  let lonMin = Infinity;
  let lonMax = -Infinity;
  let count = 0;
  for (let j = 0; j < lat.length; j++) {
    if (!sibling[j]) continue;
    count++;
    latMin = Math.min(latMin, lat[j]);
    latMax = Math.max(latMax, lat[j]);
    lonMin = Math.min(lonMin, lon[j]);
    lonMax = Math.max(lonMax, lon[j]);
  }
  if (count === 0) return null;
  const kx = Math.max(Math.cos((((latMin + latMax) / 2) * Math.PI) / 180), 1e-6);
  // A box that is a line (stops along one straight street) or a point would give cells
  // far smaller than the stops' spacing: each side counts at least the longer one over
  // the number of stops.
  const floor = Math.max(latMax - latMin, (lonMax - lonMin) * kx) / count;
  const area = Math.max(latMax - latMin, floor, 1e-9) * Math.max((lonMax - lonMin) * kx, floor, 1e-9);
  const cellLat = Math.max(Math.sqrt((2 * area) / count), 1e-7);
  const cellLon = cellLat / kx;
  const cellX = (x) => Math.floor((x - lonMin) / cellLon);
  const cellY = (y) => Math.floor((y - latMin) / cellLat);
  const width = cellX(lonMax) + 1;
  const height = cellY(latMax) + 1;
  const cells = new Map();
  for (let j = 0; j < lat.length; j++) {
    if (!sibling[j]) continue;
    const key = cellY(lat[j]) * width + cellX(lon[j]);
    const list = cells.get(key);
    if (list) list.push(j);
    else cells.set(key, [j]);
  }
  const visit = (x, y, fn) => {
    if (x < 0 || y < 0 || x >= width || y >= height) return;
    const list = cells.get(y * width + x);
    if (list) for (const j of list) fn(j);
  };
  return {
    cellLat,
    cellLon,
    cellX,
    cellY,
    width,
    height,
    eachOnRing(x, y, k, fn) {
      if (k === 0) return visit(x, y, fn);
      for (let dx = -k; dx <= k; dx++) {
        visit(x + dx, y - k, fn);
        visit(x + dx, y + k, fn);
      }
      for (let dy = -k + 1; dy <= k - 1; dy++) {
        visit(x - k, y + dy, fn);
        visit(x + k, y + dy, fn);
      }
    },
    ringsCoverAll: (x, y, k) => x - k <= 0 && y - k <= 0 && x + k >= width - 1 && y + k >= height - 1,
  };
}

export function _computeBaseRadiusFromContext(ctx) {
  const neighbour = positive(ctx?.neighborMedianDistance)
    ? ARRIVAL_RADIUS_NEIGHBOR_BASE + ARRIVAL_RADIUS_NEIGHBOR_COEF * ctx.neighborMedianDistance
    : ARRIVAL_RADIUS_DEFAULT_M;
  const snap = ctx?.roadSnapDistance;
  const road = typeof snap === 'number' && Number.isFinite(snap) && snap > ARRIVAL_RADIUS_SNAP_GAP_IGNORE_M ? ARRIVAL_RADIUS_SNAP_COEF * snap : 0;
  return clamp(neighbour + road, ARRIVAL_RADIUS_MIN_M, ARRIVAL_RADIUS_MAX_M);
}

export function staticRadiusFor(ctx, bias, hasStop = true) {
  if (!hasStop) return ARRIVAL_RADIUS_DEFAULT_M * bias;
  const base = ctx ? ctx.baseRadius : ARRIVAL_RADIUS_DEFAULT_M;
  return clamp(base * bias, ARRIVAL_RADIUS_MIN_M, ARRIVAL_RADIUS_MAX_M);
}

// A grid over a [lon, lat] line's segments, so each stop is snapped against the few
// segments near it instead of the whole line. `nearest(lat, lon)` answers the same
// distance as a snap against every segment.
const CELL_DEG = 0.0005;
const M_PER_DEG = 111320;

export function createSegmentGrid(coords) {
  if (!Array.isArray(coords) || coords.length < 2) return null;
  const lat0 = coords[0][1];
  const cellLon = CELL_DEG / Math.max(0.05, Math.cos((lat0 * Math.PI) / 180));
  const cells = new Map();
  let minX = Infinity;
  let maxX = -Infinity;
  let minY = Infinity;
  let maxY = -Infinity;
  const key = (x, y) => x * 4194304 + y;
  const cos = new Float64Array(coords.length);
  for (let i = 0; i < coords.length; i++) cos[i] = Math.cos((coords[i][1] * Math.PI) / 180);
  for (let i = 0; i < coords.length - 1; i++) {
    const a = coords[i];
    const b = coords[i + 1];
    if (!Number.isFinite(a[0] + a[1] + b[0] + b[1])) continue;
    const x0 = Math.floor(Math.min(a[0], b[0]) / cellLon);
    const x1 = Math.floor(Math.max(a[0], b[0]) / cellLon);
    const y0 = Math.floor(Math.min(a[1], b[1]) / CELL_DEG);
    const y1 = Math.floor(Math.max(a[1], b[1]) / CELL_DEG);
    minX = Math.min(minX, x0);
    maxX = Math.max(maxX, x1);
    minY = Math.min(minY, y0);
    maxY = Math.max(maxY, y1);
    for (let x = x0; x <= x1; x++) {
      for (let y = y0; y <= y1; y++) {
        const k = key(x, y);
        const list = cells.get(k);
        if (list) list.push(i);
        else cells.set(k, [i]);
      }
    }
  }
  if (cells.size === 0) return null;
  // A ring of cells r away holds nothing nearer than (r - 1) cells' width.
  const cellM = CELL_DEG * M_PER_DEG * 0.98;
  const seenBy = new Uint32Array(coords.length);
  let queries = 0;
  return {
    nearest(lat, lon) {
      if (!Number.isFinite(lat) || !Number.isFinite(lon)) return null;
      const cx = Math.floor(lon / cellLon);
      const cy = Math.floor(lat / CELL_DEG);
      const maxRing = Math.max(Math.abs(cx - minX), Math.abs(cx - maxX), Math.abs(cy - minY), Math.abs(cy - maxY));
      // Each query marks the segments it measured with its own number.
      const stamp = ++queries;
      let best = Infinity;
      for (let r = 0; r <= maxRing; r++) {
        if (best <= (r - 1) * cellM) break;
        for (let x = cx - r; x <= cx + r; x++) {
          for (let y = cy - r; y <= cy + r; y++) {
            if (Math.max(Math.abs(x - cx), Math.abs(y - cy)) !== r) continue;
            const list = cells.get(key(x, y));
            if (!list) continue;
            for (const i of list) {
              if (seenBy[i] === stamp) continue;
              seenBy[i] = stamp;
              const d = distanceToSegmentM(lat, lon, coords, i, cos[i]);
              if (d < best) best = d;
            }
          }
        }
      }
      return Number.isFinite(best) ? best : null;
    },
  };
}

// Every stop's context {neighborMedianDistance, roadSnapDistance, baseRadius} by id.
export function buildArrivalContexts(waypoints, lineCoords) {
  const contexts = new Map();
  if (!Array.isArray(waypoints) || waypoints.length === 0) return contexts;
  let grid = null;
  try {
    grid = createSegmentGrid(lineCoords);
  } catch {
    grid = null;
  }
  const medians = neighbourMedians(waypoints);
  for (const [i, wp] of waypoints.entries()) {
    if (!wp || wp.id === null || wp.id === undefined) continue;
    let roadSnapDistance = null;
    try {
      roadSnapDistance = grid ? grid.nearest(wp.lat, wp.lon) : null;
    } catch {
      roadSnapDistance = null;
    }
    const ctx = { neighborMedianDistance: medians[i], roadSnapDistance, baseRadius: 0 };
    ctx.baseRadius = _computeBaseRadiusFromContext(ctx);
    contexts.set(wp.id, ctx);
  }
  return contexts;
}

// 65 points of a circle as one GeoJSON polygon feature, or null.
export function _circleAsPolygon(lat, lon, radiusM, segments = 64) {
  if (!Number.isFinite(lat) || !Number.isFinite(lon) || !(radiusM > 0)) return null;
  const ring = [];
  const cosLat = Math.cos((lat * Math.PI) / 180);
  for (let i = 0; i <= segments; i++) {
    const theta = (i / segments) * 2 * Math.PI;
    ring.push([lon + (radiusM * Math.cos(theta)) / (111320 * cosLat), lat + (radiusM * Math.sin(theta)) / 110540]);
  }
  return { type: 'Feature', properties: {}, geometry: { type: 'Polygon', coordinates: [ring] } };
}

// The sheet's breakdown line.
export function radiusBreakdown({ target, ctx, baseRadius, staticRadius, bias }) {
  const b = bias.toFixed(2);
  if (!target) return `Bias ${b}×`;
  let text = `Auto ${Math.round(baseRadius)}m × ${b}× = ${Math.round(staticRadius)}m`;
  const parts = [];
  if (positive(ctx?.neighborMedianDistance)) parts.push(`density ${Math.round(ctx.neighborMedianDistance)}m`);
  if (typeof ctx?.roadSnapDistance === 'number' && ctx.roadSnapDistance > ARRIVAL_RADIUS_SNAP_GAP_IGNORE_M)
    parts.push(`off-road ${Math.round(ctx.roadSnapDistance)}m`);
  if (parts.length) text += ` (${parts.join(', ')})`;
  return text;
}
