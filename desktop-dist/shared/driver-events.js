// The pickup event row a driver records at a stop, and the quarter-can count rules the
// driver app and the office's reports share.

export const PICKUP_OUTCOME_COLLECTED = 'collected';
export const PICKUP_OUTCOME_NOTHING_OUT = 'nothing_out';
export const DEFAULT_GALLONS_PER_CAN = 30;
export const EXTRA_CANS_MAX = 9999;
const GALLONS_MAX = 9999;

const firstText = (...values) => {
  for (const v of values) {
    if (v !== null && v !== undefined && String(v).trim() !== '') return String(v);
  }
  return null;
};

export function clampExtraCans(value, max = EXTRA_CANS_MAX) {
  const n = typeof value === 'number' ? value : Number(value);
  if (value === null || value === '' || !Number.isFinite(n)) return 0;
  return Math.min(max, Math.max(0, Math.round(n * 4) / 4));
}

const FRACTIONS = { 1: '¼', 2: '½', 3: '¾' };

export function formatExtraCansLabel(cans) {
  const clamped = clampExtraCans(cans);
  const whole = Math.floor(clamped);
  const fraction = FRACTIONS[Math.round((clamped - whole) * 4)] ?? '';
  if (whole === 0) return fraction || '0';
  return `${whole}${fraction}`;
}

function gallonsPerCan(waypoint) {
  const raw = waypoint?.gallonsPerCart ?? waypoint?.gallons_per_cart;
  const n = typeof raw === 'number' ? raw : Number(raw);
  return raw === null || raw === undefined || raw === '' || !Number.isFinite(n) || n === 0 ? DEFAULT_GALLONS_PER_CAN : n;
}

// A row id made on the device, so a send that timed out but landed and its retry are
// one row (written by upsert on id).
export function newClientRowId() {
  const c = globalThis.crypto;
  if (c?.randomUUID) return c.randomUUID();
  const bytes = new Uint8Array(16);
  c.getRandomValues(bytes);
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  const hex = [...bytes].map((b) => b.toString(16).padStart(2, '0')).join('');
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

export function buildPickupEventPayload({
  waypoint,
  cans = 0,
  note = '',
  outcome = PICKUP_OUTCOME_COLLECTED,
  identity = {},
  sessionId = null,
  recordedAt = new Date(),
  id = newClientRowId(),
} = {}) {
  const wp = waypoint ?? {};
  const pickupOutcome = outcome === PICKUP_OUTCOME_NOTHING_OUT ? PICKUP_OUTCOME_NOTHING_OUT : PICKUP_OUTCOME_COLLECTED;
  const extraCans = pickupOutcome === PICKUP_OUTCOME_NOTHING_OUT ? 0 : clampExtraCans(cans);
  // Halves round upward: 67.5 gallons is 68.
  const gallons = Math.min(GALLONS_MAX, Math.max(0, Math.floor(extraCans * gallonsPerCan(wp) + 0.5)));
  const routeNumber = Number(identity?.route_number);
  const at = recordedAt instanceof Date ? recordedAt : new Date(recordedAt);
  return {
    id,
    route_number: identity?.route_number === null || identity?.route_number === undefined || !Number.isInteger(routeNumber) ? null : routeNumber,
    published_waypoint_id: wp.id === null || wp.id === undefined ? null : String(wp.id),
    waypoint_id: firstText(wp.waypointId, wp.source_waypoint_id, wp.waypoint_id),
    customer_id: firstText(wp.customerId, wp.customer_id, wp.client_id),
    driver_id: identity?.driver_id ?? null,
    truck_id: identity?.truck_id ?? null,
    session_id: sessionId ?? null,
    pickup_outcome: pickupOutcome,
    extra_cans: extraCans,
    extra_gallons: Number.isFinite(gallons) ? gallons : 0,
    note: String(note ?? '').trim(),
    recorded_at: at.toISOString(),
  };
}
