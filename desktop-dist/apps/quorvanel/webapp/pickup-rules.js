// Rules of a run's pickups: the row's id, which follows from the run and the stop, and
// which stops a resumed run counts as serviced. Pure: no page state, no storage.
import { derivedId } from '../../../shared/gps-recording.js';

export const PICKUP_TABLE = 'map_waypoint_pickup_events';

const present = (value) => value !== undefined && value !== null && String(value).trim() !== '';

// One stop of one run is one row: every confirmation of it, from whichever page, and
// its replays are upserted onto the same id. Without a run or a stop identity the row
// keeps the random id it was built with (null here).
export async function pickupRowId(sessionId, stopId, subtle) {
  if (!present(sessionId) || !present(stopId)) return null;
  return derivedId(`${PICKUP_TABLE}\n${sessionId}\n${stopId}`, subtle);
}

// The stop a pickup row was written for, as the page names its stops (the published
// id first; the canonical waypoint id for a stop without one).
export function pickupStopIdentity(row) {
  if (present(row?.published_waypoint_id)) return String(row.published_waypoint_id);
  if (present(row?.waypoint_id)) return String(row.waypoint_id);
  return null;
}

// What a resumed run `sessionId` knows of its pickups: `marked` (the stops whose
// serviced mark the device kept), the rows of `outboxItems` (the device's outbox) and
// `serverRows` (the backend's rows, when it was asked) written in this run. A row in the
// outbox or on the backend services its stop whatever became of the mark: the page may
// have died between the row's write and the mark. Answers the serviced stops and, per
// stop known from a row, that row's extra gallons (the last written row of a stop wins).
export function servicedAtResume({ sessionId, marked = [], outboxItems = [], serverRows = [] }) {
  const serviced = new Set([...marked].map(String));
  const gallons = new Map();
  if (!present(sessionId)) return { serviced, gallons };
  const outboxRows = outboxItems.filter((item) => item?.table === PICKUP_TABLE).map((item) => item.row);
  // The backend's rows first: a row still in the outbox is newer than what was sent.
  for (const row of [...serverRows, ...outboxRows]) {
    if (!row || String(row.session_id ?? '') !== String(sessionId)) continue;
    const stop = pickupStopIdentity(row);
    if (stop === null) continue;
    serviced.add(stop);
    gallons.set(stop, Number(row.extra_gallons) || 0);
  }
  return { serviced, gallons };
}
