// An open run report: its figures, the stop visits, the driven path on a map with the
// route's numbered stops, and full screen. Exports are report-export.js.
import { fetchAllRows, supabase } from '../shared/supabase.js';
import { deriveSessionStatus, plannedCustomerStops, withLiveSessionMetrics } from '../shared/reporting.js';
import { hasMapCoords, labelRouteStops } from '../shared/report-map.js';
import { colorForTruck, splitPathAtJumps, tripPathMapMaxLegM } from '../shared/report-pdf.js';
import { RASTER_TILE_URL_TEMPLATE } from '../shared/settings.js';
import { haversineMeters } from '../shared/reporting.js';
import { state } from './state.js';
import { hooks } from './hooks.js';
import { escapeHtml } from './markup.js';
import { formatDateTime, formatDuration, formatExtrasCell, formatMiles, statusPillHtml } from './report-format.js';
import { PICKUPS, TRACE_CEILING, readTrace, routeStopsFor, truckName, userName } from './report-data.js';
import { downloadReportCsv, downloadReportPdf, reportFigures } from './report-export.js';
import { removeLeafletMap } from './map-remove.js';

const $ = (id) => document.getElementById(id);
const text = (value) => escapeHtml(value === null || value === undefined ? '' : String(value));

let current = null;
let map = null;
let pins = new Map(); // waypoint id -> { marker, stop, visit }
let selectedWaypointId = null;
let openTicket = 0;

export function currentReport() {
  return current;
}

function showList(visible) {
  $('reportsToolbar').hidden = !visible;
  $('reportList').hidden = !visible;
  $('reportDetail').hidden = visible;
}

function removeMap() {
  removeLeafletMap(map);
  map = null;
  pins = new Map();
  selectedWaypointId = null;
}

function setFullScreen(on) {
  const section = $('reportPathSection');
  if (!section) return;
  section.classList.toggle('is-fullscreen', on);
  const button = $('reportFullScreenBtn');
  if (button) button.textContent = on ? 'Exit full screen' : 'Full screen';
  setTimeout(() => map?.invalidateSize(), 80);
}

document.addEventListener('keydown', (event) => {
  if (event.key === 'Escape' && $('reportPathSection')?.classList.contains('is-fullscreen')) setFullScreen(false);
});

export function closeReport() {
  openTicket += 1;
  setFullScreen(false);
  removeMap();
  current = null;
  if ($('reportDetail')) {
    $('reportDetail').replaceChildren();
    showList(true);
  }
}

// Visits of a run in time order, labelled by the route map's numbering.
export function buildStopVisits(pickups, labels) {
  const labelByWaypoint = new Map(labels.map((l) => [l.waypointId, l.label]));
  const waypoints = new Map(state.waypoints.map((wp) => [wp.id, wp]));
  const clients = new Map(state.clients.map((c) => [c.id, c]));
  return pickups.map((p) => {
    const wp = waypoints.get(p.waypoint_id);
    return {
      waypointId: p.waypoint_id ?? null,
      stopLabel: labelByWaypoint.get(p.waypoint_id) ?? '—',
      recordedAt: p.recorded_at,
      customerName: clients.get(p.customer_id)?.name || '—',
      address: wp?.address || '—',
      extraGallons: Number.isFinite(Number(p.extra_gallons)) && p.extra_gallons !== null ? Number(p.extra_gallons) : 0,
      extraCans: Number.isFinite(Number(p.extra_cans)) && p.extra_cans !== null ? Number(p.extra_cans) : 0,
      outcome: p.pickup_outcome || 'collected',
      note: p.note ?? '',
      waypointNotes: String(wp?.notes ?? '').trim(),
      routeNumber: p.route_number ?? null,
    };
  });
}

export async function openReport(session) {
  const ticket = (openTicket += 1);
  removeMap();
  showList(false);
  const detail = $('reportDetail');
  detail.textContent = 'Loading run…';
  try {
    const [pickupRead, trace] = await Promise.all([
      // Past the server's row cap: a long run has more visits than one page holds.
      fetchAllRows(PICKUPS, (q) => q.order('recorded_at', { ascending: true }).order('id', { ascending: true }), supabase,
        'id,customer_id,waypoint_id,extra_gallons,extra_cans,pickup_outcome,note,recorded_at,route_number',
        { filter: (q) => q.eq('session_id', session.id) }),
      readTrace(session),
    ]);
    if (pickupRead.error) throw pickupRead.error;
    if (ticket !== openTicket) return;
    const pickups = pickupRead.data ?? [];
    const run = withLiveSessionMetrics(session, pickups, trace.fixes, { traceCut: trace.cut });
    const routeStops = routeStopsFor(session.route_number).filter(hasMapCoords);
    const labels = labelRouteStops(routeStops);
    const fixes = trace.fixes;
    const lastFixAt = fixes.length ? fixes[fixes.length - 1].recorded_at : null;
    current = {
      session: run,
      truckName: truckName(session.truck_id) ?? (session.truck_id ? `Truck ${String(session.truck_id).slice(0, 6)}` : 'Truck'),
      driverName: userName(session.driver_id) ?? '—',
      visits: buildStopVisits(pickups, labels),
      fixes,
      traceCut: trace.cut,
      routeStops,
      labels,
      lastFixAt,
      planned: plannedCustomerStops(run, routeStopsFor(session.route_number)),
      status: deriveSessionStatus(run, { lastFixAt }),
    };
    drawDetail();
    drawPathMap();
  } catch (error) {
    if (ticket !== openTicket) return;
    detail.textContent = `Failed to load run: ${error?.message ?? error}`;
  }
}

function figure(label, value) {
  return `<div class="report-figure"><div class="report-figure-label">${text(label)}</div><div class="report-figure-value">${text(value)}</div></div>`;
}

function visitRows(visits) {
  return visits.map((v, i) => `<tr tabindex="0" data-visit-index="${i}" data-waypoint-id="${text(v.waypointId ?? '')}">
    <td><span class="stop-badge">${text(v.stopLabel)}</span></td>
    <td>${text(formatDateTime(v.recordedAt))}</td>
    <td>${text(v.customerName)}</td>
    <td>${text(v.address)}</td>
    <td>${v.outcome === 'nothing_out' ? '<span class="outcome-nothing">Nothing out</span>' : 'Collected'}</td>
    <td class="is-right">${text(formatExtrasCell(v))}</td>
    <td class="pre-line">${text(v.waypointNotes)}</td>
    <td class="pre-line">${text(v.note)}</td></tr>`).join('');
}

function drawDetail() {
  const r = current;
  const s = r.session;
  const f = reportFigures(r);
  const canReorder = Number.isFinite(s.route_number) && r.fixes.length >= 2;
  const sim = s.is_simulation ? ' <span class="badge badge-sim">SIM</span>' : '';
  const noVisits = `No per-stop data recorded for this run.${s.end_reason === 'backfilled' ? ' This is a historical run reconstructed from GPS — per-stop logging did not work before this release.' : ''}`;
  $('reportDetail').innerHTML = `
    <div class="report-detail-head">
      <button id="reportBackBtn" type="button" class="secondary-button">← Back to runs</button>
      ${canReorder ? '<button id="reportReorderBtn" type="button" class="secondary-button" title="Open this route in the editor and use this drive to infer stop order">Use this drive to reorder</button>' : ''}
      <button id="reportPdfBtn" type="button" class="secondary-button">Download PDF</button>
      <button id="reportCsvBtn" type="button" class="secondary-button">Download CSV</button>
    </div>
    <h2 class="report-title">${text(r.truckName)} · Route ${text(s.route_number ?? '—')}${sim}</h2>
    <p class="report-subtitle">Driver: ${text(r.driverName)} · ${statusPillHtml(r.status)}</p>
    <section id="reportPathSection" class="report-path">
      <div class="report-path-head"><h3>Route path</h3><span id="reportPathStatus" class="status-line"></span>
        <button id="reportFullScreenBtn" type="button" class="secondary-button">Full screen</button></div>
      <div id="reportMap" class="report-map"></div>
      <div id="reportScrubber" class="report-scrubber"><input id="reportScrubberRange" type="range" min="0" max="1000" value="1000" aria-label="Time along the drive"><button id="reportScrubberPlay" type="button" class="secondary-button">Play</button></div>
    </section>
    <div class="report-figures">
      ${figure('Started', formatDateTime(s.started_at))}
      ${figure('Ended', s.ended_at ? formatDateTime(s.ended_at) : '—')}
      ${figure('Duration', s.ended_at ? formatDuration(s.started_at, s.ended_at) : '—')}
      ${figure('Mileage', `${formatMiles(s.distance_meters, 2)} mi`)}
      ${figure('GPS fixes', f.fixCount)}
      ${figure('Stops serviced', f.stopsText)}
      ${figure('Stops skipped', f.skipped)}
      ${figure('Extra gallons', f.extraGallons)}
      ${figure('Nothing out', f.nothingOut)}
    </div>
    ${r.visits.length ? `<table id="reportStopTable" class="data-table report-stops"><thead><tr><th>Stop</th><th>Time</th><th>Customer</th><th>Address</th><th>Outcome</th><th class="is-right">Extras</th><th>Stop notes</th><th>Driver note</th></tr></thead><tbody>${visitRows(r.visits)}</tbody></table>` : `<p class="empty-line">${text(noVisits)}</p>`}`;
  $('reportBackBtn').addEventListener('click', () => closeReport());
  $('reportFullScreenBtn').addEventListener('click', () => setFullScreen(!$('reportPathSection').classList.contains('is-fullscreen')));
  $('reportCsvBtn').addEventListener('click', () => downloadReportCsv(r));
  $('reportPdfBtn').addEventListener('click', async () => {
    try {
      await downloadReportPdf(r);
    } catch (error) {
      alert(`PDF export failed: ${error?.message ?? error}`);
    }
  });
  $('reportReorderBtn')?.addEventListener('click', async () => {
    try {
      await hooks.openRouteEditorWithDrive(r.session, r.fixes);
    } catch (error) {
      alert(`Could not open route editor: ${error?.message ?? error}`);
    }
  });
  $('reportDetail').querySelectorAll('[data-visit-index]').forEach((tr) => {
    const visit = r.visits[Number(tr.dataset.visitIndex)];
    const go = () => focusStop(visit.waypointId);
    tr.addEventListener('click', go);
    tr.addEventListener('keydown', (event) => {
      if (event.key === 'Enter' || event.key === ' ') {
        event.preventDefault();
        go();
      }
    });
  });
}

function hidePath(message) {
  $('reportPathStatus').textContent = message;
  $('reportMap').hidden = true;
  $('reportScrubber').hidden = true;
}

function pathStatus(r, segments, maxLeg) {
  let jumps = 0;
  const usable = r.fixes.filter((f) => Number.isFinite(f.lat) && Number.isFinite(f.lon));
  for (let i = 1; i < usable.length; i += 1) {
    if (haversineMeters(usable[i - 1].lat, usable[i - 1].lon, usable[i].lat, usable[i].lon) > maxLeg) jumps += 1;
  }
  const drawn = segments.reduce((n, seg) => n + seg.length, 0);
  const parts = [`${drawn} GPS fix(es)`];
  if (jumps) parts.push(`${jumps} teleport jump(s) hidden`);
  if (r.labels.length) parts.push(`${r.labels.length} route stop(s) on map`);
  if (r.traceCut) parts.push(`only the first ${TRACE_CEILING} fixes are drawn`);
  return parts.join(' · ');
}

export function pinIcon(stop, serviced, selected) {
  const dot = document.createElement('div');
  dot.className = `stop-pin${serviced ? ' is-serviced' : ''}${selected ? ' is-selected' : ''}`;
  dot.textContent = stop.label;
  return window.L.divIcon({ className: 'stop-pin-icon', html: dot, iconSize: [28, 28], iconAnchor: [14, 14] });
}

function pinPopup(stop, visit) {
  const box = document.createElement('div');
  const title = document.createElement('strong');
  title.textContent = `Stop ${stop.label}`;
  const name = document.createElement('div');
  name.textContent = stop.name || visit?.customerName || '—';
  box.append(title, name);
  if (visit) {
    const when = document.createElement('div');
    when.textContent = `Serviced: ${formatDateTime(visit.recordedAt)}`;
    box.append(when);
  } else if (!stop.isHome) {
    const not = document.createElement('div');
    not.className = 'muted';
    not.textContent = 'Not serviced this run';
    box.append(not);
  }
  return box;
}

function endPopup(label, fix) {
  const box = document.createElement('div');
  const title = document.createElement('strong');
  title.textContent = current.truckName;
  const when = document.createElement('div');
  when.textContent = `${label}: ${formatDateTime(fix.recorded_at)}`;
  box.append(title, when);
  return box;
}

function drawPathMap() {
  const r = current;
  const maxLeg = tripPathMapMaxLegM(r.session.is_simulation);
  const segments = splitPathAtJumps(r.fixes, maxLeg).filter((seg) => seg.length >= 2);
  if (!r.fixes.length && !r.labels.length) return hidePath('No GPS path recorded for this run.');
  if (!segments.length && !r.labels.length) return hidePath('Not enough GPS points to draw a path.');
  if (!window.L) return hidePath('Map unavailable.');
  $('reportPathStatus').textContent = pathStatus(r, segments, maxLeg);
  const L = window.L;
  map = L.map('reportMap', { zoomControl: true });
  L.tileLayer(RASTER_TILE_URL_TEMPLATE, { maxZoom: 19, attribution: '© OpenStreetMap' }).addTo(map);
  L.control.scale({ imperial: true, metric: false, position: 'bottomright' }).addTo(map);
  const color = colorForTruck(r.session.truck_id);
  const lines = segments.map((seg) => L.polyline(seg.map((f) => [f.lat, f.lon]), { color, weight: 3, opacity: 0.28 }).addTo(map));
  if (segments.length) {
    const first = segments[0][0];
    const lastSeg = segments[segments.length - 1];
    const last = lastSeg[lastSeg.length - 1];
    L.circleMarker([first.lat, first.lon], { radius: 6, color: '#22c55e', fillColor: '#22c55e', fillOpacity: 1 }).bindPopup(endPopup('Start', first)).addTo(map);
    L.circleMarker([last.lat, last.lon], { radius: 6, color: '#ef4444', fillColor: '#ef4444', fillOpacity: 1 }).bindPopup(endPopup('End', last)).addTo(map);
  }
  const visitByWaypoint = new Map();
  for (const v of r.visits) if (v.waypointId && !visitByWaypoint.has(v.waypointId)) visitByWaypoint.set(v.waypointId, v);
  for (const stop of r.labels) {
    const visit = visitByWaypoint.get(stop.waypointId) ?? null;
    const marker = L.marker([stop.lat, stop.lon], { icon: pinIcon(stop, Boolean(visit), false) }).bindPopup(pinPopup(stop, visit)).addTo(map);
    marker.on('click', () => (visit ? focusStop(stop.waypointId) : highlightStop(stop.waypointId)));
    pins.set(stop.waypointId, { marker, stop, visit });
  }
  const points = [...segments.flat().map((f) => [f.lat, f.lon]), ...r.labels.map((s) => [s.lat, s.lon])];
  if (points.length) map.fitBounds(L.latLngBounds(points), { padding: [48, 48] });
  setTimeout(() => map?.invalidateSize(), 80);
  hooks.mountTripScrubber({ map, fixes: r.fixes, lines, range: $('reportScrubberRange'), play: $('reportScrubberPlay') });
}

function highlightStop(waypointId) {
  selectedWaypointId = waypointId;
  for (const [id, pin] of pins) pin.marker.setIcon(pinIcon(pin.stop, Boolean(pin.visit), id === waypointId));
  let row = null;
  for (const tr of document.querySelectorAll('#reportStopTable tbody tr')) {
    const on = tr.dataset.waypointId === String(waypointId ?? '') && !row;
    if (on) row = tr;
    tr.classList.toggle('is-selected', on);
  }
  row?.scrollIntoView({ block: 'nearest', behavior: 'smooth' });
}

function focusStop(waypointId) {
  const pin = pins.get(waypointId);
  highlightStop(waypointId);
  if (!pin || !map) return;
  map.flyTo(pin.marker.getLatLng(), Math.max(14, map.getZoom()), { animate: true });
  pin.marker.openPopup();
}

export function selectedStop() {
  return selectedWaypointId;
}
