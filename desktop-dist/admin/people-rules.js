// Rules of the Users and Trucks tabs and the Team block: labels, subtitles, the PIN,
// baud and team-password checks, the route slots and the rows the saves write.
import { routeDisplayName } from './route-rules.js';

export const ROLE_LABELS = Object.freeze({
  driver: 'Driver',
  office_staff: 'Office Staff',
  administrator: 'Administrator',
});

export function roleLabel(role) {
  return ROLE_LABELS[role] ?? String(role ?? '');
}

export const DEFAULT_TRUCK_BAUD = 9600;

const trimmed = (value) => String(value ?? '').trim();

// A driver's route links in ascending slot.
export function driverRouteLinks(driverRoutes, driverId) {
  return (driverRoutes ?? [])
    .filter((link) => String(link.driver_id) === String(driverId))
    .sort((a, b) => (Number(a.position) || 0) - (Number(b.position) || 0));
}

// The names of the `others` that `links` tie to the record `id` (its id under `ownKey`,
// theirs under `otherKey`); a link to an id not among `others` is skipped.
function linkedNames(links, ownKey, id, otherKey, others) {
  const byId = new Map((others ?? []).map((other) => [String(other.id), other]));
  return (links ?? [])
    .filter((link) => String(link[ownKey]) === String(id))
    .map((link) => byId.get(String(link[otherKey])))
    .filter(Boolean)
    .map((other) => other.name);
}

// "Driver · Admin · Routes: 3, 1 · Trucks: Unit 4"; links to missing trucks are skipped.
export function userSubtitle(user, { driverRoutes, driverTrucks, trucks } = {}) {
  let text = roleLabel(user.role);
  if (user.is_admin === true) text += ' · Admin';
  if (user.role !== 'driver') return text;
  const routes = driverRouteLinks(driverRoutes, user.id).map((link) => String(link.route_number));
  if (routes.length) text += ` · Routes: ${routes.join(', ')}`;
  const names = linkedNames(driverTrucks, 'driver_id', user.id, 'truck_id', trucks);
  if (names.length) text += ` · Trucks: ${names.join(', ')}`;
  return text;
}

// The muted "(2019 Mack LR)" beside a truck's name, or "" when none is set.
export function truckCaption(truck) {
  const parts = [truck.year, truck.make, truck.model].map(trimmed).filter(Boolean);
  return parts.length ? `(${parts.join(' ')})` : '';
}

// A truck's label in the user form: the name, then " (year make)" when either is set.
export function truckOptionLabel(truck) {
  const parts = [truck.year, truck.make].map(trimmed).filter(Boolean);
  return parts.length ? `${truck.name} (${parts.join(' ')})` : String(truck.name ?? '');
}

export function truckSubtitle(truck, { driverTrucks, drivers } = {}) {
  const names = linkedNames(driverTrucks, 'truck_id', truck.id, 'driver_id', drivers);
  return names.length ? `Drivers: ${names.join(', ')}` : 'No drivers assigned';
}

// Slots 1 up to one past the highest assigned position, each with its route number or
// null: there is always one free slot after the last one.
export function driverSlots(driverRoutes, driverId) {
  const links = driverRouteLinks(driverRoutes, driverId);
  const highest = links.reduce((max, link) => Math.max(max, Number(link.position) || 0), 0);
  const slots = [];
  for (let position = 1; position <= highest + 1; position += 1) {
    const link = links.find((l) => Number(l.position) === position);
    slots.push({ position, routeNumber: link ? Number(link.route_number) : null });
  }
  return slots;
}

export function routeOptionLabel(route) {
  return trimmed(route.name) || routeDisplayName(route);
}

// The PIN field's problem for a role, or null. Only a driver's typed PIN is checked;
// the digits are kept as typed (leading zeros included).
export function pinProblem(role, pinText) {
  const pin = trimmed(pinText);
  if (role !== 'driver' || pin === '') return null;
  return /^\d{4,6}$/.test(pin) ? null : 'PIN must be 4-6 digits.';
}

// What `map_set_driver_pin` gets: the typed digits for a driver (null when none was
// typed, which keeps the stored PIN), "" for every other role so only drivers keep one.
export function pinToSend(role, pinText) {
  if (role !== 'driver') return '';
  const pin = trimmed(pinText);
  return pin === '' ? null : pin;
}

// The password as typed, or null when the field holds nothing but blanks (kept).
export function passwordToSend(text) {
  const value = String(text ?? '');
  return value.trim() === '' ? null : value;
}

export function baudValue(text) {
  const n = Number(String(text ?? '').trim() === '' ? NaN : text);
  return Number.isFinite(n) && n > 0 ? Math.round(n) : DEFAULT_TRUCK_BAUD;
}

// The user row a save writes; credentials and the backend's own columns never go here.
export function userRowFromForm(form, isAdmin) {
  return {
    name: trimmed(form.name),
    role: form.role,
    is_admin: isAdmin,
    phone: trimmed(form.phone),
    email: trimmed(form.email),
    notes: trimmed(form.notes),
    active: true,
  };
}

// The route slots a save links: each slot whose select names a route, positions as
// they stand (an empty slot leaves a gap).
export function routeLinksFromSlots(slots) {
  return (slots ?? [])
    .filter((slot) => slot.routeNumber !== null && slot.routeNumber !== '' && slot.routeNumber !== undefined)
    .map((slot) => ({ route_number: Number(slot.routeNumber), position: Number(slot.position) }));
}

// Camera columns from the provider select and the two device-id fields.
export function truckCamColumns({ provider, left, right }) {
  return {
    cam_provider: provider === 'mock' ? 'mock' : 'usb',
    cam_left_device_id: trimmed(left) || null,
    cam_right_device_id: trimmed(right) || null,
  };
}

export function truckRowFromForm(form) {
  return {
    name: trimmed(form.name),
    vin: trimmed(form.vin),
    nysdot: trimmed(form.nysdot),
    make: trimmed(form.make),
    model: trimmed(form.model),
    year: trimmed(form.year),
    notes: trimmed(form.notes),
    gps_port: trimmed(form.gpsPort),
    gps_baud: baudValue(form.gpsBaud),
    ...truckCamColumns({ provider: form.camProvider, left: form.camLeft, right: form.camRight }),
    active: true,
  };
}

// The Team block's problem, or null. The password is taken as typed.
export function teamSaveProblem(displayName, password) {
  if (trimmed(displayName) === '') return 'Enter a team display name.';
  const typed = String(password ?? '');
  if (typed.trim() !== '' && typed.length < 4) return 'Team password must be at least 4 characters.';
  return null;
}
