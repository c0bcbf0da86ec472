// Small text and colour helpers the console's tabs share when they build markup.
import { countCurrentlyActive } from './route-rules.js';
import { safeServiceColor } from './service-rules.js';

const ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

// Every outside text goes into markup through this. Empty, null, undefined, false and
// 0 give "": callers turn a number into text first when a 0 must show.
export function escapeHtml(value) {
  if (!value) return '';
  return String(value).replace(/[&<>"']/g, (c) => ESCAPES[c]);
}

export function formatVisibleWaypointCount(waypoints, { singular = 'stop', plural, emptyLabel, date } = {}) {
  const many = plural ?? `${singular}s`;
  const list = waypoints ?? [];
  if (list.length === 0) return emptyLabel ?? `No ${many}`;
  const active = countCurrentlyActive(list, date);
  const hidden = list.length - active;
  const text = `${active} ${active === 1 ? singular : many}`;
  return hidden > 0 ? `${text} (+${hidden} hidden)` : text;
}

// Fill of a stop's chip and marker from its services' colours: grey without any, the
// colour for one, equal hard bands of a 135-degree gradient for several.
export function buildMarkerBackground(colors) {
  const list = (colors ?? []).filter(Boolean).map(safeServiceColor);
  if (list.length === 0) return '#8f8b83';
  if (list.length === 1) return list[0];
  const n = list.length;
  const bands = list.map(
    (color, i) => `${color} ${Math.round((i / n) * 100)}% ${Math.round(((i + 1) / n) * 100)}%`,
  );
  return `linear-gradient(135deg, ${bands.join(', ')})`;
}

const SERVICE_PALETTE = ['#ef4444', '#f59e0b', '#a855f7', '#14b8a6', '#ec4899', '#6366f1', '#06b6d4', '#84cc16'];

export function generateServiceColor(services) {
  const used = new Set((services ?? []).map((s) => String(s.color ?? '').toLowerCase()));
  return SERVICE_PALETTE.find((color) => !used.has(color)) ?? '#7c3aed';
}

export function describeWaypointSaveError(error) {
  if (!error) return 'Save failed.';
  if (error.code === '23505') return 'This customer already has a waypoint at this address.';
  if (error.code === '23503') return 'Save failed: the customer record no longer exists.';
  return error.message ? `Save failed: ${error.message}` : 'Save failed.';
}
