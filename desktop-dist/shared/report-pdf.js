// What the trip report draws: truck colours, the path split at jumps, the trip map and
// wordmark images (the only parts that touch a canvas, and only when asked), and the
// PDF tables' layout.
import { haversineMeters, JUMP_LIMIT_M, SIM_JUMP_LIMIT_M } from './reporting.js';
import {
  boundsForPoints, collectMapPoints, formatScaleBarLabel, labelRouteStops, mercatorViewport, padBounds,
  pickScaleBarMiles, projectLatLonMercator, tileDrawRect, tileRangeForViewport, METERS_PER_MILE,
} from './report-map.js';
import { RASTER_TILE_URL_TEMPLATE } from './settings.js';

export const TRUCK_COLORS = Object.freeze(['#ef4444', '#3b82f6', '#22c55e', '#a855f7', '#f59e0b', '#06b6d4', '#ec4899', '#84cc16']);
export const NO_TRUCK_COLOR = '#64748b';
export const PDF_PAGE_MARGIN_PT = 36;
const MAP_BG = '#e8e4dc';
const FONT_WAIT_MS = 1500;
const TILE_WAIT_MS = 8000;

export function colorForTruck(truckId) {
  if (truckId === null || truckId === undefined || truckId === '') return NO_TRUCK_COLOR;
  let h = 0;
  for (const ch of String(truckId)) h = (Math.imul(h, 31) + ch.charCodeAt(0)) >>> 0;
  return TRUCK_COLORS[h % TRUCK_COLORS.length];
}

const usable = (f) => Number.isFinite(f?.lat) && Number.isFinite(f?.lon);

export function splitPathAtJumps(fixes, maxLegM = JUMP_LIMIT_M) {
  const segments = [];
  let current = [];
  let prev = null;
  for (const fix of fixes ?? []) {
    if (!usable(fix)) continue;
    if (prev && haversineMeters(prev.lat, prev.lon, fix.lat, fix.lon) > maxLegM) {
      if (current.length >= 2) segments.push(current);
      current = [];
    }
    current.push(fix);
    prev = fix;
  }
  if (current.length >= 2 || (segments.length === 0 && current.length === 1)) segments.push(current);
  return segments;
}

export function tripPathMapMaxLegM(isSimulation) {
  return isSimulation ? SIM_JUMP_LIMIT_M : JUMP_LIMIT_M;
}

export function drawablePathSegments(fixes, isSimulation = false) {
  return splitPathAtJumps(fixes, tripPathMapMaxLegM(isSimulation)).filter((s) => s.length >= 2);
}

export function tileUrl(template, z, x, y, index = 0) {
  const s = 'abc'[((index % 3) + 3) % 3];
  return String(template).replaceAll('{s}', s).replaceAll('{z}', z).replaceAll('{x}', x).replaceAll('{y}', y);
}

// Tiles come with CORS so the canvas stays readable; one that fails or stalls is left
// as the background colour.
function loadTile(url) {
  return new Promise((resolve) => {
    const img = new Image();
    img.crossOrigin = 'anonymous';
    const timer = setTimeout(() => resolve(null), TILE_WAIT_MS);
    img.onload = () => { clearTimeout(timer); resolve(img); };
    img.onerror = () => { clearTimeout(timer); resolve(null); };
    img.src = url;
  });
}

function circle(ctx, x, y, r, fill, stroke, lineWidth) {
  ctx.beginPath();
  ctx.arc(x, y, r, 0, Math.PI * 2);
  ctx.fillStyle = fill;
  ctx.fill();
  ctx.lineWidth = lineWidth;
  ctx.strokeStyle = stroke;
  ctx.stroke();
}

// A JPEG data URL of the trace over raster tiles with the route's stops, or null when
// there is no page, nothing to draw, or the canvas cannot be read back (a tile served
// without CORS taints it).
export async function renderTripPathMapDataUrl(fixes, {
  truckId = null, isSimulation = false, routeWaypoints = [], servicedWaypointIds = [], width = 1200, height = 420,
  tileUrlTemplate = RASTER_TILE_URL_TEMPLATE,
} = {}) {
  if (typeof document === 'undefined') return null;
  const segments = drawablePathSegments(fixes, isSimulation);
  if (segments.length === 0) return null;
  const stops = labelRouteStops(routeWaypoints);
  const vp = mercatorViewport(padBounds(boundsForPoints(collectMapPoints(segments.flat(), stops))), width, height);
  const canvas = document.createElement('canvas');
  canvas.width = width;
  canvas.height = height;
  const ctx = canvas.getContext('2d');
  ctx.fillStyle = MAP_BG;
  ctx.fillRect(0, 0, width, height);

  const range = tileRangeForViewport(vp);
  const jobs = [];
  let i = 0;
  for (let ty = range.minY; ty <= range.maxY; ty += 1) {
    for (let tx = range.minX; tx <= range.maxX; tx += 1) {
      const url = tileUrl(tileUrlTemplate, range.zoom, tx, ty, i);
      i += 1;
      jobs.push(loadTile(url).then((img) => ({ img, rect: tileDrawRect(vp, tx, ty) })));
    }
  }
  for (const { img, rect } of await Promise.all(jobs)) {
    if (img) ctx.drawImage(img, rect.x, rect.y, rect.size, rect.size);
    else {
      ctx.fillStyle = MAP_BG;
      ctx.fillRect(rect.x, rect.y, rect.size, rect.size);
    }
  }

  ctx.save();
  ctx.globalAlpha = 0.9;
  ctx.strokeStyle = colorForTruck(truckId);
  ctx.lineWidth = Math.max(3, width / 220);
  ctx.lineJoin = 'round';
  ctx.lineCap = 'round';
  for (const seg of segments) {
    ctx.beginPath();
    seg.forEach((fix, k) => {
      const p = projectLatLonMercator(vp, fix.lat, fix.lon);
      if (k === 0) ctx.moveTo(p.x, p.y);
      else ctx.lineTo(p.x, p.y);
    });
    ctx.stroke();
  }
  ctx.restore();

  const serviced = new Set(servicedWaypointIds ?? []);
  ctx.textAlign = 'center';
  ctx.textBaseline = 'middle';
  ctx.font = 'bold 10px sans-serif';
  for (const stop of stops) {
    const p = projectLatLonMercator(vp, stop.lat, stop.lon);
    const done = serviced.has(stop.waypointId);
    circle(ctx, p.x, p.y, 11, done ? '#1d4ed8' : '#ffffff', done ? '#1e3a8a' : '#64748b', 1.5);
    ctx.fillStyle = done ? '#ffffff' : '#111827';
    ctx.fillText(stop.label, p.x, p.y);
  }

  const first = segments[0][0];
  const lastSeg = segments[segments.length - 1];
  const last = lastSeg[lastSeg.length - 1];
  const a = projectLatLonMercator(vp, first.lat, first.lon);
  const b = projectLatLonMercator(vp, last.lat, last.lon);
  circle(ctx, a.x, a.y, 7, '#22c55e', '#ffffff', 1.5);
  circle(ctx, b.x, b.y, 7, '#ef4444', '#ffffff', 1.5);

  const miles = pickScaleBarMiles(vp.metersPerPixel, 90);
  const barPx = (miles * METERS_PER_MILE) / vp.metersPerPixel;
  const right = width - 12;
  const y = height - 22;
  ctx.strokeStyle = '#111827';
  ctx.lineWidth = 2;
  ctx.beginPath();
  ctx.moveTo(right - barPx, y);
  ctx.lineTo(right, y);
  ctx.moveTo(right - barPx, y - 4);
  ctx.lineTo(right - barPx, y + 4);
  ctx.moveTo(right, y - 4);
  ctx.lineTo(right, y + 4);
  ctx.stroke();
  ctx.fillStyle = '#111827';
  ctx.font = '10px sans-serif';
  ctx.textBaseline = 'bottom';
  ctx.fillText(formatScaleBarLabel(miles), right - barPx / 2, y - 5);

  try {
    return canvas.toDataURL('image/jpeg', 0.92);
  } catch {
    return null;
  }
}

// The wordmark as a PNG with its size in points. The font wait is bounded so that a
// hung font service cannot hold the export.
export async function renderQuorvanelLogoDataUrl(fontSize = 26) {
  if (typeof document === 'undefined') return null;
  const spec = `700 ${fontSize}px Comfortaa`;
  let family = 'Comfortaa, sans-serif';
  try {
    let timer;
    const wait = new Promise((_, reject) => { timer = setTimeout(() => reject(new Error('font wait')), FONT_WAIT_MS); });
    const faces = await Promise.race([document.fonts.load(spec), wait]).finally(() => clearTimeout(timer));
    if (!faces?.length) family = 'sans-serif';
  } catch {
    family = 'sans-serif';
  }
  const canvas = document.createElement('canvas');
  const ctx = canvas.getContext('2d');
  const font = `700 ${fontSize}px ${family}`;
  ctx.font = font;
  canvas.width = Math.ceil(ctx.measureText('quorvanel').width + 6);
  canvas.height = fontSize + 10;
  ctx.font = font;
  ctx.fillStyle = '#000000';
  ctx.textBaseline = 'top';
  ctx.fillText('quorvanel', 3, 4);
  try {
    return { dataUrl: canvas.toDataURL('image/png'), widthPt: canvas.width * 0.75, heightPt: canvas.height * 0.75 };
  } catch {
    return null;
  }
}

export const PDF_AUTOTABLE_BW = Object.freeze({
  theme: 'grid',
  headStyles: { fillColor: [255, 255, 255], textColor: [0, 0, 0], fontStyle: 'bold', lineColor: [0, 0, 0], lineWidth: 0.5 },
  bodyStyles: { textColor: [0, 0, 0], lineColor: [190, 190, 190], lineWidth: 0.25 },
  alternateRowStyles: { fillColor: [248, 248, 248] },
  styles: { fontSize: 8, cellPadding: 3, overflow: 'linebreak', valign: 'top' },
});

export function stopTableColumnStyles(contentWidth) {
  const fixed = 28 + 72 + 76 + 56 + 64 + 112 + 100;
  return {
    0: { cellWidth: 28, halign: 'center' },
    1: { cellWidth: 72 },
    2: { cellWidth: 76 },
    3: { cellWidth: Math.max(100, contentWidth - fixed) },
    4: { cellWidth: 56 },
    5: { cellWidth: 64, halign: 'right' },
    6: { cellWidth: 112 },
    7: { cellWidth: 100 },
  };
}
