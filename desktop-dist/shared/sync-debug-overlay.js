// The sync debug overlay that Shift+D opens in the driver app and the admin console:
// the attempt log and the page's environment as one text, built when the overlay opens,
// with copy and clear. The text goes in by textContent only: it holds server messages
// and addresses.
import { QUORVANEL_VERSION } from './version.js';
import { SYNC_DEBUG_CLEARED, buildSyncDebugText, isOverlayShortcut } from './sync-debug-log.js';

const PANEL_ID = 'sync-debug-panel';
const COPY_FEEDBACK_MS = 1500;

function serviceWorkerState(nav) {
  if (!nav || !('serviceWorker' in nav)) return 'unsupported';
  return nav.serviceWorker.controller ? 'controlling' : 'registered, not controlling';
}

function pageEnvironment(side, activeSyncs) {
  const nav = globalThis.navigator;
  return {
    versionLine: side === 'admin' ? `quorvanel admin v${QUORVANEL_VERSION}` : `quorvanel v${QUORVANEL_VERSION}`,
    side,
    location: String(globalThis.location?.href ?? ''),
    online: nav?.onLine ?? null,
    serviceWorker: serviceWorkerState(nav),
    shell: Boolean(globalThis.__QV_SHELL__),
    userAgent: nav?.userAgent ?? '',
    activeSyncs: activeSyncs ? [...activeSyncs()] : undefined,
  };
}

function isTextField(target) {
  if (!target || typeof target !== 'object') return false;
  const tag = String(target.tagName ?? '').toUpperCase();
  return tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT' || Boolean(target.isContentEditable);
}

function button(text, title) {
  const element = document.createElement('button');
  element.type = 'button';
  element.textContent = text;
  if (title) element.title = title;
  return element;
}

function panelStyle(panel) {
  Object.assign(panel.style, {
    position: 'fixed',
    top: '0',
    right: '0',
    bottom: '0',
    width: 'min(560px, 100vw)',
    background: '#0b1220',
    color: '#9cd2ff',
    font: '11px ui-monospace, SFMono-Regular, Menlo, Consolas, monospace',
    zIndex: '2147483647',
    display: 'flex',
    flexDirection: 'column',
    boxShadow: '-4px 0 16px rgba(0, 0, 0, 0.4)',
  });
}

// `debug`: the page's attempt log; `side`: "driver" or "admin"; `activeSyncs`: in the
// console, a function answering the route numbers whose sync runs.
export function installSyncDebugOverlay({ debug, side, activeSyncs = null }) {
  const close = () => document.getElementById(PANEL_ID)?.remove();

  function open() {
    const panel = document.createElement('div');
    panel.id = PANEL_ID;
    panel.setAttribute('role', 'dialog');
    panel.setAttribute('aria-label', 'Sync debug');
    panelStyle(panel);
    const header = document.createElement('div');
    Object.assign(header.style, { display: 'flex', gap: '8px', alignItems: 'center', padding: '8px', borderBottom: '1px solid #1f3350' });
    const title = document.createElement('strong');
    title.textContent = 'Sync debug';
    const hint = document.createElement('span');
    hint.textContent = 'Shift+D to close';
    hint.style.opacity = '0.7';
    hint.style.flex = '1';
    const copy = button('Copy all');
    copy.dataset.syncDebug = 'copy';
    const clear = button('Clear');
    clear.dataset.syncDebug = 'clear';
    const shut = button('×', 'Close');
    shut.dataset.syncDebug = 'close';
    header.append(title, hint, copy, clear, shut);
    const body = document.createElement('pre');
    body.className = 'sync-debug-text';
    Object.assign(body.style, { flex: '1', margin: '0', padding: '8px', overflow: 'auto', whiteSpace: 'pre-wrap', wordBreak: 'break-word' });
    body.textContent = buildSyncDebugText(debug, pageEnvironment(side, activeSyncs));
    panel.append(header, body);

    copy.addEventListener('click', async () => {
      let label = 'Copied ✓';
      try {
        await navigator.clipboard.writeText(body.textContent);
      } catch {
        label = 'Copy failed';
      }
      copy.textContent = label;
      setTimeout(() => {
        copy.textContent = 'Copy all';
      }, COPY_FEEDBACK_MS);
    });
    clear.addEventListener('click', () => {
      debug.clear();
      body.textContent = SYNC_DEBUG_CLEARED;
    });
    shut.addEventListener('click', close);
    document.body.appendChild(panel);
  }

  document.addEventListener('keydown', (event) => {
    if (!isOverlayShortcut(event, isTextField(event.target))) return;
    event.preventDefault();
    if (document.getElementById(PANEL_ID)) close();
    else open();
  });
}
