// The one write path for rows collected on a run, the pickup row of the arrival popup,
// and the short toast of the driver app. A send is bounded: a driver at the curb never
// waits on a hung network. A row the backend has not accepted is handed to the device's
// outbox; while no outbox keeps it, it waits in this page's list and is sent again at
// the next accepted fix and when the browser comes back online. Rows carry their own id
// and are written by upsert on it, so a send that timed out but landed and its retry
// are one row.
import { state } from './state.js';
import { hooks } from './hooks.js';
import { backendClient } from './backend.js';
import { readArrivalUiStateFromElement, pickupPayloadFromArrivalState } from '../../../shared/arrival-hooks.js';
import { stopIdentity } from '../../../shared/any-order-nav.js';

export const PICKUP_TABLE = 'map_waypoint_pickup_events';
export const SEND_TIMEOUT_MS = 6000;
const TOAST_SLIDE_OUT_MS = 350;

// Rows not yet accepted and kept nowhere else: {table, row, upsert}, oldest first.
export const pendingWrites = [];

function sendRow(table, row, upsert) {
  const client = backendClient();
  if (!client) return Promise.reject(new Error('no backend client'));
  const controller = new AbortController();
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => {
      controller.abort();
      reject(new Error(`no answer in ${SEND_TIMEOUT_MS} ms`));
    }, SEND_TIMEOUT_MS);
  });
  const query = client.from(table);
  const request = (upsert ? query.upsert(row, { onConflict: 'id' }) : query.insert(row)).abortSignal(controller.signal);
  const sent = Promise.resolve(request).then(({ error }) => {
    if (error) throw new Error(error.message ?? String(error));
  });
  return Promise.race([sent, timeout]).finally(() => clearTimeout(timer));
}

async function keep(table, row, upsert) {
  try {
    if (await hooks.enqueueOutbox(table, row)) return 'queued';
  } catch (error) {
    console.warn(`enqueueOutbox(${table}) failed:`, error?.message ?? error);
  }
  if (!pendingWrites.some((item) => item.row === row)) pendingWrites.push({ table, row, upsert });
  return 'pending';
}

// Sends one row, or keeps it. Answers 'sent', 'queued' (in the device's outbox) or
// 'pending' (only in this page's memory until a later send). Never rejects.
export async function _flushOrQueue(table, row, { upsert = false } = {}) {
  const byId = upsert || (row && row.id !== undefined && row.id !== null);
  if (globalThis.navigator?.onLine === false) return keep(table, row, byId);
  try {
    await sendRow(table, row, byId);
    return 'sent';
  } catch (error) {
    console.warn(`${table} ${byId ? 'upsert' : 'insert'} failed; queued offline:`, error?.message ?? error);
    return keep(table, row, byId);
  }
}

// One pass over the kept rows; a pass already running is not doubled.
let retrying = null;
export function retryPendingWrites() {
  if (retrying || pendingWrites.length === 0 || globalThis.navigator?.onLine === false) return retrying ?? Promise.resolve();
  retrying = (async () => {
    for (const item of [...pendingWrites]) {
      try {
        await sendRow(item.table, item.row, item.upsert);
        pendingWrites.splice(pendingWrites.indexOf(item), 1);
      } catch {
        // stays for the next pass
      }
    }
  })().finally(() => {
    retrying = null;
  });
  return retrying;
}

export function _routeIdentity() {
  return { driver_id: state.driverId, truck_id: state.truckId, route_number: state.routeNumber };
}

// Writes the row of the popup on screen and marks its stop serviced. Answers where the
// row went ('sent', 'queued', 'pending') or null when nothing was written; never throws.
export async function _persistArrivalPickupEvent(waypoint) {
  try {
    const popup = document.getElementById('arrival-popup');
    if (!popup) return null;
    const ui = readArrivalUiStateFromElement(popup);
    const row = pickupPayloadFromArrivalState(ui, {
      waypoint,
      identity: _routeIdentity(),
      sessionId: hooks.currentRunSessionId(),
    });
    const where = await _flushOrQueue(PICKUP_TABLE, row, { upsert: true });
    const id = stopIdentity(waypoint);
    if (id !== null) state.servicedStopIds.add(id);
    hooks.countPickupInSession(row);
    if (where === 'pending') showDriverToast('Pickup not saved yet — it will be sent when the connection is back', { tone: 'err', timeout: 4000 });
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

hooks.retryPendingWrites = retryPendingWrites;
hooks.flushOrQueue = _flushOrQueue;
hooks.showDriverToast = showDriverToast;
window.addEventListener('online', () => retryPendingWrites());
