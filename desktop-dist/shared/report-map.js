// Geometry of the trip maps: stop numbering, bounds, the Web Mercator viewport of a
// fixed-size image with its tiles, and the scale bar. Plain numbers in and out.
import { haversineMeters } from './reporting.js';

export const METERS_PER_DEG_LAT = 111320;
export const METERS_PER_MILE = 1609.344;
const TILE = 256;
const NICE_MILES = [0.05, 0.1, 0.2, 0.5, 1, 2, 5, 10, 20, 50, 100, 200, 500];

export function hasMapCoords(point) {
  const lat = Number(point?.lat);
  const lon = Number(point?.lon);
  return point?.lat !== null && point?.lon !== null && point?.lat !== '' && point?.lon !== ''
    && Number.isFinite(lat) && Number.isFinite(lon) && !(lat === 0 && lon === 0);
}

// The home reads "H"; customer stops are numbered in route order, and a stop that
// cannot be placed takes no number.
export function labelRouteStops(stops) {
  const out = [];
  let n = 0;
  for (const stop of stops ?? []) {
    if (!hasMapCoords(stop)) continue;
    const isHome = Boolean(stop.is_home ?? stop.isHome);
    const label = isHome ? 'H' : String((n += 1));
    const name = String(stop.label ?? '').trim() || String(stop.address ?? '');
    out.push({ waypointId: stop.id, lat: Number(stop.lat), lon: Number(stop.lon), label, isHome, name });
  }
  return out;
}

export function collectMapPoints(...lists) {
  return lists.flat().filter(hasMapCoords).map((p) => ({ lat: Number(p.lat), lon: Number(p.lon) }));
}

export function boundsForPoints(points) {
  const usable = (points ?? []).filter(hasMapCoords);
  if (usable.length === 0) return { minLat: 0, maxLat: 0, minLon: 0, maxLon: 0 };
  const b = { minLat: Infinity, maxLat: -Infinity, minLon: Infinity, maxLon: -Infinity };
  for (const p of usable) {
    const lat = Number(p.lat);
    const lon = Number(p.lon);
    b.minLat = Math.min(b.minLat, lat);
    b.maxLat = Math.max(b.maxLat, lat);
    b.minLon = Math.min(b.minLon, lon);
    b.maxLon = Math.max(b.maxLon, lon);
  }
  return b;
}

export function padBounds(b, fraction = 0.1, minPad = 0.0008) {
  const padLat = Math.max((b.maxLat - b.minLat) * fraction, minPad);
  const padLon = Math.max((b.maxLon - b.minLon) * fraction, minPad);
  return { minLat: b.minLat - padLat, maxLat: b.maxLat + padLat, minLon: b.minLon - padLon, maxLon: b.maxLon + padLon };
}

export function lonLatToWorldPx(lon, lat, zoom) {
  const size = TILE * 2 ** zoom;
  const sin = Math.sin((lat * Math.PI) / 180);
  return {
    x: ((lon + 180) / 360) * size,
    y: (0.5 - Math.log((1 + sin) / (1 - sin)) / (4 * Math.PI)) * size,
  };
}

export function metersPerPixelAtLat(lat, zoom) {
  return (156543.03392 * Math.cos((lat * Math.PI) / 180)) / 2 ** zoom;
}

function worldRect(b, zoom) {
  const topLeft = lonLatToWorldPx(b.minLon, b.maxLat, zoom);
  const bottomRight = lonLatToWorldPx(b.maxLon, b.minLat, zoom);
  return { x0: topLeft.x, y0: topLeft.y, x1: bottomRight.x, y1: bottomRight.y };
}

export function chooseMercatorZoom(b, width, height, padding = 16) {
  const w = width - 2 * padding;
  const h = height - 2 * padding;
  for (let z = 18; z >= 5; z -= 1) {
    const r = worldRect(b, z);
    if (r.x1 - r.x0 <= w && r.y1 - r.y0 <= h) return z;
  }
  return 5;
}

export function mercatorViewport(b, width, height, padding = 16) {
  const zoom = chooseMercatorZoom(b, width, height, padding);
  const r = worldRect(b, zoom);
  const w = r.x1 - r.x0;
  const h = r.y1 - r.y0;
  const aw = width - 2 * padding;
  const ah = height - 2 * padding;
  const fit = Math.min(w > 0 ? aw / w : Infinity, h > 0 ? ah / h : Infinity);
  const scale = Number.isFinite(fit) ? fit : 1;
  const offsetX = padding + (aw - w * scale) / 2 - r.x0 * scale;
  const offsetY = padding + (ah - h * scale) / 2 - r.y0 * scale;
  const centerLat = (b.minLat + b.maxLat) / 2;
  return { zoom, scale, offsetX, offsetY, width, height, world: r, metersPerPixel: metersPerPixelAtLat(centerLat, zoom) / scale };
}

export function projectLatLonMercator(vp, lat, lon) {
  const p = lonLatToWorldPx(lon, lat, vp.zoom);
  return { x: p.x * vp.scale + vp.offsetX, y: p.y * vp.scale + vp.offsetY };
}

// Every tile the image shows: the box's rectangle and the margins the fit leaves.
export function tileRangeForViewport(vp) {
  const last = 2 ** vp.zoom - 1;
  const clamp = (v) => Math.max(0, Math.min(last, v));
  const x0 = (0 - vp.offsetX) / vp.scale;
  const x1 = (vp.width - vp.offsetX) / vp.scale;
  const y0 = (0 - vp.offsetY) / vp.scale;
  const y1 = (vp.height - vp.offsetY) / vp.scale;
  return {
    zoom: vp.zoom,
    minX: clamp(Math.floor(x0 / TILE)),
    maxX: clamp(Math.ceil(x1 / TILE) - 1),
    minY: clamp(Math.floor(y0 / TILE)),
    maxY: clamp(Math.ceil(y1 / TILE) - 1),
  };
}

export function tileDrawRect(vp, tx, ty) {
  const size = TILE * vp.scale;
  return { x: tx * size + vp.offsetX, y: ty * size + vp.offsetY, size };
}

// The largest nice distance not over 1.25 times what the target width covers.
export function pickScaleBarMiles(metersPerPixel, targetPx = 100) {
  const limit = ((metersPerPixel * targetPx) / METERS_PER_MILE) * 1.25;
  let pick = NICE_MILES[0];
  for (const miles of NICE_MILES) if (miles <= limit) pick = miles;
  return pick;
}

export function formatScaleBarLabel(miles) {
  if (miles >= 1) return `${Number.isInteger(miles) ? miles : miles.toFixed(1)} mi`;
  return `${Math.round(miles * 5280)} ft`;
}

// A flat projection that keeps the aspect by the cosine of the centre latitude.
export function buildGeoProjection(b, width, height, padding = 16) {
  const centerLat = (b.minLat + b.maxLat) / 2;
  const kx = Math.cos((centerLat * Math.PI) / 180);
  const spanX = Math.max((b.maxLon - b.minLon) * kx, 1e-9);
  const spanY = Math.max(b.maxLat - b.minLat, 1e-9);
  const scale = Math.min((width - 2 * padding) / spanX, (height - 2 * padding) / spanY);
  const offsetX = (width - spanX * scale) / 2;
  const offsetY = (height - spanY * scale) / 2;
  return { bounds: b, kx, scale, offsetX, offsetY };
}

export function projectLatLonGeo(proj, lat, lon) {
  return {
    x: proj.offsetX + (lon - proj.bounds.minLon) * proj.kx * proj.scale,
    y: proj.offsetY + (proj.bounds.maxLat - lat) * proj.scale,
  };
}

export function metersPerPixelFromProjection(proj) {
  return METERS_PER_DEG_LAT / proj.scale;
}

export function haversineMetersMap(a, b) {
  return haversineMeters(a.lat, a.lon, b.lat, b.lon);
}
