// Service attributes: how often a service is collected at a waypoint, how many cans
// stand out and how large they are. Pure rules shared by the admin console's forms,
// its publishing and the spreadsheet import; no page access.

export const FREQUENCY_OPTIONS = Object.freeze(['weekly', 'biweekly', 'monthly']);
export const GALLONS_OPTIONS = Object.freeze([30, 60, 95]);
export const CART_COUNT_MIN = 1;
export const CART_COUNT_MAX = 12;
export const DEFAULT_SERVICE_ATTRS = Object.freeze({ frequency: 'weekly', cart_count: 1, gallons_per_cart: 30 });

const FIELDS = new Set(['frequency', 'cart_count', 'gallons_per_cart']);

function clampCount(n) {
  return Math.min(CART_COUNT_MAX, Math.max(CART_COUNT_MIN, Math.trunc(n)));
}

function nearestGallons(n) {
  if (GALLONS_OPTIONS.includes(n)) return n;
  let best = GALLONS_OPTIONS[0];
  for (const g of GALLONS_OPTIONS) if (Math.abs(g - n) < Math.abs(best - n)) best = g;
  return best;
}

// Free text such as "2-95 GAL bi-weekly" or "3x64" → attributes, or null.
export function parseServiceDescriptor(text) {
  const t = String(text ?? '').trim();
  if (!t) return null;
  const match = /(\d+)\s*-\s*(\d+)\s*GAL/i.exec(t) ?? /(\d+)\s*x\s*(\d+)\s*(?:gal|gallon|gallons)?/i.exec(t);
  if (!match) return null;
  const freqMatch = /(weekly|bi[-\s]?weekly|monthly)/i.exec(t);
  const freq = freqMatch ? freqMatch[1].toLowerCase().replace(/[-\s]/g, '') : '';
  return {
    cart_count: clampCount(Number(match[1])),
    gallons_per_cart: nearestGallons(Number(match[2])),
    frequency: FREQUENCY_OPTIONS.includes(freq) ? freq : 'weekly',
  };
}

// An attribute of an entry, or its default when missing or empty.
export function attrOf(entry, field) {
  const value = entry?.[field];
  return value === null || value === undefined || value === '' ? DEFAULT_SERVICE_ATTRS[field] : value;
}

export function formatServiceBadge(entry) {
  if (!entry) return '';
  const count = Number(attrOf(entry, 'cart_count'));
  const gallons = Number(attrOf(entry, 'gallons_per_cart'));
  return `${count}${count === 1 ? ' can' : ' cans'} (${count * gallons} gal) · ${attrOf(entry, 'frequency')}`;
}

export function formatServiceChipLabel(name, entry, enabled) {
  const label = String(name ?? '').trim() || 'Service';
  if (!enabled) return `+ Add ${label}`;
  return `${label} · ${formatServiceBadge(entry ?? DEFAULT_SERVICE_ATTRS)}`;
}

export function isDefaultOnServiceName(name) {
  return String(name ?? '').trim().toLowerCase() === 'garbage';
}

export function groupServiceEntriesByCombo(entries) {
  const groups = new Map();
  for (const entry of entries ?? []) {
    const frequency = attrOf(entry, 'frequency');
    const cart_count = Number(attrOf(entry, 'cart_count'));
    const gallons_per_cart = Number(attrOf(entry, 'gallons_per_cart'));
    const key = `${frequency}|${cart_count}|${gallons_per_cart}`;
    if (!groups.has(key)) groups.set(key, { frequency, cart_count, gallons_per_cart, count: 0, waypointIds: [] });
    const group = groups.get(key);
    group.count += 1;
    group.waypointIds.push(entry.waypoint_id);
  }
  return [...groups.values()].sort(
    (a, b) =>
      b.count - a.count ||
      (a.frequency < b.frequency ? -1 : a.frequency > b.frequency ? 1 : 0) ||
      a.cart_count - b.cart_count ||
      a.gallons_per_cart - b.gallons_per_cart,
  );
}

export function countServiceAttrFacets(entries, field) {
  if (!FIELDS.has(field)) return [];
  const counts = new Map();
  for (const entry of entries ?? []) {
    const value = String(attrOf(entry, field));
    counts.set(value, (counts.get(value) ?? 0) + 1);
  }
  return [...counts.entries()]
    .map(([value, count]) => ({ value, count }))
    .sort((a, b) => b.count - a.count || (a.value < b.value ? -1 : a.value > b.value ? 1 : 0));
}

export function filterEntriesByServiceFacet(entries, field, value) {
  if (!FIELDS.has(field)) return [];
  return (entries ?? []).filter((entry) => String(attrOf(entry, field)) === String(value));
}

// The driver-facing labels of a waypoint's services, as in "Garbage 2x95gal biweekly":
// one per service in the order given that has an entry.
export function buildPublishedServiceLabels(services, entriesByServiceId) {
  const get = (id) => (entriesByServiceId instanceof Map ? entriesByServiceId.get(id) : entriesByServiceId?.[id]);
  const labels = [];
  for (const service of services ?? []) {
    const entry = get(service.id);
    if (!entry) continue;
    const name = String(service.name ?? '').trim() || 'Service';
    labels.push(`${name} ${attrOf(entry, 'cart_count')}x${attrOf(entry, 'gallons_per_cart')}gal ${attrOf(entry, 'frequency')}`);
  }
  return labels;
}

// Older names of the same things.
export const DEFAULT_GARBAGE = DEFAULT_SERVICE_ATTRS;
export const parseGarbageDescriptor = parseServiceDescriptor;
export const formatGarbageBadge = formatServiceBadge;
