// The admin console's sync of one route onto this device: the route's progress bar
// (`sync-bar-N`) and its action cell (`route-sync-action-N`), which the route list draws
// and this module fills. The console's attempt log is kept here for the debug overlay.
import { syncRouteOffline as runSync } from '../shared/sync.js';
import { attemptFacts } from '../shared/sync-debug-log.js';
import { adminSyncDebug, runningSyncs } from './sync-debug.js';
import { deviceSyncedRoutes, isDeviceFullySynced, saveRouteOffline, loadRouteOffline } from '../apps/quorvanel/webapp/offline-store.js';

// A progress label as the bar shows it: a trailing " n/m" becomes the fraction, the text
// before it the label; any other label is shown at 0 of 1.
export function labelFraction(label) {
  const text = String(label ?? '');
  const match = /^(.*) (\d+)\/(\d+)$/.exec(text);
  if (match) return { done: Number(match[2]), total: Number(match[3]), label: match[1] };
  return { done: 0, total: 1, label: text };
}

export function barProgress(done, total, label) {
  const percent = total > 0 ? Math.round((done / total) * 100) : 0;
  return { width: `${percent}%`, text: total > 1 ? `${percent}% · ${label}` : label, done: total > 0 && done >= total };
}

function bar(routeNumber) {
  return document.getElementById(`sync-bar-${routeNumber}`);
}

function drawBar(routeNumber, { width, text, done = false, error = false }) {
  const element = bar(routeNumber);
  if (!element) return;
  let fill = element.querySelector('.sync-bar-fill');
  let label = element.querySelector('.sync-bar-label');
  if (!fill) {
    fill = document.createElement('div');
    fill.className = 'sync-bar-fill';
    label = document.createElement('div');
    label.className = 'sync-bar-label';
    element.replaceChildren(fill, label);
  }
  fill.style.width = width;
  label.textContent = text;
  element.classList.toggle('done', done);
  element.classList.toggle('error', error);
}

export function setSyncBarProgress(routeNumber, done, total, label) {
  drawBar(routeNumber, barProgress(done, total, label));
}

export function setSyncBarError(routeNumber, message) {
  drawBar(routeNumber, { width: '100%', text: `Error: ${message}`, error: true });
}

export function clearSyncBar(routeNumber) {
  const element = bar(routeNumber);
  if (!element) return;
  element.replaceChildren();
  element.classList.remove('done', 'error');
}

// `client`: the console's team-scoped backend client; `reloadAllTables`: its reload after
// a precompute; `tileBboxOf(routeNumber)`: the route's `tile_bbox` as the console loaded it.
export function mountRouteSync({ client, reloadAllTables, tileBboxOf }) {
  const running = runningSyncs;
  const syncDebug = adminSyncDebug;

  // The cell as the device check answered: the "Synced" mark, or a SYNC button. A cell
  // already showing that answer is left as it is.
  function showSyncAction(routeNumber, cell, synced) {
    if (synced) {
      clearSyncBar(routeNumber);
      if (cell.firstChild?.className === 'route-synced-mark' && cell.childNodes.length === 1) return;
      const mark = document.createElement('span');
      mark.className = 'route-synced-mark';
      mark.textContent = 'Synced';
      cell.replaceChildren(mark);
      return;
    }
    if (cell.firstChild?.className === 'route-sync-btn' && cell.childNodes.length === 1) return;
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'route-sync-btn';
    button.textContent = 'SYNC';
    button.addEventListener('click', (event) => {
      event.stopPropagation();
      void syncRouteOffline(routeNumber);
    });
    cell.replaceChildren(button);
  }

  const cellOf = (routeNumber) => document.getElementById(`route-sync-action-${routeNumber}`);

  async function updateRouteSyncAction(routeNumber) {
    if (running.has(routeNumber)) return;
    const cell = cellOf(routeNumber);
    if (!cell) return;
    let synced = false;
    try {
      synced = await isDeviceFullySynced(routeNumber, tileBboxOf?.(routeNumber) ?? null);
    } catch (error) {
      console.warn('Device sync state unreadable:', error);
    }
    if (running.has(routeNumber)) return;
    showSyncAction(routeNumber, cell, synced);
  }

  // The cells of one drawing of the route list, from one read of the device store; the
  // answer is dropped when `current()` no longer holds (a newer drawing asks again).
  async function updateRouteSyncActions(routeNumbers, current = () => true) {
    const asked = routeNumbers.filter((n) => !running.has(n) && cellOf(n));
    if (asked.length === 0) return;
    let synced = new Set();
    try {
      synced = await deviceSyncedRoutes(asked.map((n) => ({ routeNumber: n, tileBbox: tileBboxOf?.(n) ?? null })));
    } catch (error) {
      console.warn('Device sync state unreadable:', error);
    }
    if (!current()) return;
    for (const n of asked) {
      const cell = cellOf(n);
      if (cell && !running.has(n)) showSyncAction(n, cell, synced.has(n));
    }
  }

  async function syncRouteOffline(routeNumber) {
    running.add(routeNumber);
    const attempt = syncDebug.startAttempt(attemptFacts('admin', routeNumber));
    const onProgress = (label) => {
      syncDebug.push('progress', label, attempt);
      const { done, total, label: text } = labelFraction(label);
      setSyncBarProgress(routeNumber, done, total, text);
    };
    try {
      const result = await runSync({
        routeNumber,
        supabase: client,
        deps: { saveRouteOffline, loadRouteOffline, refreshRouteMeta: reloadAllTables },
        onProgress,
      });
      syncDebug.finishAttempt(result, attempt);
      if (result.ok) {
        const total = result.tileResult?.total || 1;
        setSyncBarProgress(routeNumber, total, total, 'Synced ✓');
      } else {
        setSyncBarError(routeNumber, `${result.reason || 'unknown'} (Shift+D for details)`);
      }
    } catch (error) {
      syncDebug.recordError(error, attempt);
      setSyncBarError(routeNumber, `${error?.message ?? error} (Shift+D for details)`);
    } finally {
      running.delete(routeNumber);
      await updateRouteSyncAction(routeNumber);
    }
  }

  return { syncRouteOffline, updateRouteSyncAction, updateRouteSyncActions, runningSyncs: running, syncDebug };
}
