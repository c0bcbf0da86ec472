// Run recording rules shared by the driver app and the admin console: how often a fix is
// recorded, the location row, which tables take an upsert on the client id, and how the
// outbox is grouped and thinned before a drain. Pure: no page state, no network.
import { haversineMeters } from './reporting.js';

export const NORMAL_LOC_UPLOAD_INTERVAL_MS = 15000;
export const NORMAL_LOC_UPLOAD_DISTANCE_M = 25;
export const CAPTURE_LOC_UPLOAD_INTERVAL_MS = 5000;
export const CAPTURE_LOC_UPLOAD_DISTANCE_M = 10;

export function locationSamplingThresholds({ capture = false } = {}) {
  return capture
    ? { intervalMs: CAPTURE_LOC_UPLOAD_INTERVAL_MS, distanceM: CAPTURE_LOC_UPLOAD_DISTANCE_M }
    : { intervalMs: NORMAL_LOC_UPLOAD_INTERVAL_MS, distanceM: NORMAL_LOC_UPLOAD_DISTANCE_M };
}

// Either the time or the distance alone records a fix, so a slow crawl past a stop is
// never lost; the first fix of a run (no anchor) always records.
export function shouldRecordFix({
  lastUploadAt = 0,
  lastLat = null,
  lastLon = null,
  lat,
  lon,
  now,
  intervalMs,
  distanceM,
  force = false,
}) {
  if (!Number.isFinite(lat) || !Number.isFinite(lon)) return false;
  if (force) return true;
  const elapsed = now - lastUploadAt;
  const moved =
    Number.isFinite(lastLat) && Number.isFinite(lastLon) ? haversineMeters(lastLat, lastLon, lat, lon) : Infinity;
  return !(elapsed < intervalMs && moved < distanceM);
}

// A step longer than this between two recorded fixes is a jump after a gap, not driving.
export const MAX_DISTANCE_STEP_M = 5000;

export function distanceStep(lastLat, lastLon, lat, lon) {
  if (!Number.isFinite(lastLat) || !Number.isFinite(lastLon)) return 0;
  const d = haversineMeters(lastLat, lastLon, lat, lon);
  return Number.isFinite(d) && d < MAX_DISTANCE_STEP_M ? d : 0;
}

const orNull = (value) => (value === undefined ? null : value);

export function buildLocationRow({ id, coords, identity = {}, sessionId = null, recordedAt = null }) {
  const stamp = recordedAt ?? new Date(Number.isFinite(coords?.timestamp) ? coords.timestamp : Date.now()).toISOString();
  return {
    id,
    driver_id: orNull(identity.driver_id),
    truck_id: orNull(identity.truck_id),
    route_number: orNull(identity.route_number),
    lat: coords.lat,
    lon: coords.lon,
    accuracy_m: orNull(coords.accuracy),
    speed_mps: orNull(coords.speed),
    heading_deg: orNull(coords.heading),
    recorded_at: stamp,
    session_id: sessionId ?? null,
  };
}

// Tables whose rows carry a client-made id and are written by an upsert on it, so a row
// sent twice (a failed deletion, a reload between send and deletion, a timed-out send that
// did land, two pages draining) is stored once. Pickups carry a client id too.
export const UPSERT_ON_ID_TABLES = new Set(['map_route_sessions', 'map_truck_locations', 'map_waypoint_pickup_events']);

export function shouldUpsertTable(table) {
  return UPSERT_ON_ID_TABLES.has(table);
}

export function groupOutboxByTable(items) {
  const groups = new Map();
  for (const item of items ?? []) {
    if (!groups.has(item.table)) groups.set(item.table, []);
    groups.get(item.table).push(item);
  }
  return groups;
}

// A table's items in queue order, reduced to the newest row per id (a session's start,
// resume and final rows share one id, and one upsert batch holding the same id twice is
// refused by the backend every time). Each kept entry lists the seqs it stands for, all
// of which are deleted once the kept row is accepted.
export function newestRowPerId(items) {
  const byId = new Map();
  const kept = [];
  for (const item of items) {
    const id = item.row?.id;
    if (id === undefined || id === null) {
      kept.push({ item, seqs: [item.seq] });
      continue;
    }
    const earlier = byId.get(id);
    const entry = { item, seqs: earlier ? [...earlier.seqs, item.seq] : [item.seq] };
    if (earlier) kept[kept.indexOf(earlier)] = null;
    byId.set(id, entry);
    kept.push(entry);
  }
  return kept.filter(Boolean);
}

// UUID of version 4 shape; the browser's own where it has one.
export function genId(cryptoImpl = globalThis.crypto) {
  if (typeof cryptoImpl?.randomUUID === 'function') return cryptoImpl.randomUUID();
  const bytes = new Uint8Array(16);
  if (typeof cryptoImpl?.getRandomValues === 'function') cryptoImpl.getRandomValues(bytes);
  else for (let i = 0; i < 16; i += 1) bytes[i] = Math.floor(Math.random() * 256);
  return uuidFromBytes(bytes);
}

function uuidFromBytes(bytes) {
  const b = Uint8Array.from(bytes.slice(0, 16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const hex = [...b].map((x) => x.toString(16).padStart(2, '0')).join('');
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

// A stable id for a row that came without one: the same text always gives the same id,
// so a replay upserts onto the row stored before.
export async function derivedId(text, subtle = globalThis.crypto?.subtle) {
  const digest = await subtle.digest('SHA-256', new TextEncoder().encode(text));
  return uuidFromBytes(new Uint8Array(digest));
}
