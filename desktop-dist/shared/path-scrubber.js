// Time-indexing of a recorded drive for its replay: which fixes were driven by a given
// moment, and the mapping between a slider's value and that moment. Plain records in and
// out; the map that draws them lives in the console.

// A number is taken as milliseconds already; rows from the backend carry ISO text.
export function fixTimeMs(value) {
  if (value === null || value === undefined) return NaN;
  if (typeof value === 'number') return Number.isFinite(value) ? value : NaN;
  if (value instanceof Date) return value.getTime();
  if (typeof value !== 'string' || value.trim() === '') return NaN;
  return Date.parse(value);
}

const coord = (value) => (typeof value === 'number' ? value
  : typeof value === 'string' && value.trim() !== '' ? Number(value) : NaN);

// A fix at 0,0 stays: the replay shows what the device reported, and the map draws
// such a leg as a jump rather than hiding the fix.
export function normalizeScrubFixes(fixes) {
  const out = [];
  for (const fix of fixes ?? []) {
    if (!fix) continue;
    const lat = coord(fix.lat);
    const lon = coord(fix.lon);
    const t = fixTimeMs(fix.recorded_at);
    if (!Number.isFinite(lat) || !Number.isFinite(lon) || !Number.isFinite(t)) continue;
    out.push({ ...fix, lat, lon, _t: t });
  }
  return out.sort((a, b) => a._t - b._t);
}

export function scrubTimeWindow(fixes) {
  if (!fixes?.length) return null;
  const startMs = fixes[0]._t;
  const endMs = fixes[fixes.length - 1]._t;
  return { startMs, endMs, durationMs: Math.max(0, endMs - startMs) };
}

// Binary search: a replay tick on a long drive must not walk the whole list.
export function scrubIndexAt(fixes, playheadMs) {
  if (!fixes?.length || !Number.isFinite(playheadMs) || playheadMs < fixes[0]._t) return -1;
  let lo = 0;
  let hi = fixes.length - 1;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (fixes[mid]._t <= playheadMs) lo = mid;
    else hi = mid - 1;
  }
  return lo;
}

export function scrubPrefix(fixes, playheadMs) {
  const index = scrubIndexAt(fixes, playheadMs);
  return index < 0 ? [] : fixes.slice(0, index + 1);
}

export function playheadFromRange(rangeValue, rangeMax, window) {
  if (!window) return NaN;
  const max = Number(rangeMax);
  if (!(window.durationMs > 0) || !(max > 0)) return window.endMs;
  const raw = typeof rangeValue === 'number' ? rangeValue
    : typeof rangeValue === 'string' && rangeValue.trim() !== '' ? Number(rangeValue) : NaN;
  const value = Number.isFinite(raw) ? Math.min(max, Math.max(0, raw)) : 0;
  return window.startMs + (value / max) * window.durationMs;
}

export function rangeFromPlayhead(playheadMs, rangeMax, window) {
  const max = Number.isFinite(Number(rangeMax)) ? Number(rangeMax) : 0;
  if (!window || max === 0 || !(window.durationMs > 0)) return max;
  const share = Math.min(1, Math.max(0, (playheadMs - window.startMs) / window.durationMs));
  return Math.round((Number.isFinite(share) ? share : 0) * max);
}
