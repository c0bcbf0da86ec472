// Texts and numbers of the start gate, the CONFIG sheet and the tile prefetch, as plain
// functions of what the sync status says.

// How far a sync is, from its progress label: a "n/m" count first, else the step's name.
export function syncLabelPercent(label) {
  const text = String(label ?? '');
  const count = /(\d+)\s*\/\s*(\d+)/.exec(text);
  if (count && Number(count[2]) > 0) {
    return Math.min(100, Math.max(0, Math.round((Number(count[1]) / Number(count[2])) * 100)));
  }
  const lower = text.toLowerCase();
  if (lower.includes('synced')) return 100;
  if (lower.includes('saving') || lower.includes('fetching')) return 25;
  if (lower.includes('computing') || lower.includes('resolving') || lower.includes('building')) return 8;
  return 0;
}

const listed = (missing) => (missing?.length ? ` (${missing.join(', ')})` : '');

export function notSyncedLine(missing) {
  return `Not fully synced${listed(missing)} — sync before starting.`;
}

export function startRefusedText(missing) {
  return `Route not synced${listed(missing)}. Tap SYNC to start.`;
}

export function syncedAgoText(syncedAt, now = Date.now()) {
  if (!syncedAt) return 'Never synced';
  return `Synced ${Math.round((now - syncedAt) / 60000)}m ago`;
}

export const PREFETCH_MARGIN_DEG = 0.03;
export const PREFETCH_MAX_URLS = 5000;

// The box the prefetch covers: the route's tile box, else the stops' extent with a
// margin; null with fewer than two stops.
export function prefetchBox(tileBbox, stops) {
  if (tileBbox && ['west', 'south', 'east', 'north'].every((k) => Number.isFinite(Number(tileBbox[k])))) {
    return { west: Number(tileBbox.west), south: Number(tileBbox.south), east: Number(tileBbox.east), north: Number(tileBbox.north) };
  }
  const points = (stops ?? []).filter((s) => Number.isFinite(s?.lat) && Number.isFinite(s?.lon));
  if (points.length < 2) return null;
  const lats = points.map((s) => s.lat);
  const lons = points.map((s) => s.lon);
  return {
    west: Math.min(...lons) - PREFETCH_MARGIN_DEG,
    south: Math.min(...lats) - PREFETCH_MARGIN_DEG,
    east: Math.max(...lons) + PREFETCH_MARGIN_DEG,
    north: Math.max(...lats) + PREFETCH_MARGIN_DEG,
  };
}

export function prefetchPercent(done, total) {
  return total > 0 ? Math.round((done / total) * 100) : 0;
}
