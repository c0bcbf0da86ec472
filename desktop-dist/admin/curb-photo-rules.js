// Rules of the console's curb photos, over plain rows: which picture a stop shows, the
// source line under it, which stops a bulk fetch visits, its closing summary and the
// full-screen view's zoom about a point.
const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
export const MIN_ZOOM = 1;
export const MAX_ZOOM = 5;

// The columns copied onto the stop's published rows (the driver app reads those).
export const PUBLISHED_PHOTO_COLUMNS = Object.freeze([
  'photo_url',
  'photo_provider',
  'photo_ref',
  'photo_attribution',
  'photo_captured_at',
  'photo_status',
  'street_view_status',
  'street_view_pano_id',
]);

export function hasCachedPhoto(wp) {
  return Boolean(String(wp?.photo_url ?? '').trim()) && (wp.photo_status === 'found' || wp.photo_status === 'manual');
}

export function hasPosition(wp) {
  return wp?.lat !== null && wp?.lat !== undefined && wp?.lon !== null && wp?.lon !== undefined &&
    wp.lat !== '' && wp.lon !== '' && Number.isFinite(Number(wp.lat)) && Number.isFinite(Number(wp.lon));
}

export function capturedMonthYear(iso) {
  if (!iso) return '';
  const date = new Date(iso);
  if (Number.isNaN(date.getTime())) return '';
  return `${MONTHS[date.getUTCMonth()]} ${date.getUTCFullYear()}`;
}

// `live`: whether a live Street View address is shown; `hasKey`: whether a key is set.
export function photoSourceLine(wp, { live, hasKey }) {
  const cachedShown = !live && hasCachedPhoto(wp);
  const parts = [];
  if (live) parts.push('Google Street View (live)');
  else if (cachedShown) parts.push(wp.photo_provider === 'manual' ? 'Uploaded photo' : 'Mapillary');
  if (wp?.street_view_status === 'available' && !hasKey) parts.push('Street View available');
  if (wp?.street_view_status === 'none') parts.push('No Street View here');
  const month = cachedShown ? capturedMonthYear(wp.photo_captured_at) : '';
  if (month) parts.push(month);
  let line = parts.join(' · ');
  const credit = String(wp?.photo_attribution ?? '').trim();
  if (cachedShown && credit) line += ` — ${credit}`;
  return line;
}

export function pickColumns(meta, columns) {
  return Object.fromEntries(columns.filter((c) => c in meta).map((c) => [c, meta[c]]));
}

// The stops a bulk fetch visits: placed ones that lack a cached photo or a decided
// coverage, in the route's order.
export function bulkFetchStops(draftIds, waypoints) {
  const byId = new Map(waypoints.map((w) => [w.id, w]));
  return draftIds
    .map((id) => byId.get(id))
    .filter((wp) => wp && hasPosition(wp))
    .filter((wp) => !(hasCachedPhoto(wp) && (wp.street_view_status === 'available' || wp.street_view_status === 'none')));
}

export const bulkFetchSummary = ({ streetView, mapillary, without }) =>
  `Done: ${streetView} Street View, ${mapillary} Mapillary cached, ${without} without imagery.`;

// The view after zooming to `next` about the point (px, py), measured from the stage's
// centre; the point under the pointer stays put, and scale 1 recentres.
export function zoomAbout(view, next, px, py) {
  const scale = Math.min(MAX_ZOOM, Math.max(MIN_ZOOM, next));
  if (scale === MIN_ZOOM) return { scale, x: 0, y: 0 };
  const k = scale / view.scale;
  return { scale, x: (view.x - px) * k + px, y: (view.y - py) * k + py };
}
