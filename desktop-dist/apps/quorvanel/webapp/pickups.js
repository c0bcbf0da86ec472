// The pickup row of the arrival popup and the short toast of the driver app. The row
// goes through the run's one write path (sent, queued in the device's outbox, or kept
// in memory when the device cannot store it); its id follows from the run and the stop
// and it is written by upsert on it, and it waits in the outbox while its send is in
// flight, so a send that timed out or whose page died but landed, its replay and a
// second confirmation of the stop in the run are one row.
import { state } from './state.js';
import { hooks } from './hooks.js';
import { readArrivalUiStateFromElement, pickupPayloadFromArrivalState } from '../../../shared/arrival-hooks.js';
import { stopIdentity } from '../../../shared/any-order-nav.js';
import { _flushOrQueue, _routeIdentity } from './run-session.js';
import { KEPT } from './outbox.js';
import { saveProgress } from './progress.js';
import { PICKUP_TABLE, pickupRowId } from './pickup-rules.js';

const TOAST_SLIDE_OUT_MS = 350;

// Writes the row of the popup on screen and marks its stop serviced. Answers where the
// row went ('sent', 'queued', 'kept') or null when nothing was written; never throws.
export async function _persistArrivalPickupEvent(waypoint) {
  try {
    const popup = document.getElementById('arrival-popup');
    if (!popup) return null;
    const id = stopIdentity(waypoint);
    const sessionId = hooks.currentRunSessionId();
    const ui = readArrivalUiStateFromElement(popup);
    // A stop confirmed again in the same run (a page that died before its mark, another
    // page of the device) is the same row: the later confirmation's values stand.
    const row = pickupPayloadFromArrivalState(ui, {
      waypoint,
      identity: _routeIdentity(),
      sessionId,
      id: (await pickupRowId(sessionId, id)) ?? undefined,
    });
    // The stop counts as serviced, in the page and in the run's record on the device, as
    // soon as the row is kept there: a page that dies while the send is in flight resumes
    // with the stop done, and the row goes again from the outbox under its own id.
    const serviced = () => {
      if (id !== null) state.servicedStopIds.add(id);
      hooks.countPickupInSession(row, id);
      saveProgress();
    };
    const where = await _flushOrQueue(PICKUP_TABLE, row, { upsert: true, onStored: serviced });
    if (where === KEPT) showDriverToast('Pickup not saved yet — it will be sent when the connection is back', { tone: 'err', timeout: 4000 });
    return where;
  } catch (error) {
    console.warn('Pickup event persist threw:', error);
    return null;
  }
}

export function showDriverToast(message, { timeout = 2400, tone = 'ok' } = {}) {
  document.getElementById('driver-toast')?.remove();
  const toast = document.createElement('div');
  toast.id = 'driver-toast';
  toast.className = `driver-toast driver-toast--${tone}`;
  toast.setAttribute('role', 'status');
  toast.textContent = String(message ?? '');
  document.body.appendChild(toast);
  requestAnimationFrame(() => toast.classList.add('visible'));
  setTimeout(() => {
    toast.classList.remove('visible');
    setTimeout(() => toast.remove(), TOAST_SLIDE_OUT_MS);
  }, timeout);
  return toast;
}

hooks.showDriverToast = showDriverToast;
