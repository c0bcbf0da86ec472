// The Live tab: every truck reporting GPS in the last minutes on a raster map,
// refreshed every 10 seconds while the tab is shown.
import { supabase } from '../shared/supabase.js';
import { haversineMeters } from '../shared/reporting.js';
import { colorForTruck } from '../shared/report-pdf.js';
import { LIVE_MAP_CENTER_LAT, LIVE_MAP_CENTER_LON, LIVE_MAP_ZOOM, RASTER_TILE_URL_TEMPLATE } from '../shared/settings.js';
import { registerHooks } from './hooks.js';
import { formatSpeed } from './report-format.js';
import { setStatus } from './status.js';
import { LATEST, RUNS, truckName, userName } from './report-data.js';

export const LIVE_WINDOW_MIN = 10;
export const LIVE_POLL_MS = 10000;

let map = null;
let timer = null;
let refreshing = false;
let fitPending = true;
const markers = new Map(); // truck id -> { marker, pinned }
const lastSeen = new Map(); // truck id -> { lat, lon, t }

const $ = (id) => document.getElementById(id);

function ensureChrome() {
  const section = $('liveMapSection');
  if ($('liveStatus')) return;
  const head = document.createElement('div');
  head.className = 'live-head';
  head.innerHTML = '<h2>Live</h2><span id="liveStatus" class="status-line"></span>';
  const legend = document.createElement('div');
  legend.id = 'liveLegend';
  legend.className = 'live-legend';
  section.prepend(head);
  section.append(legend);
}

export function initLiveMap() {
  ensureChrome();
  if (map || !window.L) return;
  const L = window.L;
  map = L.map('liveMap', { zoomControl: true }).setView(
    [Number(LIVE_MAP_CENTER_LAT), Number(LIVE_MAP_CENTER_LON)],
    Number(LIVE_MAP_ZOOM) || 7,
  );
  L.tileLayer(RASTER_TILE_URL_TEMPLATE, { maxZoom: 19, attribution: '© OpenStreetMap' }).addTo(map);
  setTimeout(() => map?.invalidateSize(), 80);
}

function initials(name) {
  const letters = String(name ?? '').trim().slice(0, 2).toUpperCase();
  return letters || 'T';
}

function markerIcon(color, name) {
  const dot = document.createElement('div');
  dot.className = 'live-truck-dot';
  dot.style.background = color;
  dot.textContent = initials(name);
  return window.L.divIcon({ className: 'live-truck-icon', html: dot, iconSize: [34, 34], iconAnchor: [17, 17] });
}

function popupNode({ name, color, driver, speed, estimated, route, age }) {
  const box = document.createElement('div');
  box.className = 'live-popup';
  const title = document.createElement('strong');
  title.style.color = color;
  title.textContent = name;
  const who = document.createElement('div');
  who.textContent = driver;
  const pace = document.createElement('div');
  const bold = document.createElement('strong');
  bold.textContent = speed;
  pace.append(bold);
  if (estimated) pace.append(' ~', ' (est.)');
  const where = document.createElement('div');
  where.textContent = `Route ${route} • ${age}m ago`;
  box.append(title, who, pace, where);
  return box;
}

function wirePopup(entry) {
  const { marker } = entry;
  marker.on('mouseover', () => marker.openPopup());
  marker.on('mouseout', () => { if (!entry.pinned) marker.closePopup(); });
  marker.on('click', () => {
    entry.pinned = !entry.pinned;
    if (entry.pinned) marker.openPopup();
    else marker.closePopup();
  });
}

// The speed a row reports, else one estimated from the previous refresh's fix.
function speedFor(row, t) {
  const reported = Number(row.speed_mps);
  if (row.speed_mps !== null && row.speed_mps !== undefined && Number.isFinite(reported) && reported >= 0) {
    return { mps: reported, estimated: false };
  }
  const prev = lastSeen.get(row.truck_id);
  if (prev) {
    const dt = (t - prev.t) / 1000;
    const d = haversineMeters(prev.lat, prev.lon, row.lat, row.lon);
    if (dt > 0.5 && dt < 120 && d < 5000) return { mps: d / dt, estimated: true };
  }
  return { mps: null, estimated: false };
}

async function endedTrucks(truckIds) {
  if (!truckIds.length) return new Set();
  try {
    // Each truck's newest run on its own: read together, a few trucks' history passes
    // the server's row cap and the newest runs of the others are cut off.
    const replies = await Promise.all([...new Set(truckIds)].map((id) => supabase.from(RUNS).select('truck_id,ended_at,started_at')
      .eq('truck_id', id).order('started_at', { ascending: false }).limit(1)));
    const ended = new Set();
    for (const { data, error } of replies) {
      if (error) throw error;
      const run = data?.[0];
      if (run?.ended_at) ended.add(run.truck_id);
    }
    return ended;
  } catch (error) {
    console.warn('Live map run lookup failed:', error);
    return new Set();
  }
}

function legendEntry(color, name, speed, age) {
  const item = document.createElement('div');
  item.className = 'live-legend-item';
  const swatch = document.createElement('span');
  swatch.className = 'live-swatch';
  swatch.style.background = color;
  const label = document.createElement('span');
  label.textContent = `${name} · ${speed} · ${age}m`;
  item.append(swatch, label);
  return item;
}

export async function refreshLiveMap() {
  if (refreshing || !map) return;
  refreshing = true;
  const status = $('liveStatus');
  setStatus(status, 'Updating…');
  try {
    const now = Date.now();
    const { data, error } = await supabase.from(LATEST)
      .select('truck_id,driver_id,route_number,lat,lon,recorded_at,speed_mps,heading_deg')
      .gte('recorded_at', new Date(now - LIVE_WINDOW_MIN * 60000).toISOString());
    if (error) throw error;
    const rows = (data ?? []).filter((r) => r.truck_id);
    const ended = await endedTrucks([...new Set(rows.map((r) => r.truck_id))]);
    const L = window.L;
    const drawn = new Set();
    const legend = [];
    for (const row of rows) {
      if (ended.has(row.truck_id) || !Number.isFinite(row.lat) || !Number.isFinite(row.lon)) continue;
      const t = Date.parse(row.recorded_at);
      const color = colorForTruck(row.truck_id);
      const age = Math.max(0, Math.round((now - t) / 60000));
      const speed = speedFor(row, t);
      lastSeen.set(row.truck_id, { lat: row.lat, lon: row.lon, t });
      const name = truckName(row.truck_id);
      const speedText = formatSpeed(speed.mps);
      const popup = popupNode({
        name: name ?? 'Truck', color, driver: userName(row.driver_id) ?? '—', speed: speedText,
        estimated: speed.estimated, route: row.route_number ?? '—', age,
      });
      let entry = markers.get(row.truck_id);
      if (entry) {
        entry.marker.setLatLng([row.lat, row.lon]);
        entry.marker.setIcon(markerIcon(color, name));
        entry.marker.setPopupContent(popup);
      } else {
        const marker = L.marker([row.lat, row.lon], { icon: markerIcon(color, name) })
          .bindPopup(popup, { closeButton: false, autoClose: false, closeOnClick: false, offset: [0, -14] })
          .addTo(map);
        entry = { marker, pinned: false };
        wirePopup(entry);
        markers.set(row.truck_id, entry);
      }
      drawn.add(row.truck_id);
      legend.push(legendEntry(color, name ?? 'Truck', `${speedText}${speed.estimated ? '~' : ''}`, age));
    }
    for (const [id, entry] of markers) {
      if (drawn.has(id)) continue;
      entry.marker.remove();
      markers.delete(id);
      lastSeen.delete(id);
    }
    if (fitPending && drawn.size) {
      fitPending = false;
      const bounds = L.latLngBounds([...drawn].map((id) => markers.get(id).marker.getLatLng()));
      map.fitBounds(bounds, { padding: [40, 40], maxZoom: 14 });
    }
    setStatus(status, drawn.size ? `${drawn.size} truck(s) active` : 'No trucks active');
    const box = $('liveLegend');
    if (legend.length) box.replaceChildren(...legend);
    else box.textContent = `No trucks are currently active (no GPS in the last ${LIVE_WINDOW_MIN} min).`;
  } catch (error) {
    console.error('Live map refresh failed:', error);
    setStatus(status, 'Update failed', 'error');
  } finally {
    refreshing = false;
  }
}

export function startLivePolling() {
  if (timer || !map) return;
  void refreshLiveMap();
  timer = setInterval(() => void refreshLiveMap(), LIVE_POLL_MS);
}

export function stopLivePolling() {
  if (timer) clearInterval(timer);
  timer = null;
}

registerHooks({ initLiveMap, startLivePolling, stopLivePolling });
