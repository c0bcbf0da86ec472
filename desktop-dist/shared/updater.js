// Update checks and the update toast for the desktop pages. The shell's update facility
// fetches, verifies and installs; this module decides when to look and how to offer what
// it finds. Outside the desktop shell every entry point does nothing.

import { QUORVANEL_VERSION } from './version.js';

export const CHECK_INTERVAL_MS = 4 * 60 * 60 * 1000;
export const RECHECK_AFTER_LATER_MS = 30 * 60 * 1000;
export const STATE_KEY = 'quorvanel_updater_state';

const FIRST_CHECK_DELAY_MS = 4000;
const ONLINE_CHECK_DELAY_MS = 2000;
const UP_TO_DATE_CLOSE_MS = 4000;
const FAILURE_CLOSE_MS = 6000;
const LEAVE_REMOVE_MS = 180;
const TOAST_ID = 'quorvanel-update-toast';
const STYLE_ID = 'qv-update-style';

let started = false;
// The check whose request is out: { outcome, manualShown }. Checks asked for meanwhile
// share its outcome instead of sending a second request.
let inFlight = null;
let pending = null;
// The toast on screen: { element, kind, installing }.
let toast = null;
let styleAdded = false;

function isInShell() {
  return Boolean(globalThis.__QV_SHELL__);
}

function call(name, args) {
  return globalThis.__QV_SHELL__.core.call(name, args);
}

function errorText(error) {
  if (typeof error === 'string') return error;
  return String(error?.message ?? error);
}

function readState() {
  try {
    const value = JSON.parse(localStorage.getItem(STATE_KEY) ?? '{}');
    return value && typeof value === 'object' && !Array.isArray(value) ? value : {};
  } catch {
    return {};
  }
}

function saveState(fields) {
  try {
    localStorage.setItem(STATE_KEY, JSON.stringify({ ...readState(), ...fields }));
  } catch {
    // Storage full or blocked: the next check simply offers the update again.
  }
}

function routeActive() {
  return globalThis.__quorvanelRouteActive === true;
}

function recentlyDismissed(version) {
  const { dismissedVersion, dismissedAt } = readState();
  return (
    dismissedVersion === version &&
    Number.isFinite(dismissedAt) &&
    Date.now() - dismissedAt < RECHECK_AFTER_LATER_MS
  );
}

// Starts the background checks; only the first call on a page counts.
export function initAutoUpdate({ firstCheckDelayMs } = {}) {
  if (started) return;
  started = true;
  if (!isInShell()) return;
  const silent = () => {
    void runCheck(true);
  };
  const delay = Number.isFinite(firstCheckDelayMs) ? firstCheckDelayMs : FIRST_CHECK_DELAY_MS;
  setTimeout(() => {
    silent();
    setInterval(silent, CHECK_INTERVAL_MS);
  }, delay);
  window.addEventListener('online', () => setTimeout(silent, ONLINE_CHECK_DELAY_MS));
  window.addEventListener('quorvanel-route-completed', () => {
    if (pending && toast?.kind !== 'update') showUpdateToast(pending);
  });
}

// A manual check: resolves with { available, version?, currentVersion, error? }.
export function checkNow() {
  return runCheck(false);
}

async function runCheck(silent) {
  if (!isInShell()) return { available: false, currentVersion: QUORVANEL_VERSION };
  if (inFlight) {
    const flight = inFlight;
    const outcome = await flight.outcome;
    if (!silent && !flight.manualShown) {
      flight.manualShown = true;
      present(outcome, false);
    }
    return result(outcome);
  }
  const flight = { outcome: requestCheck(), manualShown: !silent };
  inFlight = flight;
  try {
    const outcome = await flight.outcome;
    present(outcome, silent);
    return result(outcome);
  } finally {
    inFlight = null;
  }
}

// The request and what every caller shares: the pending update, the stored sighting
// and the one warning. Never rejects.
async function requestCheck() {
  try {
    const reply = await call('updater.check', { headers: [] });
    if (reply == null) return { reply: null };
    pending = reply;
    saveState({ lastSeenVersion: reply.version, lastSeenAt: Date.now() });
    return { reply };
  } catch (error) {
    const message = errorText(error);
    console.warn('[updater] check failed:', message);
    return { error: message };
  }
}

function present({ reply, error }, silent) {
  if (error !== undefined) {
    if (!silent) showFailureToast(error);
  } else if (reply === null) {
    if (!silent) showUpToDateToast();
  } else if (!routeActive() && !(silent && recentlyDismissed(reply.version))) {
    showUpdateToast(reply);
  }
}

function result({ reply, error }) {
  if (error !== undefined) return { available: false, currentVersion: QUORVANEL_VERSION, error };
  if (reply === null) return { available: false, currentVersion: QUORVANEL_VERSION };
  return {
    available: true,
    version: reply.version,
    currentVersion: reply.currentVersion ?? QUORVANEL_VERSION,
  };
}

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function button(className, text, onClick) {
  const node = element('button', className, text);
  node.type = 'button';
  node.addEventListener('click', onClick);
  return node;
}

function closeButton(onClick) {
  const node = button('qv-update-close', '×', onClick);
  node.setAttribute('aria-label', 'Dismiss');
  return node;
}

// Replaces whatever toast is up, except one whose install is running: that one stays
// until the program restarts or the install fails.
function mountToast(kind, title, closeControl, ...parts) {
  if (toast?.installing) return null;
  addStyle();
  document.getElementById(TOAST_ID)?.remove();
  const node = element('div', 'qv-update-toast');
  node.id = TOAST_ID;
  node.setAttribute('role', 'status');
  const head = element('div', 'qv-update-head');
  head.append(element('div', 'qv-update-title', title), closeControl);
  node.append(head, ...parts);
  document.body.append(node);
  toast = { element: node, kind, installing: false };
  return toast;
}

function closeToast(node) {
  if (!node.isConnected || node.classList.contains('is-leaving')) return;
  node.classList.add('is-leaving');
  if (toast?.element === node) toast = null;
  setTimeout(() => node.remove(), LEAVE_REMOVE_MS);
}

function closeLater(shown, ms) {
  if (shown) setTimeout(() => closeToast(shown.element), ms);
}

function showUpToDateToast() {
  let shown = null;
  shown = mountToast(
    'up-to-date',
    "You're up to date",
    closeButton(() => closeToast(shown.element)),
    element('div', 'qv-update-body', `Quorvanel ${QUORVANEL_VERSION} is the latest version.`),
  );
  closeLater(shown, UP_TO_DATE_CLOSE_MS);
}

function showFailureToast(message) {
  let shown = null;
  shown = mountToast(
    'failure',
    'Update check failed',
    closeButton(() => closeToast(shown.element)),
    element('div', 'qv-update-body', message),
  );
  closeLater(shown, FAILURE_CLOSE_MS);
}

function showUpdateToast(update) {
  let shown = null;
  const dismiss = () => {
    saveState({ dismissedVersion: update.version, dismissedAt: Date.now() });
    closeToast(shown.element);
  };
  const close = closeButton(dismiss);
  const later = button('qv-btn', 'Later', dismiss);
  const install = button('qv-btn qv-primary', 'Install & Restart', () => {
    void runInstall(shown, update, { close, later, install, body });
  });
  const body = element(
    'div',
    'qv-update-body',
    'A new version is ready to install. The app will restart automatically.',
  );
  const actions = element('div', 'qv-update-actions');
  actions.append(later, install);
  shown = mountToast(
    'update',
    `Quorvanel ${update.version} available`,
    close,
    body,
    element('div', 'qv-update-meta', `Currently running ${QUORVANEL_VERSION}`),
    actions,
  );
}

async function runInstall(shown, update, controls) {
  const { close, later, install, body } = controls;
  shown.installing = true;
  for (const control of [close, later, install]) control.disabled = true;
  install.textContent = 'Downloading…';
  let progress = shown.element.querySelector('.qv-update-progress');
  if (!progress) {
    progress = element('div', 'qv-update-progress');
    progress.append(element('div'));
    body.after(progress);
  }
  const bar = progress.firstElementChild;
  bar.style.width = '0%';

  try {
    const Channel = globalThis.__QV_SHELL__.core.Channel;
    if (typeof Channel !== 'function') throw new Error('The channel facility is unavailable');
    let total = 0;
    let received = 0;
    const channel = new Channel();
    channel.onmessage = (message) => {
      const data = message?.data ?? {};
      if (message?.event === 'Started') {
        total = Number(data.contentLength) || 0;
      } else if (message?.event === 'Progress') {
        received += Number(data.chunkLength) || 0;
        if (total > 0) {
          const percent = Math.min(100, Math.round((received / total) * 100));
          bar.style.width = `${percent}%`;
          install.textContent = `Downloading ${percent}%`;
        }
      } else if (message?.event === 'Finished') {
        bar.style.width = '100%';
        install.textContent = 'Installing…';
      }
    };
    await call('updater.download_and_install', { onEvent: channel, rid: update.rid });
    install.textContent = 'Restarting…';
    await call('process.restart');
  } catch (error) {
    const message = errorText(error);
    console.error('[updater] install failed:', message);
    shown.installing = false;
    for (const control of [close, later, install]) control.disabled = false;
    install.textContent = 'Retry install';
    body.textContent = `Install failed: ${message}`;
  }
}

function addStyle() {
  if (styleAdded) return;
  styleAdded = true;
  const style = document.createElement('style');
  style.id = STYLE_ID;
  style.textContent = `
.qv-update-toast { position: fixed; right: 18px; bottom: 18px; z-index: 99999; box-sizing: border-box;
  width: 340px; max-width: calc(100vw - 36px); padding: 14px 16px; border-radius: 14px;
  background: var(--panel, #fffffb); color: var(--text, #201912);
  border: 1px solid var(--line, rgba(32, 25, 18, 0.1)); box-shadow: 0 18px 48px rgba(0, 0, 0, 0.25);
  font-family: "Helvetica Neue", Helvetica, Arial, sans-serif; font-size: 14px;
  animation: qv-toast-in 220ms ease-out; }
.qv-update-toast.is-leaving { animation: qv-toast-out 160ms ease-in forwards; }
@keyframes qv-toast-in { from { opacity: 0; transform: translateY(16px); } to { opacity: 1; transform: none; } }
@keyframes qv-toast-out { from { opacity: 1; transform: none; } to { opacity: 0; transform: translateY(16px); } }
.qv-update-head { display: flex; align-items: center; justify-content: space-between; gap: 8px; }
.qv-update-title { font-weight: 700; font-size: 15px; overflow-wrap: anywhere; }
.qv-update-close { border: 0; background: transparent; color: var(--muted, #78695d); font-size: 20px;
  line-height: 1; cursor: pointer; padding: 2px 6px; }
.qv-update-body { margin-top: 6px; line-height: 1.4; overflow-wrap: anywhere; }
.qv-update-meta { margin-top: 4px; font-size: 12px; color: var(--muted, #78695d); }
.qv-update-progress { margin-top: 10px; height: 6px; border-radius: 3px; overflow: hidden;
  background: var(--panel-3, #efe9df); }
.qv-update-progress > div { height: 100%; width: 0; background: #3b82f6; transition: width 120ms linear; }
.qv-update-actions { display: flex; justify-content: flex-end; gap: 8px; margin-top: 12px; }
.qv-btn { padding: 7px 12px; border-radius: 8px; border: 1px solid var(--line, rgba(32, 25, 18, 0.1));
  background: var(--panel-2, #f7f3ec); color: var(--text, #201912); cursor: pointer; font: inherit; }
.qv-btn:hover:not(:disabled) { background: var(--panel-3, #efe9df); }
.qv-btn:disabled { opacity: 0.6; cursor: default; }
.qv-btn.qv-primary { background: #3b82f6; border-color: #3b82f6; color: #fff; }
.qv-btn.qv-primary:hover:not(:disabled) { background: #2563eb; border-color: #2563eb; }
`;
  document.head.appendChild(style);
}
