// The console's formats for run figures: durations, times, miles, speeds, the extras
// cell, CSV cells and export file names. Plain values in, text out.

// Rows carry ISO text; a replay's playhead is milliseconds already.
function timeOf(value) {
  if (typeof value === 'number') return value;
  if (value instanceof Date) return value.getTime();
  return value === null || value === undefined || value === '' ? NaN : Date.parse(value);
}

export function durationMinutes(startedAt, endedAt) {
  const start = timeOf(startedAt);
  const end = timeOf(endedAt);
  if (!Number.isFinite(start) || !Number.isFinite(end)) return null;
  return Math.round((end - start) / 60000);
}

export function formatDuration(startedAt, endedAt) {
  const minutes = durationMinutes(startedAt, endedAt);
  if (!minutes) return '—';
  if (minutes >= 60) return `${Math.floor(minutes / 60)}h ${minutes % 60}m`;
  return `${minutes}m`;
}

export function formatDateTime(value) {
  const t = timeOf(value);
  return Number.isFinite(t) ? new Date(t).toLocaleString() : '—';
}

// Short start time of the dashboard: month, day, hour and two-digit minute.
export function formatShortDateTime(value) {
  const t = timeOf(value);
  if (!Number.isFinite(t)) return '—';
  return new Date(t).toLocaleString(undefined, { month: 'short', day: 'numeric', hour: 'numeric', minute: '2-digit' });
}

export function metersToMiles(meters) {
  const m = Number(meters);
  return Number.isFinite(m) && meters !== null && meters !== '' ? m / 1609.34 : 0;
}

export function formatMiles(meters, digits = 1) {
  return metersToMiles(meters).toFixed(digits);
}

export function formatSpeed(mps) {
  const v = Number(mps);
  if (mps === null || mps === undefined || mps === '' || !Number.isFinite(v) || v < 0) return '— mph';
  return `${Math.round(v * 2.237)} mph`;
}

export function clampExtraCans(value, max = 9999) {
  const n = Number(value);
  if (value === null || value === undefined || value === '' || !Number.isFinite(n)) return 0;
  return Math.min(max, Math.max(0, Math.round(n * 4) / 4));
}

const QUARTERS = ['', '¼', '½', '¾'];

export function formatExtraCansLabel(cans) {
  const clamped = clampExtraCans(cans);
  const whole = Math.floor(clamped);
  const quarter = QUARTERS[Math.round((clamped - whole) * 4)];
  if (whole === 0) return quarter || '0';
  return `${whole}${quarter}`;
}

// The extras cell of a visit: "—" when nothing was out, the cans with their gallons,
// else the extra gallons.
export function formatExtrasCell({ outcome, extraCans, extraGallons }) {
  if (outcome === 'nothing_out') return '—';
  const cans = clampExtraCans(extraCans);
  const gallons = Number.isFinite(Number(extraGallons)) ? Number(extraGallons) : 0;
  if (cans > 0) return `${formatExtraCansLabel(cans)} ${cans > 1 ? 'cans' : 'can'} (${gallons} gal)`;
  return String(gallons);
}

export function csvCell(value) {
  if (value === null || value === undefined) return '';
  const text = String(value);
  return /[",\r\n]/.test(text) ? `"${text.replaceAll('"', '""')}"` : text;
}

// A free text a spreadsheet would read as a formula is kept as text by one leading
// apostrophe; figures and labels never pass through here.
export function csvTextCell(value) {
  if (value === null || value === undefined) return '';
  const text = String(value);
  return csvCell(/^[=+\-@\t\r]/.test(text) ? `'${text}` : text);
}

export function reportFileName(session, truckName, ext) {
  const date = session?.started_at ? String(session.started_at).slice(0, 10) : 'run';
  const truck = String(truckName ?? '').trim() ? String(truckName).toLowerCase().replace(/[^\p{L}\p{N}]+/gu, '-') : 'truck';
  const route = session?.route_number ?? 'x';
  return `trip-${date}-${truck}-rt${route}.${ext}`;
}

const PILL_ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

// The status pill's markup for a status of the reporting rules.
export function statusPillHtml(status) {
  const cls = ['live', 'ok', 'warn', 'muted'].includes(status?.cls) ? status.cls : 'muted';
  const label = String(status?.label ?? '').replace(/[&<>"']/g, (c) => PILL_ESCAPES[c]);
  return `<span class="status-pill is-${cls}">${label}</span>`;
}

// A "From" or "To" date (YYYY-MM-DD) as the instant of that local day's first or last
// millisecond; null for an empty or unreadable date.
export function localDayBoundIso(dateText, end = false) {
  const match = /^(\d{4})-(\d{2})-(\d{2})$/.exec(String(dateText ?? ''));
  if (!match) return null;
  const [, y, m, d] = match.map(Number);
  const day = end ? new Date(y, m - 1, d, 23, 59, 59, 999) : new Date(y, m - 1, d, 0, 0, 0, 0);
  return Number.isNaN(day.getTime()) ? null : day.toISOString();
}
