// Pure rules of the stop records: published rows to records, the display list that
// navigation indexes, stop labels and marker backgrounds.
import { normalizeAlert } from '../../../shared/waypoint-alerts.js';
import { filterStopsForRunDate, routeHasWeekdays, weekdayCodeForDate } from '../../../shared/scheduling.js';
import { safeServiceColor, SERVICE_NONE_COLOR } from './markup.js';

export const HOME_COLOR = '#1d4ed8';
export const ROUTE_COLOR = '#3b82f6';
export { SERVICE_NONE_COLOR };

// A number when the value converts to a finite one (null and "" give 0), else null.
function countValue(row, column) {
  if (!Object.prototype.hasOwnProperty.call(row, column)) return null;
  const n = Number(row[column]);
  return Number.isFinite(n) ? n : null;
}

const text = (value) => (value === null || value === undefined ? '' : String(value));

// 135° gradient of equal hard-edged bands, one per service colour.
export function buildServiceMarkerBackground(colors) {
  const list = Array.isArray(colors) ? colors.map(safeServiceColor) : [];
  if (list.length === 0) return SERVICE_NONE_COLOR;
  if (list.length === 1) return list[0];
  const n = list.length;
  const stops = list
    .map((color, i) => `${color} ${Math.round((i / n) * 100)}% ${Math.round(((i + 1) / n) * 100)}%`)
    .join(', ');
  return `linear-gradient(135deg, ${stops})`;
}

// One stop record from a published row; `first` marks the first row kept for the day.
export function stopRecordFromRow(row, first = false) {
  const isHome = Boolean(row.is_home) || first;
  const frequency = typeof row.frequency === 'string' && row.frequency.trim() ? row.frequency.trim() : null;
  const photoOk = (row.photo_status === 'found' || row.photo_status === 'manual') && text(row.photo_url) !== '';
  const serviceColors = Array.isArray(row.service_colors) ? row.service_colors : [];
  return {
    id: row.id,
    waypointId: row.waypoint_id ?? null,
    customerId: row.customer_id ?? null,
    name: text(row.address),
    address: text(row.address),
    lat: row.lat,
    lon: row.lon,
    nickname: text(row.nickname),
    notes: text(row.notes).trim(),
    alert: normalizeAlert(row.alert),
    isHome,
    serviceColors,
    serviceNames: Array.isArray(row.service_names) ? row.service_names : [],
    customerName: text(row.customer_name ?? row.client_name),
    cartCount: countValue(row, 'cart_count'),
    gallonsPerCart: countValue(row, 'gallons_per_cart'),
    frequency,
    cadenceAnchorDate: row.cadence_anchor_date ?? null,
    photoUrl: photoOk ? text(row.photo_url) : '',
    photoAttribution: text(row.photo_attribution),
    streetViewStatus: row.street_view_status ?? 'unknown',
    streetViewPanoId: text(row.street_view_pano_id),
    markerBackground: isHome ? HOME_COLOR : buildServiceMarkerBackground(serviceColors),
  };
}

export function stopRecordsFromRows(rows) {
  return (rows ?? []).map((row, i) => stopRecordFromRow(row, i === 0));
}

// The stops in configured order, then one return-home entry (a copy of the first home)
// when there is a home and more than one record.
export function buildDisplayList(records) {
  const list = Array.isArray(records) ? records : [];
  const stops = list.filter((record) => record && !record.isHome);
  const home = list.find((record) => record?.isHome);
  if (home && list.length > 1) stops.push({ ...home, isReturnHome: true });
  return stops;
}

// The label that names a stop everywhere in the driver app.
export function formatWaypointLabel(record) {
  if (!record) return '';
  if (record.isHome || record.isReturnHome) return 'Home';
  const nickname = text(record.nickname).trim();
  if (/[A-Za-z]/.test(nickname)) return nickname;
  const parts = text(record.address)
    .split(',')
    .map((part) => part.trim())
    .filter(Boolean);
  if (parts.length === 0) return nickname;
  if (/^\d+$/.test(parts[0]) && parts.length > 1) return `${parts[0]} ${parts[1]}`;
  return parts[0];
}

// Today's rows: every home row and the stops due on `runDate` (YYYY-MM-DD). Answers the
// kept rows, the due and published stop counts (home rows not counted), whether any
// stop was dropped, and the context note for a day with fewer stops than published.
export function rowsForRunDate(rows, weekdays, runDate) {
  const all = Array.isArray(rows) ? rows : [];
  const days = Array.isArray(weekdays) ? weekdays : [];
  if (!routeHasWeekdays(days)) return { rows: all, dueCount: null, publishedCount: null, dropped: false, note: '' };
  const wrapped = all.map((row) => ({
    row,
    is_home: Boolean(row?.is_home),
    frequency: row?.frequency,
    cadence_anchor_date: row?.cadence_anchor_date ?? null,
  }));
  const kept = filterStopsForRunDate(wrapped, days, runDate).map((entry) => entry.row);
  const stops = (list) => list.filter((row) => !row?.is_home).length;
  const dueCount = stops(kept);
  const publishedCount = stops(all);
  const dropped = dueCount < publishedCount;
  const note = dropped ? `${dueCount}/${publishedCount} stops today (${weekdayCodeForDate(runDate)})` : '';
  return { rows: kept, dueCount, publishedCount, dropped, note };
}
