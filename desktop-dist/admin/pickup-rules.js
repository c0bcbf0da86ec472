// Rules of a customer's recent-pickups and stop-proof panels: the date texts, the
// pickup badge, the 30-day extra sum and which proof images may be signed.
import { MONTH_NAMES } from './route-rules.js';

export const PICKUP_READ_LIMIT = 50;
export const PICKUP_LIST_LIMIT = 20;
export const PROOF_READ_LIMIT = 80;
export const PROOF_URL_SECONDS = 3600;
export const THIRTY_DAYS_MS = 30 * 24 * 3600 * 1000;

function parsed(value) {
  if (value === null || value === undefined || value === '') return null;
  const date = value instanceof Date ? value : new Date(value);
  return Number.isNaN(date.getTime()) ? null : date;
}

// "Jan 5, 2026" in local time; "—" when unreadable.
export function formatShortDate(value) {
  const date = parsed(value);
  if (!date) return '—';
  return `${MONTH_NAMES[date.getMonth()]} ${date.getDate()}, ${date.getFullYear()}`;
}

// "Jan 5, 2026 07:04" (24-hour local time); "—" when unreadable.
export function formatProofTime(value) {
  const date = parsed(value);
  if (!date) return '—';
  const pad = (n) => String(n).padStart(2, '0');
  return `${formatShortDate(date)} ${pad(date.getHours())}:${pad(date.getMinutes())}`;
}

function gallons(row) {
  const n = Number(row.extra_gallons);
  return Number.isFinite(n) ? n : 0;
}

// Sum of extra gallons of the rows recorded within the last 30 × 24 hours of `now`.
export function thirtyDayExtraGallons(rows, now = Date.now()) {
  const since = now - THIRTY_DAYS_MS;
  let sum = 0;
  for (const row of rows ?? []) {
    const at = parsed(row.recorded_at);
    if (at && at.getTime() >= since && at.getTime() <= now) sum += gallons(row);
  }
  return Math.round(sum * 100) / 100;
}

// The row's badge: { text, extra }. `cansLabel` turns a can count into its quarter
// glyph text.
export function pickupBadge(row, cansLabel = String) {
  if (row.pickup_outcome === 'nothing_out') return { text: 'Nothing out', extra: false };
  const gal = gallons(row);
  const cans = Number(row.extra_cans);
  if (Number.isFinite(cans) && cans > 0) {
    return { text: `+${cansLabel(cans)} ${cans > 1 ? 'cans' : 'can'} (${gal} gal)`, extra: true };
  }
  return { text: `+${gal} gal`, extra: gal > 0 };
}

export function pickupRowText(row) {
  const route = row.route_number === null || row.route_number === undefined || row.route_number === '' ? '?' : String(row.route_number);
  return { date: formatShortDate(row.recorded_at), route: `Rt ${route}`, note: String(row.note ?? '').trim() };
}

export function proofImageUsable(row) {
  return Boolean(row.storage_path) && !row.image_expired_at;
}

// The paths to sign in one request: rows with a path whose image has not expired.
export function signablePaths(rows) {
  return [...new Set((rows ?? []).filter(proofImageUsable).map((row) => row.storage_path))];
}

// The rows with `signedUrl` from the storage's answer, matched by path ("" when none).
export function attachSignedUrls(rows, signed) {
  const byPath = new Map();
  for (const entry of signed ?? []) if (entry?.path && entry.signedUrl && !entry.error) byPath.set(entry.path, entry.signedUrl);
  return (rows ?? []).map((row) => ({
    ...row,
    signedUrl: proofImageUsable(row) ? byPath.get(row.storage_path) ?? '' : '',
  }));
}

// Only web addresses become links.
export function safeImageUrl(url) {
  try {
    const parsedUrl = new URL(url);
    return parsedUrl.protocol === 'https:' || parsedUrl.protocol === 'http:' ? parsedUrl.href : '';
  } catch {
    return '';
  }
}
