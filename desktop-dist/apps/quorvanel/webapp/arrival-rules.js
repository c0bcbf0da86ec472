// Pure rules of arrival: each stop's own radius from how densely the stops around it
// are packed and how far it lies from the route line, the driver's bias on all radii,
// and the circle drawn around the target.
import { getDistanceMeters, projectPointOnSegment } from './route-geometry.js';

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
    const d = distanceFn(stop.lat, stop.lon, other.lat, other.lon);
    if (!(Number.isFinite(d) && d > 0)) continue;
    // Keep the three smallest, sorted, without sorting every distance.
    if (near.length < 3) {
      near.push(d);
      near.sort((a, b) => a - b);
    } else if (d < near[2]) {
      near[2] = d;
      near.sort((a, b) => a - b);
    }
  }
  if (near.length === 0) return null;
  if (near.length === 1) return near[0];
  if (near.length === 2) return (near[0] + near[1]) / 2;
  return near[1];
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
const CELL_DEG = 0.002;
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
  const key = (x, y) => x * 1048576 + y;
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
  return {
    nearest(lat, lon) {
      if (!Number.isFinite(lat) || !Number.isFinite(lon)) return null;
      const cx = Math.floor(lon / cellLon);
      const cy = Math.floor(lat / CELL_DEG);
      const maxRing = Math.max(Math.abs(cx - minX), Math.abs(cx - maxX), Math.abs(cy - minY), Math.abs(cy - maxY));
      const seen = new Set();
      let best = Infinity;
      for (let r = 0; r <= maxRing; r++) {
        if (best <= (r - 1) * cellM) break;
        for (let x = cx - r; x <= cx + r; x++) {
          for (let y = cy - r; y <= cy + r; y++) {
            if (Math.max(Math.abs(x - cx), Math.abs(y - cy)) !== r) continue;
            const list = cells.get(key(x, y));
            if (!list) continue;
            for (const i of list) {
              if (seen.has(i)) continue;
              seen.add(i);
              const a = coords[i];
              const b = coords[i + 1];
              const d = projectPointOnSegment(lat, lon, a[1], a[0], b[1], b[0]).distance;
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
  for (const wp of waypoints) {
    if (!wp || wp.id === null || wp.id === undefined) continue;
    let roadSnapDistance = null;
    try {
      roadSnapDistance = grid ? grid.nearest(wp.lat, wp.lon) : null;
    } catch {
      roadSnapDistance = null;
    }
    const ctx = { neighborMedianDistance: _computeNeighborMedianMeters(wp, waypoints), roadSnapDistance, baseRadius: 0 };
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
