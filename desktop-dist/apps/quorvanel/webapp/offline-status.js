// The start gate, the offline status (CONFIG button and sheet), the driver app's route
// sync, the check in front of every run start, the route notes, the return to the route
// list and the warning toast. The gate reads only the last sync status, never waits for
// one: a route is startable once a refresh has found it ready on this device.
import { state } from './state.js';
import { el } from './markup.js';
import { hooks } from './hooks.js';
import { backendClient } from './backend.js';
import { getOfflineStatus, loadRouteOffline, saveRouteOffline } from './offline-store.js';
import { loadUserWaypoints } from './route-load.js';
import { buildDisplayList } from './stop-records.js';
import { getRouteSyncStatus, syncRouteOffline } from '../../../shared/sync.js';
import { attemptFacts, createSyncDebugLog } from '../../../shared/sync-debug-log.js';
import { installSyncDebugOverlay } from '../../../shared/sync-debug-overlay.js';
import { buildAdminReturnUrl } from '../../../shared/navigation.js';
import { QUORVANEL_VERSION } from '../../../shared/version.js';
import { holdFocus } from '../../../shared/dialog-focus.js';
import { notSyncedLine, startRefusedText, syncedAgoText, syncLabelPercent } from './offline-status-rules.js';

const FADE_MS = 300;
const TOAST_MS = 6000;
const TOAST_FADE_MS = 400;
const BLOCKED_TOOLTIP = 'Route not fully synced — sync now to start';

export const syncDebug = createSyncDebugLog({ maxAttempts: 10, maxLog: 200 });
window._syncDebug = syncDebug;

const sheet = () => document.getElementById('offline-footer');
const configButton = () => document.getElementById('nav-config-toggle');

function setConfigState(value) {
  configButton()?.setAttribute('data-state', value);
}

// --- Warning toast ---------------------------------------------------------------

export function _showOfflineWarning(text) {
  const toast = el('div', { className: 'offline-warning', text, attrs: { role: 'alert' } });
  document.body.append(toast);
  requestAnimationFrame(() => toast.classList.add('visible'));
  setTimeout(() => {
    toast.classList.remove('visible');
    setTimeout(() => toast.remove(), TOAST_FADE_MS);
  }, TOAST_MS);
}

// --- CONFIG sheet ----------------------------------------------------------------

let sheetRendered = false;
// While the sheet is open it holds the focus: it stands before the directions bar in
// the page, so without it Tab from CONFIG would walk the bar, the map and the panels
// first. Closing it gives the focus back to CONFIG.
let releaseSheetFocus = null;

function hideSheet() {
  const footer = sheet();
  if (footer) {
    footer.hidden = true;
    footer.classList.remove('visible');
  }
  releaseSheetFocus?.();
  releaseSheetFocus = null;
  hooks.stopCameraPreviews();
}

function showSheet() {
  const footer = sheet();
  if (!footer) return;
  footer.hidden = false;
  footer.classList.add('visible');
  releaseSheetFocus ??= holdFocus(footer, { returnTo: configButton(), onEscape: hideSheet });
}

function renderSheet(status) {
  const footer = sheet();
  if (!footer) return;
  hooks.stopCameraPreviews();
  const ready = Boolean(status?.allReady);
  const heading = !status ? '○ CONFIG UNAVAILABLE' : ready ? '● CONFIG READY' : '○ NEEDS SYNC';
  // The content is drawn anew on every refresh: the focus inside stays inside.
  const hadFocus = footer.contains(document.activeElement);
  const done = el('button', { className: 'config-done', text: 'Done', attrs: { type: 'button' } });
  done.addEventListener('click', (event) => {
    event.stopPropagation();
    hideSheet();
  });
  const rows = (status?.items ?? []).map((item) =>
    el('div', { className: `offline-item ${item.ok ? 'ok' : 'missing'}`, attrs: { 'data-key': item.key } }, [
      el('span', { className: 'offline-mark', text: item.ok ? '✓' : '✗' }),
      el('span', { className: 'offline-label', text: item.label }),
      ...(item.detail ? [el('span', { className: 'offline-detail', text: item.detail })] : []),
    ]),
  );
  const content = el('div', { className: 'offline-footer-content' }, [
    el('div', { className: 'config-header', attrs: { 'data-state': ready ? 'ready' : 'needs-sync' } }, [
      el('span', { className: 'config-title', text: heading, attrs: { id: 'config-title' } }),
      done,
    ]),
    el('div', { className: 'offline-section-title', text: 'Offline Sync' }),
    ...rows,
    el('div', { className: 'offline-synced-at', text: syncedAgoText(status?.syncedAt ?? null) }),
  ]);
  if (!ready) {
    const button = el('button', { className: 'offline-sync-btn', text: 'Sync now', attrs: { type: 'button', 'data-offline-sync': '' } });
    button.addEventListener('click', (event) => {
      event.stopPropagation();
      void syncOfflineNow(state.routeNumber);
    });
    content.append(button);
  }
  const sections = ['gps', 'keypad', 'camera'].map((name) => el('div', { className: `config-section config-${name}` }));
  content.append(...sections);
  footer.replaceChildren(content);
  hooks.renderGpsConfigSection(sections[0]);
  hooks.renderKeypadConfigSection(sections[1]);
  hooks.renderCameraConfigSection(sections[2]);
  sheetRendered = true;
  if (hadFocus) done.focus({ preventScroll: true });
  if (!state.routeStarted) hideSheet();
}

export async function _toggleOfflineFooter() {
  const footer = sheet();
  if (!footer) return;
  if (!footer.hidden) {
    hideSheet();
    return;
  }
  if (!sheetRendered) {
    await updateOfflineStatusPanel();
    showSheet();
    return;
  }
  // Open first: the sections refresh only what an open sheet shows.
  showSheet();
  hooks.refreshGpsConfigSection();
  hooks.refreshCameraConfigSection();
}

// --- Status refresh --------------------------------------------------------------

async function tileBoxOfRoute(routeNumber) {
  if (state.loadedTileBbox) return state.loadedTileBbox;
  try {
    return (await loadRouteOffline(routeNumber))?.meta?.tile_bbox ?? null;
  } catch {
    return null;
  }
}

export async function updateOfflineStatusPanel() {
  const routeNumber = state.routeNumber;
  let status;
  try {
    status = await getRouteSyncStatus({
      routeNumber,
      deps: { getOfflineStatus, getTileBboxFromOffline: tileBoxOfRoute },
    });
  } catch (error) {
    console.warn('Sync status unavailable:', error);
    state.lastSyncStatus = null;
    renderSheet(null);
    setConfigState('error');
    _refreshGoButtonGate();
    return null;
  }
  state.lastSyncStatus = status;
  renderSheet(status);
  if (!state.syncRunning) setConfigState(status.allReady ? 'ready' : 'needs-sync');
  _refreshGoButtonGate();
  return status;
}

// --- The driver's sync -----------------------------------------------------------

export async function syncOfflineNow(routeNumber) {
  if (state.syncRunning) return;
  state.syncRunning = true;
  const attempt = syncDebug.startAttempt(attemptFacts('driver', routeNumber));
  const buttons = [...document.querySelectorAll('[data-offline-sync], [data-sync-start]')];
  const labels = buttons.map((button) => button.textContent);
  for (const button of buttons) {
    button.disabled = true;
    button.style.setProperty('--sync-progress', '0%');
  }
  setConfigState('syncing');
  const onProgress = (label) => {
    syncDebug.push('progress', label, attempt);
    const percent = `${syncLabelPercent(label)}%`;
    for (const button of buttons) {
      button.textContent = label || 'Syncing…';
      button.style.setProperty('--sync-progress', percent);
    }
  };
  try {
    const result = await syncRouteOffline({
      routeNumber,
      supabase: backendClient(),
      deps: { saveRouteOffline, loadRouteOffline },
      onProgress,
    });
    syncDebug.finishAttempt(result, attempt);
    if (!result.ok) {
      _showOfflineWarning(`Sync failed: ${result.reason || 'unknown error'} — press Shift+D for details`);
    } else {
      state.tilePrefetchDone = true;
      await loadUserWaypoints();
    }
  } catch (error) {
    syncDebug.recordError(error, attempt);
    console.warn('Sync failed:', error);
    _showOfflineWarning(`Sync failed: ${error?.message ?? error} — press Shift+D for details`);
  } finally {
    state.syncRunning = false;
    buttons.forEach((button, i) => {
      button.disabled = false;
      button.textContent = labels[i];
      button.style.removeProperty('--sync-progress');
    });
    await updateOfflineStatusPanel();
  }
}

// --- Start gate ------------------------------------------------------------------

const gatePopup = () => document.getElementById('arrival-popup');
const MODAL = { role: 'dialog', 'aria-modal': 'true' };

function fadeOutPopup(popup) {
  popup.classList.remove('visible');
  setTimeout(() => popup.remove(), FADE_MS);
}

function goLabel(popup) {
  return popup.dataset.purpose === 'route-restart' ? 'RESTART →' : 'GO →';
}

function startRun() {
  window.startRoute?.();
}

function startSync(event) {
  event.stopPropagation();
  event.preventDefault();
  hideSheet();
  void syncOfflineNow(state.routeNumber);
}

// The gate's main button in its ready or blocked form; one handler that asks the
// button's current form, so a refresh never stacks listeners.
function applyGate(popup) {
  const button = popup.querySelector('#route-go-btn');
  if (!button) return;
  const status = state.lastSyncStatus;
  const ready = Boolean(status?.allReady);
  let line = popup.querySelector('.gate-not-synced');
  if (ready) {
    button.classList.remove('sync-start-btn');
    button.removeAttribute('data-go-blocked');
    button.removeAttribute('data-sync-start');
    button.removeAttribute('title');
    button.textContent = goLabel(popup);
    line?.remove();
    return;
  }
  button.classList.add('sync-start-btn');
  button.setAttribute('data-go-blocked', '1');
  button.setAttribute('data-sync-start', '');
  button.title = BLOCKED_TOOLTIP;
  if (!state.syncRunning) button.textContent = 'SYNC';
  if (!line) {
    line = el('div', { className: 'gate-not-synced' });
    popup.querySelector('.gate-heading').after(line);
  }
  line.textContent = notSyncedLine(status?.missing ?? []);
}

export function _refreshGoButtonGate() {
  const popup = gatePopup();
  if (popup && popup.classList.contains('route-gate')) applyGate(popup);
}

export function _showRouteGatePopup({ restart = false, waypoint = null } = {}) {
  if (gatePopup()) return;
  state.arrivalPopupShown = true;
  const name = state.loadedRouteName || waypoint?.label || waypoint?.address || '';
  const heading = el('div', { className: 'gate-heading', attrs: { id: 'route-gate-heading' } });
  heading.append(restart ? 'Ready to run ' : 'Ready to start ', el('b', { text: name }), restart ? ' again?' : '');
  const back = el('button', { className: 'gate-back', text: 'BACK', attrs: { type: 'button' } });
  back.addEventListener('click', (event) => {
    event.stopPropagation();
    returnToRouteList();
  });
  const go = el('button', { text: restart ? 'RESTART →' : 'GO →', attrs: { id: 'route-go-btn', type: 'button' } });
  go.addEventListener('click', (event) => {
    if (go.hasAttribute('data-sync-start')) startSync(event);
    else {
      event.stopPropagation();
      // The gate fades out after GO: a second tap in the same sequence starts nothing.
      if (!state.routeStarted) startRun();
    }
  });
  const card = el('div', { className: 'arrival-card' }, [heading]);
  if (!restart && state.loadedRouteNotes) card.append(el('div', { className: 'gate-notes', text: state.loadedRouteNotes }));
  card.append(
    el('div', { className: 'gate-buttons' }, [back, go]),
    el('div', { className: 'gate-version', text: `v${QUORVANEL_VERSION}` }),
  );
  const popup = el('div', { className: 'arrival-popup route-gate', attrs: { id: 'arrival-popup', ...MODAL, 'aria-labelledby': 'route-gate-heading' } }, [card]);
  popup.dataset.purpose = restart ? 'route-restart' : 'route-start';
  popup.addEventListener('click', (event) => event.stopPropagation());
  document.body.append(popup);
  applyGate(popup);
  holdFocus(popup, { first: go, trap: true });
  requestAnimationFrame(() => popup.classList.add('visible'));
  if (!state.lastSyncStatus?.allReady) hideSheet();
}

export function showStartRoutePopup(waypoint, { restart = false } = {}) {
  _showRouteGatePopup({ restart, waypoint });
}

export function presentRouteStartPrompt() {
  if (state.captureMode) {
    hooks.presentCaptureGate();
    return;
  }
  if (state.waypoints.length === 0 || gatePopup() || state.routeStarted) return;
  const list = buildDisplayList(state.waypoints);
  const index = Math.min(Math.max(0, state.currentStopIndex), list.length - 1);
  showStartRoutePopup(list[index] ?? list[0]);
}

// Every way of starting a run passes here first; true refuses the start.
export function routeStartBlocked() {
  const status = state.lastSyncStatus;
  if (status?.allReady) return false;
  _showOfflineWarning(startRefusedText(status?.missing ?? []));
  showSheet();
  return true;
}

// --- Return, notes ---------------------------------------------------------------

export function returnToRouteList() {
  if (state.captureMode && state.captureSource !== 'driver') {
    window.location.href = buildAdminReturnUrl(state.routeNumber, {
      adminPath: '../../../admin/',
      captureSessionId: hooks.captureSessionId(),
    });
    return;
  }
  const params = new URLSearchParams();
  if (state.driverId) params.set('driver', state.driverId);
  if (state.truckId) params.set('truck', state.truckId);
  const query = params.toString();
  window.location.href = `../../../index.html${query ? `?${query}` : ''}`;
}

export function showRouteNotesPopup() {
  const notes = state.loadedRouteNotes;
  if (!notes) return;
  gatePopup()?.remove();
  const close = el('button', { className: 'notes-close', text: 'CLOSE', attrs: { type: 'button' } });
  const title = el('div', { className: 'notes-heading' });
  title.append(el('b', { text: state.loadedRouteName || 'Route' }), ' notes');
  const popup = el('div', { className: 'arrival-popup route-notes', attrs: { id: 'arrival-popup' } }, [
    el('div', { className: 'arrival-card' }, [title, el('div', { className: 'notes-text', text: notes }), close]),
  ]);
  popup.dataset.purpose = 'route-notes';
  const dismiss = () => fadeOutPopup(popup);
  close.addEventListener('click', (event) => {
    event.stopPropagation();
    dismiss();
  });
  popup.addEventListener('click', (event) => {
    event.stopPropagation();
    if (event.target === popup) dismiss();
  });
  document.body.append(popup);
  requestAnimationFrame(() => popup.classList.add('visible'));
}

// --- Wiring ----------------------------------------------------------------------

hooks.refreshSyncStatus = updateOfflineStatusPanel;
hooks.presentRouteStartPrompt = presentRouteStartPrompt;
hooks.showStartRoutePopup = showStartRoutePopup;
hooks.openRouteNotesPopup = showRouteNotesPopup;
hooks.routeStartBlocked = routeStartBlocked;
hooks.showOfflineWarning = _showOfflineWarning;
hooks.returnToRouteList = returnToRouteList;
hooks.setupSyncDebugLog = () => installSyncDebugOverlay({ debug: syncDebug, side: 'driver' });
window.returnToRouteList = returnToRouteList;
window.showRouteNotesPopup = showRouteNotesPopup;

configButton()?.addEventListener('click', (event) => {
  event.stopPropagation();
  void _toggleOfflineFooter();
});
