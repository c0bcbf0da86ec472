// A recorded drive on the console's raster maps: the replay control (slider, Play, the
// driven part solid with the truck's marker) that mounts on any drive map under a key,
// and the capture review's own drive path map.
import { RASTER_TILE_URL_TEMPLATE } from '../shared/settings.js';
import { JUMP_LIMIT_M, haversineMeters } from '../shared/reporting.js';
import { colorForTruck, splitPathAtJumps, tripPathMapMaxLegM } from '../shared/report-pdf.js';
import { labelRouteStops } from '../shared/report-map.js';
import { normalizeScrubFixes, playheadFromRange, rangeFromPlayhead, scrubIndexAt, scrubTimeWindow } from '../shared/path-scrubber.js';
import { state } from './state.js';
import { formatDateTime } from './report-format.js';
import { readTrace, routeStopsFor } from './report-data.js';
import { pinIcon } from './report-detail.js';
import { removeLeafletMap } from './map-remove.js';

export const PATH_SCRUB_RANGE_MAX = 1000;
const TICK_MS = 100;
const $ = (id) => document.getElementById(id);

const mounted = new Map(); // key -> destroy

function popupOf(...lines) {
  const box = document.createElement('div');
  for (const [i, line] of lines.entries()) {
    const el = document.createElement(i === 0 && lines.length > 1 ? 'strong' : 'div');
    el.textContent = line;
    box.append(el);
  }
  return box;
}

const removeFrom = (layers, layer) => {
  const i = layers.indexOf(layer);
  if (i >= 0) layers.splice(i, 1);
};

export function _destroyPathScrubber(key) {
  const destroy = mounted.get(key);
  mounted.delete(key);
  destroy?.();
}

// Mounts the replay on a drawn map. `layers` is the map's list of drawn layers, which
// the control adds its own to; `maxLegM` is the map's jump limit, so the solid part is
// cut where the trail is. Answers the control ({ destroy, renderAt }) or null.
export function _mountPathScrubber({ key, map, layers = [], fixes, color, wrapEl, rangeEl, timeEl, playBtn, maxLegM = JUMP_LIMIT_M }) {
  _destroyPathScrubber(key);
  const list = normalizeScrubFixes(fixes);
  const span = scrubTimeWindow(list);
  const L = window.L;
  if (!map || !L || !span || list.length < 2 || !wrapEl || !rangeEl) {
    if (wrapEl) wrapEl.hidden = true;
    return null;
  }
  wrapEl.hidden = false;
  rangeEl.min = '0';
  rangeEl.max = String(PATH_SCRUB_RANGE_MAX);
  rangeEl.value = String(PATH_SCRUB_RANGE_MAX);
  let playhead = span.endMs;
  let timer = null;
  let alive = true;

  // The driven part is drawn in the pieces the trail is split into (a teleport or a
  // 0,0 fix is never drawn as driven). The pieces and their points are made once; a
  // step only shortens or lengthens each piece's line, so a replay tick on a long drive
  // stays cheap.
  const index = new Map(list.map((fix, i) => [fix, i]));
  const pieces = splitPathAtJumps(list, maxLegM).map((piece) => ({
    start: index.get(piece[0]),
    points: piece.map((f) => L.latLng(f.lat, f.lon)),
    line: null,
    shown: 0,
  }));
  const marker = L.circleMarker([list[list.length - 1].lat, list[list.length - 1].lon], {
    radius: 8, color: '#0f172a', weight: 2, fillColor: '#fbbf24', fillOpacity: 1,
  }).bindPopup('');

  const drop = (layer) => {
    layer.remove();
    removeFrom(layers, layer);
  };
  const clearOwn = () => {
    for (const piece of pieces) {
      if (piece.line) drop(piece.line);
      piece.line = null;
      piece.shown = 0;
    }
    drop(marker);
  };

  function renderAt(t) {
    if (!alive) return;
    playhead = t;
    const at = scrubIndexAt(list, t);
    for (const piece of pieces) {
      const shown = Math.min(piece.points.length, Math.max(0, at - piece.start + 1));
      if (shown < 2) {
        if (piece.line) drop(piece.line);
        piece.line = null;
      } else if (!piece.line) {
        piece.line = L.polyline(piece.points.slice(0, shown), { color, weight: 5, opacity: 0.95, interactive: false }).addTo(map);
        layers.push(piece.line);
      } else if (shown !== piece.shown) {
        piece.line.setLatLngs(piece.points.slice(0, shown));
      }
      piece.shown = shown;
    }
    const fix = list[Math.max(0, at)];
    marker.setLatLng([fix.lat, fix.lon]).setPopupContent(popupOf(`Playhead: ${formatDateTime(t)}`));
    if (!map.hasLayer(marker)) {
      marker.addTo(map);
      layers.push(marker);
    }
    // The marker stays above the lines it sits on.
    marker.bringToFront();
    if (timeEl) timeEl.textContent = `${formatDateTime(t)} · ${at + 1}/${list.length} fixes`;
    rangeEl.value = String(rangeFromPlayhead(t, PATH_SCRUB_RANGE_MAX, span));
  }

  function stop() {
    clearInterval(timer);
    timer = null;
    if (playBtn) playBtn.textContent = 'Play';
  }

  function play() {
    if (playhead >= span.endMs) playhead = span.startMs;
    if (playBtn) playBtn.textContent = 'Pause';
    const length = Math.max(span.durationMs, 1);
    const wall = Math.min(45000, Math.max(12000, length / 60));
    const step = length / (wall / TICK_MS);
    clearInterval(timer);
    timer = setInterval(() => {
      const next = playhead + step;
      if (next >= span.endMs) {
        renderAt(span.endMs);
        stop();
      } else renderAt(next);
    }, TICK_MS);
  }

  const onInput = () => {
    stop();
    renderAt(playheadFromRange(rangeEl.value, PATH_SCRUB_RANGE_MAX, span));
  };
  const onPlay = () => (timer ? stop() : play());
  rangeEl.addEventListener('input', onInput);
  playBtn?.addEventListener('click', onPlay);

  function destroy() {
    if (!alive) return;
    alive = false;
    stop();
    rangeEl.removeEventListener('input', onInput);
    playBtn?.removeEventListener('click', onPlay);
    clearOwn();
    map.off('unload', onUnload);
    wrapEl.hidden = true;
    if (mounted.get(key) === destroy) mounted.delete(key);
  }
  // A map removed by its owner takes its replay with it: no later tick draws on it.
  const onUnload = () => destroy();
  map.on('unload', onUnload);
  mounted.set(key, destroy);
  renderAt(span.endMs);
  return { destroy, renderAt, get playing() { return timer !== null; } };
}

// --- the capture review's map ---

let reviewMap = null;
let reviewLayers = [];
let pathTicket = 0;

export function _destroyCaptureRoutePathMap() {
  _destroyPathScrubber('capture');
  for (const layer of reviewLayers) layer.remove();
  reviewLayers = [];
  removeLeafletMap(reviewMap);
  reviewMap = null;
}

function hideMap(text) {
  $('captureRoutePathStatus').textContent = text;
  $('captureRoutePathMap').hidden = true;
  $('capturePathScrubber').hidden = true;
}

function jumpCount(fixes, maxLeg) {
  let jumps = 0;
  let prev = null;
  for (const f of fixes) {
    if (!Number.isFinite(f?.lat) || !Number.isFinite(f?.lon)) continue;
    if (prev && haversineMeters(prev.lat, prev.lon, f.lat, f.lon) > maxLeg) jumps += 1;
    prev = f;
  }
  return jumps;
}

export function _renderCaptureRoutePathMap(routeNumber, sessionRow, fixes) {
  _destroyCaptureRoutePathMap();
  const list = fixes ?? [];
  const labels = labelRouteStops(routeStopsFor(routeNumber));
  if (!list.length && !labels.length) return hideMap('No GPS path recorded yet.');
  const maxLeg = tripPathMapMaxLegM(Boolean(sessionRow?.is_simulation));
  const pieces = splitPathAtJumps(list, maxLeg).filter((piece) => piece.length >= 2);
  if (!pieces.length && !labels.length) return hideMap('Not enough GPS points to draw a path yet.');
  const L = window.L;
  if (!L) return hideMap('Map unavailable.');
  const el = $('captureRoutePathMap');
  el.hidden = false;
  const parts = [];
  if (pieces.length) {
    parts.push(`${pieces.reduce((n, piece) => n + piece.length, 0)} GPS fix(es)`);
    const jumps = jumpCount(list, maxLeg);
    if (jumps) parts.push(`${jumps} teleport jump(s) hidden`);
  }
  if (labels.length) parts.push(`${labels.length} route stop(s) on map`);
  $('captureRoutePathStatus').textContent = parts.join(' · ');

  const color = colorForTruck(sessionRow?.truck_id);
  const first = pieces[0]?.[0] ?? labels[0];
  const map = L.map(el, { zoomControl: true }).setView([first.lat, first.lon], 13);
  reviewMap = map;
  const add = (layer) => {
    reviewLayers.push(layer.addTo(map));
    return layer;
  };
  add(L.tileLayer(RASTER_TILE_URL_TEMPLATE, { maxZoom: 19, attribution: '© OpenStreetMap' }));
  L.control.scale({ imperial: true, metric: false, position: 'bottomright' }).addTo(map);
  for (const piece of pieces) add(L.polyline(piece.map((f) => [f.lat, f.lon]), { color, weight: 3, opacity: 0.28 }));
  if (pieces.length) {
    const start = pieces[0][0];
    const lastPiece = pieces[pieces.length - 1];
    const end = lastPiece[lastPiece.length - 1];
    const dot = (fill) => ({ radius: 6, color: fill, fillColor: fill, fillOpacity: 1 });
    add(L.circleMarker([start.lat, start.lon], dot('#22c55e')).bindPopup(popupOf(`Start: ${formatDateTime(start.recorded_at)}`)));
    add(L.circleMarker([end.lat, end.lon], dot('#ef4444')).bindPopup(popupOf(`End: ${formatDateTime(end.recorded_at)}`)));
  }
  for (const stop of labels) {
    add(L.marker([stop.lat, stop.lon], { icon: pinIcon(stop, false, false) }).bindPopup(popupOf(`Stop ${stop.label}`, stop.name || '—')));
  }
  const points = [...pieces.flat().map((f) => [f.lat, f.lon]), ...labels.map((s) => [s.lat, s.lon])];
  if (points.length) map.fitBounds(L.latLngBounds(points), { padding: [40, 40] });
  setTimeout(() => {
    if (reviewMap === map) map.invalidateSize();
  }, 80);
  _mountPathScrubber({
    key: 'capture',
    map,
    layers: reviewLayers,
    fixes: list,
    color,
    maxLegM: maxLeg,
    wrapEl: $('capturePathScrubber'),
    rangeEl: $('capturePathScrubRange'),
    timeEl: $('capturePathScrubTime'),
    playBtn: $('capturePathScrubPlay'),
  });
  return map;
}

// Reads the selected drive's fixes and draws them. A read that a later load, a hidden
// path or another route has overtaken draws nothing.
export async function _loadAndRenderCaptureRoutePath() {
  const ticket = (pathTicket += 1);
  const drive = state.routeCapture;
  const row = drive?.sessionRow;
  if (!drive || !row) return;
  const current = () => ticket === pathTicket && state.routeCapture?.mapVisible && state.selectedRouteNumber === drive.routeNumber;
  $('captureRoutePathStatus').textContent = 'Loading drive path…';
  try {
    const { fixes } = await readTrace(row);
    if (!current()) return;
    _renderCaptureRoutePathMap(drive.routeNumber, row, fixes);
  } catch (error) {
    if (!current()) return;
    _destroyCaptureRoutePathMap();
    hideMap(`Could not load capture path: ${error?.message ?? error}`);
  }
}

export function _setCaptureRoutePathVisible(visible) {
  state.routeCapture ??= { routeNumber: state.selectedRouteNumber, mapVisible: false };
  state.routeCapture.mapVisible = Boolean(visible);
  const button = $('captureViewPathBtn');
  if (!visible) {
    pathTicket += 1;
    _destroyCaptureRoutePathMap();
    $('captureRoutePathSection').hidden = true;
    if (button) button.textContent = 'View drive path';
    return Promise.resolve();
  }
  $('captureRoutePathSection').hidden = false;
  if (button) button.textContent = 'Hide drive path';
  return _loadAndRenderCaptureRoutePath();
}

// The run report's replay: its map, trail lines and slider, under the key "report".
export function mountReportScrubber({ map, fixes, lines, range, play }, session) {
  return _mountPathScrubber({
    key: 'report',
    map,
    layers: lines,
    fixes,
    color: colorForTruck(session?.truck_id),
    maxLegM: tripPathMapMaxLegM(Boolean(session?.is_simulation)),
    wrapEl: $('reportScrubber'),
    rangeEl: range,
    playBtn: play,
  });
}
