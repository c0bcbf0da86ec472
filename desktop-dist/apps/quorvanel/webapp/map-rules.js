// Pure camera and style rules of the driver map: follow padding, bearing smoothing,
// label scaling and the dark high-contrast overrides. No map or page access: the map
// module applies what these compute.

export const AUTO_ZOOM_LEVEL = 17;
export const FOLLOW_DRIVER_Y_FROM_TOP_RATIO = 0.74;
export const FOLLOW_UI_BOTTOM_PX = 96;
export const FOLLOW_MIN_INNER_HEIGHT = 160;
export const BEARING_SMOOTHING = 0.15;

// Padding that puts the followed position at 74 % of the window height from the top.
export function followPadding(innerHeight) {
  const h = Number(innerHeight) || 0;
  const bottom = Math.min(FOLLOW_UI_BOTTOM_PX, Math.max(64, Math.round(0.12 * h)));
  const raw = Math.round(2 * FOLLOW_DRIVER_Y_FROM_TOP_RATIO * h - h + bottom);
  const top = Math.max(0, Math.min(raw, h - bottom - FOLLOW_MIN_INNER_HEIGHT));
  return { top, bottom, left: 0, right: 0 };
}

// The shortest signed turn from `from` to `to`, in -180 ... 180 degrees.
export function shortestBearingDelta(from, to) {
  let d = (((Number(to) - Number(from)) % 360) + 360) % 360;
  if (d > 180) d -= 360;
  return d;
}

// One frame of bearing smoothing.
export function smoothedBearing(current, target, factor = BEARING_SMOOTHING) {
  return current + shortestBearingDelta(current, target) * factor;
}

const STREET_NAME_LAYERS = new Set(['highway-name-path', 'highway-name-minor', 'highway-name-major']);

const scaleOutput = (value, factor) => (typeof value === 'number' ? value * factor : ['*', factor, value]);

// A text size scaled by `factor`: numbers are multiplied, other expressions wrapped in a
// product; a missing size stays missing (undefined). A zoom curve (a top-level
// "interpolate" or "step", or a legacy stops function) has its outputs scaled instead,
// since the map accepts a zoom curve only at the top of the property.
export function scaledTextSize(size, factor) {
  if (size === undefined || size === null) return undefined;
  if (typeof size === 'number') return size * factor;
  if (Array.isArray(size) && size[0] === 'interpolate') {
    // [interpolate, type, input, in0, out0, in1, out1, ...]
    return size.map((part, i) => (i >= 4 && i % 2 === 0 ? scaleOutput(part, factor) : part));
  }
  if (Array.isArray(size) && size[0] === 'step') {
    // [step, input, out0, in1, out1, ...]
    return size.map((part, i) => (i >= 2 && i % 2 === 0 ? scaleOutput(part, factor) : part));
  }
  if (size && typeof size === 'object' && Array.isArray(size.stops)) {
    return { ...size, stops: size.stops.map(([z, v]) => [z, scaleOutput(v, factor)]) };
  }
  return ['*', factor, size];
}

// The layout changes for the labels: every symbol layer that has a layout turns its
// labels with the viewport and scales its text, street names by 1.5, the rest by 2.
// Answers [{ id, kind: 'layout', property, value }] in layer order.
export function labelAdjustments(layers) {
  const changes = [];
  for (const layer of layers ?? []) {
    if (layer?.type !== 'symbol' || !layer.layout) continue;
    changes.push({ id: layer.id, kind: 'layout', property: 'text-rotation-alignment', value: 'viewport' });
    const factor = STREET_NAME_LAYERS.has(layer.id) ? 1.5 : 2;
    const size = scaledTextSize(layer.layout['text-size'], factor);
    if (size !== undefined) changes.push({ id: layer.id, kind: 'layout', property: 'text-size', value: size });
  }
  return changes;
}

const has = (id, ...parts) => parts.some((part) => id.includes(part));

function fillPaint(id, sourceLayer) {
  if (sourceLayer === 'water' || has(id, 'water')) return { 'fill-color': '#0f4c81', 'fill-opacity': 0.92 };
  if (sourceLayer === 'building' || has(id, 'building')) {
    return { 'fill-color': '#243447', 'fill-outline-color': '#42566f', 'fill-opacity': 0.95 };
  }
  if (has(id, 'park', 'grass', 'wood', 'cemetery')) {
    return { 'fill-color': '#12351f', 'fill-outline-color': '#1f5130', 'fill-opacity': 0.85 };
  }
  if (has(id, 'school', 'hospital', 'commercial', 'industrial')) {
    return { 'fill-color': '#1f2a44', 'fill-opacity': 0.82 };
  }
  if (sourceLayer === 'landcover' || sourceLayer === 'landuse') {
    return { 'fill-color': '#0b1727', 'fill-outline-color': '#16263a', 'fill-opacity': 0.9 };
  }
  if (sourceLayer === 'transportation' || has(id, 'highway-area', 'road_area')) {
    return { 'fill-color': '#334155', 'fill-outline-color': '#64748b', 'fill-opacity': 0.95 };
  }
  return { 'fill-color': '#0b1727' };
}

function linePaint(id, sourceLayer) {
  const line = (color, opacity) => ({ 'line-color': color, 'line-opacity': opacity });
  if (has(id, 'waterway') || sourceLayer === 'waterway') return line('#38bdf8', 0.95);
  if (has(id, 'casing')) return line('#020617', 1);
  if (has(id, 'motorway', 'trunk', 'primary')) return line('#fbbf24', 1);
  if (has(id, 'secondary', 'tertiary', 'link')) return line('#fde68a', 1);
  if (has(id, 'highway') || sourceLayer === 'transportation') return line('#e5e7eb', 0.94);
  if (has(id, 'railway', 'rail')) return line('#94a3b8', 0.85);
  if (has(id, 'boundary')) return line('#64748b', 0.75);
  return line('#475569', 0.85);
}

function symbolPaint(id, sourceLayer) {
  const road = sourceLayer === 'transportation_name' || has(id, 'highway-name', 'road');
  const water = has(id, 'water');
  return {
    'text-color': water ? '#7dd3fc' : road ? '#ffffff' : '#e2e8f0',
    'text-halo-color': '#020617',
    'text-halo-width': road ? 2.25 : 2,
    'text-halo-blur': 0.25,
    'icon-opacity': 0.92,
  };
}

// The paint changes of the dark theme, by layer type; the first matching row of a type
// applies. Answers [{ id, kind: 'paint', property, value }] in layer order.
export function darkOverrides(layers) {
  const changes = [];
  for (const layer of layers ?? []) {
    if (!layer || typeof layer.id !== 'string') continue;
    const id = layer.id;
    const sourceLayer = layer['source-layer'];
    let paint = null;
    switch (layer.type) {
      case 'background':
        paint = { 'background-color': '#07111f' };
        break;
      case 'raster':
        paint = { 'raster-opacity': 0.18, 'raster-brightness-min': 0, 'raster-brightness-max': 0.35 };
        break;
      case 'fill':
        paint = fillPaint(id, sourceLayer);
        break;
      case 'line':
        paint = linePaint(id, sourceLayer);
        break;
      case 'symbol':
        paint = symbolPaint(id, sourceLayer);
        break;
      default:
        break;
    }
    for (const [property, value] of Object.entries(paint ?? {})) changes.push({ id, kind: 'paint', property, value });
  }
  return changes;
}

// Applies changes one property at a time through `setters` ({ layout(id, p, v),
// paint(id, p, v) }); a property a layer refuses is skipped and the rest still apply.
// Answers the number applied.
export function applyStyleChanges(changes, setters) {
  let applied = 0;
  for (const change of changes) {
    try {
      setters[change.kind](change.id, change.property, change.value);
      applied += 1;
    } catch {
      // This layer does not take this property.
    }
  }
  return applied;
}

// Where a longitude and latitude lie in the map's flat world: x and y from 0 to 1, y
// growing southward, as the camera projects them.
export function mercatorXY(lon, lat) {
  const sin = Math.sin((lat * Math.PI) / 180);
  return [(lon + 180) / 360, 0.5 - Math.log((1 + sin) / (1 - sin)) / (4 * Math.PI)];
}

// A test of flat-world points against the convex quadrilateral `quad` (four [x, y]
// corners in order around it, either way round), edges included: answers
// inside(x, y). The camera maps the ground to the screen by a perspective, which keeps
// straight lines straight, so the ground under a screen rectangle is the quadrilateral
// of its corners' ground points. Of a point's copies one world apart, the one nearest
// the quadrilateral is tested, as the map draws that one.
export function viewQuadTest(quad) {
  const xs = quad.map((c) => c[0]);
  const ys = quad.map((c) => c[1]);
  const minX = Math.min(...xs);
  const maxX = Math.max(...xs);
  const minY = Math.min(...ys);
  const maxY = Math.max(...ys);
  const cx = (minX + maxX) / 2;
  const edges = new Float64Array(16);
  for (let i = 0; i < 4; i++) {
    const j = (i + 1) % 4;
    edges.set([xs[i], ys[i], xs[j] - xs[i], ys[j] - ys[i]], 4 * i);
  }
  return (x, y) => {
    const px = x - Math.round(x - cx);
    if (px < minX || px > maxX || y < minY || y > maxY) return false;
    let sign = 0;
    for (let k = 0; k < 16; k += 4) {
      const cross = edges[k + 2] * (y - edges[k + 1]) - edges[k + 3] * (px - edges[k]);
      if (cross === 0) continue;
      const s = cross > 0 ? 1 : -1;
      if (sign === 0) sign = s;
      else if (s !== sign) return false;
    }
    return true;
  };
}
