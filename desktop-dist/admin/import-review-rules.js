// The import review's rules over plain records: a stop's state and what its actions do,
// the window's counts and texts, and what a commit writes for each stop. The review
// record lives only in the page until it is committed or cancelled.

export const IMPORT_STATE_COLORS = Object.freeze({ accepted: '#2f855a', review: '#d97706', skipped: '#9ca3af' });
export const IMPORT_SECTIONS = Object.freeze([
  ['review', 'Needs review'],
  ['accepted', 'Approved'],
  ['skipped', 'Skipped'],
]);
export const SEASON_START_MONTH = 4;
export const SEASON_END_MONTH = 11;

const finite = (v) => typeof v === 'number' && Number.isFinite(v);

export function importStopState(stop) {
  if (stop.skipped) return 'skipped';
  return stop.accepted ? 'accepted' : 'review';
}

export function importSourceLabel(source) {
  if (source === 'google') return 'Google';
  if (source === 'nominatim') return 'OSM';
  return 'Manual';
}

export function hasPosition(stop) {
  return Boolean(stop.resolution) && finite(stop.resolution.lat) && finite(stop.resolution.lon);
}

// Every stop of a group shares one address query; groups keep the order of first appearance.
export function groupStopsByQuery(stops) {
  const groups = new Map();
  for (const stop of stops) {
    if (!groups.has(stop.query)) groups.set(stop.query, []);
    groups.get(stop.query).push(stop);
  }
  return [...groups.values()];
}

// A geocoder's answer for a stop: its own copy, taken without review only when high.
export function applyResolution(stop, resolution) {
  stop.resolution = resolution ? { ...resolution } : null;
  stop.accepted = resolution?.confidence === 'high';
}

export function manualCoordinatesAddress(lat, lon) {
  return `Manual coordinates (${lat.toFixed(6)}, ${lon.toFixed(6)})`;
}

// A position the operator gave (typed, clicked or dragged): accepted, not skipped.
export function placeManually(stop, lat, lon, address) {
  stop.resolution = { lat, lon, address, source: 'manual', confidence: 'manual' };
  stop.accepted = true;
  stop.skipped = false;
}

export function stopActions(stop) {
  const actions = [];
  if (!stop.accepted && stop.resolution && !stop.skipped) actions.push(['accept', 'Accept']);
  if (stop.accepted) actions.push(['unaccept', 'Un-accept']);
  actions.push(stop.skipped ? ['restore', 'Restore'] : ['skip', 'Skip']);
  return actions;
}

// One list action on one stop; false when it does not apply.
export function applyStopAction(stop, action) {
  switch (action) {
    case 'accept':
      if (!stop.resolution) return false;
      stop.accepted = true;
      stop.skipped = false;
      return true;
    case 'unaccept':
      stop.accepted = false;
      return true;
    case 'skip':
      stop.skipped = true;
      stop.accepted = false;
      return true;
    case 'restore':
      stop.skipped = false;
      return true;
    default:
      return false;
  }
}

export function acceptAllFound(stops) {
  for (const stop of stops) if (!stop.skipped && stop.resolution) stop.accepted = true;
}

export function reviewCounts(stops) {
  const counts = { accepted: 0, review: 0, skipped: 0 };
  for (const stop of stops) counts[importStopState(stop)] += 1;
  return { ...counts, importable: counts.accepted + counts.review };
}

export function commitButtonLabel(counts) {
  return counts.review > 0
    ? `Import ${counts.importable} stops (${counts.review} unresolved)`
    : `Import ${counts.importable} stops`;
}

export function reviewSections(stops) {
  const byState = { review: [], accepted: [], skipped: [] };
  for (const stop of stops) byState[importStopState(stop)].push(stop);
  return IMPORT_SECTIONS.filter(([key]) => byState[key].length).map(([key, title]) => ({ key, title, stops: byState[key] }));
}

// The text the editor shows: what was typed, else the resolved address, else the query.
export function editorText(stop) {
  return stop.editedAddress ?? stop.resolution?.address ?? stop.query;
}

// --- what a commit writes ---

// Waypoint labels of one route's imported stops: a customer listed more than once gets
// "Name (1)", "Name (2)" … in sheet order.
export function waypointLabels(stops) {
  const totals = new Map();
  for (const stop of stops) {
    const key = stop.clientName.toLowerCase();
    totals.set(key, (totals.get(key) ?? 0) + 1);
  }
  const seen = new Map();
  const labels = new Map();
  for (const stop of stops) {
    const key = stop.clientName.toLowerCase();
    const n = (seen.get(key) ?? 0) + 1;
    seen.set(key, n);
    labels.set(stop.id, totals.get(key) > 1 ? `${stop.clientName} (${n})` : stop.clientName);
  }
  return labels;
}

export function waypointNotes(stop) {
  const price = stop.price === null || stop.price === undefined ? '' : `Price: $${stop.price}`;
  return [stop.notes, price].filter(Boolean).join(' — ');
}

// Where an imported stop goes: the accepted position, or the sheet address at 0, 0
// flagged for geocoding.
export function waypointPlacement(stop) {
  if (stop.accepted && hasPosition(stop)) {
    return { address: stop.resolution.address || stop.address, lat: stop.resolution.lat, lon: stop.resolution.lon, needsGeocode: false };
  }
  return { address: stop.address, lat: 0, lon: 0, needsGeocode: true };
}

export function waypointRow(stop, customerId, label) {
  const place = waypointPlacement(stop);
  const seasonal = stop.status === 'seasonal';
  return {
    customer_id: customerId,
    label,
    address: place.address,
    lat: place.lat,
    lon: place.lon,
    notes: waypointNotes(stop),
    active: true,
    is_inactive: stop.status === 'inactive',
    needs_geocode: place.needsGeocode,
    seasonal_start_month: seasonal ? SEASON_START_MONTH : null,
    seasonal_end_month: seasonal ? SEASON_END_MONTH : null,
  };
}

// What the commits of one review have written, so that a commit after a failure writes
// only what is missing: the driver per sheet name, the route number per route, the
// customer per name, the waypoint per stop and which stop lists, service entries and
// assignments landed.
export function createWrittenRecord() {
  return {
    drivers: new Map(),
    routes: new Map(),
    customers: new Map(),
    waypoints: new Map(),
    waypointByKey: new Map(),
    needsGeocode: new Set(),
    serviceEntries: new Set(),
    stopLists: new Map(),
    assignments: new Map(),
    services: new Map(),
  };
}

export function wroteAnything(written) {
  return Boolean(written) && (written.drivers.size > 0 || written.routes.size > 0 || written.customers.size > 0 || written.waypoints.size > 0);
}

const plural = (n, one, many) => `${n} ${n === 1 ? one : many}`;

// At most five names of a list, then how many more.
function someOf(names) {
  const more = names.length > 5 ? `; and ${names.length - 5} more` : '';
  return `${names.slice(0, 5).join('; ')}${more}`;
}

// The final line of a commit. `failures`: texts naming what did not land, which another
// press can still write; `existing`: the stops left out because they were already there.
export function commitResultMessage({ routes, needGeocode, failures = [], existing = [] }) {
  const geocode = needGeocode > 0 ? ` (${plural(needGeocode, 'address', 'addresses')} need geocoding)` : '';
  const there = existing.length ? ` ${plural(existing.length, 'stop was', 'stops were')} already there and left out: ${someOf(existing)}.` : '';
  if (!failures.length) {
    return { text: `Imported ${plural(routes, 'route', 'routes')} successfully.${geocode}${there}`, type: needGeocode > 0 ? 'error' : 'success' };
  }
  return {
    text: `Imported ${plural(routes, 'route', 'routes')}${geocode}, but not everything landed: ${someOf(failures)}.${there} Press Import again to write what is missing.`,
    type: 'error',
  };
}
