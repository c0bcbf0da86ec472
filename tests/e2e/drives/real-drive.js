// Drives along real roads for the stop-order tests: legs made by our routing engine
// (`compute_local_route` on a graph built from an OSM extract), joined, driven at a
// steady speed with one fix a second, and stops placed beside stretches of road the
// drive passes only once, so the order in which the drive reaches them is known.
// Everything is seeded: the same seed gives the same drive and stops.
import { readFile, readdir } from 'node:fs/promises';
import path from 'node:path';
import { haversineMeters } from '../../../desktop-dist/shared/reporting.js';
import { createGgaValues, processNmeaLine } from '../../../desktop-dist/shared/nmea.js';
import { REPO_ROOT } from '../browser/harness.js';
import { KREMS_EXTRACT, MONACO_EXTRACT, buildKremsGraph, buildMonacoGraph } from '../../../tools/outside-services/routing-service.js';

export const DRIVE_SPEED_MPS = 8;
const M_PER_DEG = 111195;

export function seededRandom(seed) {
  let s = seed >>> 0 || 1;
  return () => {
    s = (Math.imul(s, 1103515245) + 12345) >>> 0;
    return s / 4294967296;
  };
}

// A point `north` and `east` metres from `p`.
export function offsetPoint(p, north, east) {
  return { lat: p.lat + north / M_PER_DEG, lon: p.lon + east / (M_PER_DEG * Math.cos((p.lat * Math.PI) / 180)) };
}

const dist = (a, b) => haversineMeters(a.lat, a.lon, b.lat, b.lon);

const AREAS = {
  monaco: { extract: MONACO_EXTRACT, build: buildMonacoGraph, box: { south: 43.725, west: 7.405, north: 43.75, east: 7.44 } },
  krems: { extract: KREMS_EXTRACT, build: buildKremsGraph, box: { south: 48.39, west: 15.6, north: 48.412, east: 15.67 } },
};

// Nodes of ordinary streets inside the area's inner box: where a drive may go through.
async function streetNodes(extract, box) {
  const reply = JSON.parse(await readFile(extract, 'utf8'));
  const nodes = new Map();
  for (const e of reply.elements) if (e.type === 'node') nodes.set(e.id, e);
  const out = new Set();
  for (const e of reply.elements) {
    if (e.type !== 'way' || !/^(residential|tertiary|secondary|primary|unclassified)$/.test(e.tags?.highway ?? '')) continue;
    for (const id of e.nodes) {
      const n = nodes.get(id);
      if (n && n.lat > box.south && n.lat < box.north && n.lon > box.west && n.lon < box.east) out.add(n);
    }
  }
  return [...out].map((n) => ({ lat: n.lat, lon: n.lon }));
}

// The area's graph and its street nodes: { name, graph, nodes, close() }.
export async function openArea(name, { routeNumber = 1 } = {}) {
  const area = AREAS[name];
  const [graph, nodes] = await Promise.all([area.build({ routeNumber }), streetNodes(area.extract, area.box)]);
  return { name, graph, nodes, close: () => graph.close() };
}

async function leg(graph, from, to) {
  const reply = await graph.computeLocalRoute({
    routeNumber: graph.routeNumber, fromLat: from.lat, fromLon: from.lon, toLat: to.lat, toLon: to.lon, fromBearingDeg: null,
  });
  return reply.route.geometry.coordinates.map(([lon, lat]) => ({ lat, lon }));
}

// The road path through `vias` in order, leg by leg; a via the engine cannot reach is
// passed over (a first via it cannot leave, too). Consecutive equal points are dropped.
export async function roadPath(graph, vias) {
  const path = [];
  let from = vias[0];
  for (const to of vias.slice(1)) {
    let points;
    try {
      points = await leg(graph, from, to);
    } catch {
      if (path.length === 0) from = to;
      continue;
    }
    for (const p of points) {
      const last = path[path.length - 1];
      if (!last || last.lat !== p.lat || last.lon !== p.lon) path.push(p);
    }
    from = to;
  }
  return path;
}

// Fixes every `stepS` seconds along `path` at `speedMps`, from `startMs`.
export function resample(path, { speedMps = DRIVE_SPEED_MPS, stepS = 1, startMs = Date.parse('2026-06-10T07:00:00Z') } = {}) {
  const step = speedMps * stepS;
  const fixes = [];
  const push = (p) => fixes.push({ lat: p.lat, lon: p.lon, recorded_at: new Date(startMs + fixes.length * stepS * 1000).toISOString(), speed_mps: speedMps });
  if (path.length === 0) return fixes;
  push(path[0]);
  let carry = 0;
  for (let i = 1; i < path.length; i += 1) {
    const a = path[i - 1];
    const b = path[i];
    const len = dist(a, b);
    let at = step - carry;
    while (at <= len) {
      const f = at / len;
      push({ lat: a.lat + (b.lat - a.lat) * f, lon: a.lon + (b.lon - a.lon) * f });
      at += step;
    }
    carry = len - (at - step);
  }
  return fixes;
}

// A drive through `viaCount` street nodes picked by the seed: { path, fixes }.
export async function generateDrive(area, { seed = 1, viaCount = 8, minLegM = 400, ...timing } = {}) {
  const random = seededRandom(seed);
  const vias = [];
  while (vias.length < viaCount) {
    const n = area.nodes[Math.floor(random() * area.nodes.length)];
    if (vias.length === 0 || dist(vias[vias.length - 1], n) >= minLegM) vias.push(n);
  }
  const path = await roadPath(area.graph, vias);
  return { path, fixes: resample(path, timing) };
}

// Whether the drive passes `p` once: the fixes within `radiusM` are one unbroken stretch
// that comes closer and then goes away (no turn back in a dead end, no loop round the
// block) and leaves the circle far from where it entered.
function singlePass(fixes, p, radiusM) {
  let first = -1;
  let last = -1;
  for (let i = 0; i < fixes.length; i += 1) {
    if (dist(fixes[i], p) > radiusM) continue;
    if (first < 0) first = i;
    else if (i !== last + 1) return false;
    last = i;
  }
  if (first < 0 || dist(fixes[first], fixes[last]) < 1.5 * radiusM) return false;
  let nearing = true;
  for (let i = first + 1; i <= last; i += 1) {
    const step = dist(fixes[i], p) - dist(fixes[i - 1], p);
    if (nearing && step > 0.5) nearing = false;
    else if (!nearing && step < -0.5) return false;
  }
  return true;
}

// Stops `sideM` metres to the side of fixes the drive passes once, with no other stop
// and no other part of the drive within `clearM`. Answers the stops in the order the
// drive reaches them, each with the index of the fix it stands beside.
export function placeStops(fixes, { count, seed = 1, sideM = [10, 20], clearM = 110, margin = 20, prefix = 's' } = {}) {
  const random = seededRandom(seed * 7919);
  const stops = [];
  if (fixes.length < 2 * margin + 2) return stops;
  for (let tries = 0; stops.length < count && tries < count * 60; tries += 1) {
    const i = margin + Math.floor(random() * (fixes.length - 2 * margin));
    const a = fixes[i - 1];
    const b = fixes[i + 1];
    const north = (b.lat - a.lat) * M_PER_DEG;
    const east = (b.lon - a.lon) * M_PER_DEG * Math.cos((a.lat * Math.PI) / 180);
    const len = Math.hypot(north, east);
    if (len < 1) continue;
    const side = (sideM[0] + random() * (sideM[1] - sideM[0])) * (random() < 0.5 ? 1 : -1);
    // Perpendicular to the direction of travel.
    const stop = offsetPoint(fixes[i], (-east / len) * side, (north / len) * side);
    if (stops.some((s) => dist(s, stop) <= clearM)) continue;
    if (!singlePass(fixes, stop, clearM) || !singlePass(fixes, fixes[i], clearM)) continue;
    stops.push({ ...stop, fixIndex: i, sideM: Math.abs(side) });
  }
  stops.sort((x, y) => x.fixIndex - y.fixIndex);
  return stops.map((s, k) => ({ id: `${prefix}${k + 1}`, ...s }));
}

// The nearest distance from `p` to any fix.
export function nearestFixM(fixes, p) {
  let best = Infinity;
  for (const f of fixes) best = Math.min(best, dist(f, p));
  return best;
}

// --- Changes to a drive ---------------------------------------------------------

const NMEA_DIR = process.env.QV_NMEA_DIR ?? path.join(REPO_ROOT, 'data/nmea');

// Real receiver noise: every fix of the recorded NMEA logs as its offset in metres from
// its own capture's mean position, capture after capture, in recorded order.
export async function nmeaOffsets() {
  const out = [];
  for (const name of (await readdir(NMEA_DIR)).filter((n) => n.endsWith('.log')).sort()) {
    const kept = createGgaValues();
    const fixes = [];
    for (const line of (await readFile(path.join(NMEA_DIR, name), 'latin1')).split('\n')) {
      const fix = processNmeaLine(line, kept);
      if (fix) fixes.push(fix);
    }
    if (fixes.length === 0) continue;
    const mean = { lat: fixes.reduce((s, f) => s + f.lat, 0) / fixes.length, lon: fixes.reduce((s, f) => s + f.lon, 0) / fixes.length };
    const perLon = M_PER_DEG * Math.cos((mean.lat * Math.PI) / 180);
    for (const f of fixes) out.push({ north: (f.lat - mean.lat) * M_PER_DEG, east: (f.lon - mean.lon) * perLon });
  }
  return out;
}

export function withNoise(fixes, offsets) {
  return fixes.map((f, i) => {
    const o = offsets[i % offsets.length];
    return { ...f, ...offsetPoint(f, o.north, o.east) };
  });
}

const timeOf = (fix) => Date.parse(fix.recorded_at);
const at = (fix, ms) => ({ ...fix, recorded_at: new Date(ms).toISOString() });

// The truck stands `seconds` at fix `index` (one fix a second, speed 0); the rest of the
// drive happens that much later.
export function parkAt(fixes, index, seconds) {
  const t = timeOf(fixes[index]);
  const parked = Array.from({ length: seconds }, (_, k) => ({ ...at(fixes[index], t + (k + 1) * 1000), speed_mps: 0 }));
  const later = fixes.slice(index + 1).map((f) => at(f, timeOf(f) + seconds * 1000));
  return [...fixes.slice(0, index + 1), ...parked, ...later];
}

// `fixes` followed by a drive from their end to `to` along the roads, then `parkS`
// seconds standing there.
export async function driveOnTo(graph, fixes, to, { parkS = 0 } = {}) {
  const last = fixes[fixes.length - 1];
  const more = resample(await roadPath(graph, [last, to]), { startMs: timeOf(last) + 1000 }).slice(1);
  let out = [...fixes, ...more];
  if (parkS > 0) out = parkAt(out, out.length - 1, parkS);
  return out;
}

export function shuffled(list, seed) {
  const random = seededRandom(seed);
  const out = [...list];
  for (let i = out.length - 1; i > 0; i -= 1) {
    const j = Math.floor(random() * (i + 1));
    [out[i], out[j]] = [out[j], out[i]];
  }
  return out;
}
