// Camera configuration: listing the machine's video inputs with the camera permission,
// the texts and states of the driver's camera section, the side select options and the
// modal camera picker of the admin console's truck editor. Device labels are outside
// text: they reach markup only escaped, and the picker sets them as text.
import { matchUsbVideoDevice, persistableCamDeviceId, usbDeviceIdsMatch } from './cam-provider.js';
import { normalizeTruckCamConfig, truckCamColumnsFromConfig } from './truck-cam-config.js';

export { persistableCamDeviceId };
// The keypad section of the same sheet shows its rows with these.
export { keypadConfigRows, keypadLastPressLabel, resolveKeypadTestPress } from './driver-keypad.js';

export const CAM_SIDE_LABELS = Object.freeze({ left: 'Left', right: 'Right' });

const trimmed = (value) => (value === undefined || value === null ? '' : String(value).trim());

export function normalizeVideoInput(device) {
  return {
    deviceId: trimmed(device?.deviceId ?? device?.id),
    groupId: trimmed(device?.groupId),
    label: trimmed(device?.label),
    kind: trimmed(device?.kind) || 'videoinput',
  };
}

function videoInputs(devices) {
  return (devices ?? []).map(normalizeVideoInput).filter((v) => v.kind === 'videoinput' && (v.deviceId || v.label));
}

export function classifyCamPermission(error) {
  return error?.name === 'NotAllowedError' || error?.name === 'PermissionDeniedError' ? 'denied' : 'error';
}

const messageOf = (error) => error?.message || String(error ?? '');

// Opening (and closing at once) a stream first is what makes the web view grant access
// and reveal the inputs' ids and labels.
export async function enumerateUvcVideoInputs(mediaDevices = globalThis.navigator?.mediaDevices) {
  if (typeof mediaDevices?.enumerateDevices !== 'function') {
    return { ok: false, permission: 'unavailable', videos: [], error: 'MediaDevices not available' };
  }
  const canStream = typeof mediaDevices.getUserMedia === 'function';
  if (canStream) {
    try {
      const stream = await mediaDevices.getUserMedia({ video: true, audio: false });
      for (const track of stream.getTracks()) track.stop();
    } catch (error) {
      let videos = [];
      try {
        videos = videoInputs(await mediaDevices.enumerateDevices());
      } catch {
        // The refusal is the answer; the listing adds nothing.
      }
      return { ok: false, permission: classifyCamPermission(error), videos, error: messageOf(error) };
    }
  }
  try {
    return { ok: true, permission: canStream ? 'granted' : 'unavailable', videos: videoInputs(await mediaDevices.enumerateDevices()) };
  } catch (error) {
    return { ok: false, permission: 'error', videos: [], error: messageOf(error) };
  }
}

export function mockEnumerateResult() {
  return {
    ok: true,
    permission: 'granted',
    videos: [
      { deviceId: 'mock-left', groupId: 'mock', label: 'Mock left', kind: 'videoinput' },
      { deviceId: 'mock-right', groupId: 'mock', label: 'Mock right', kind: 'videoinput' },
    ],
  };
}

// --- Health, permission and listing lines ------------------------------------------
// States are the sheet's status colours: ok (green), warning (amber), bad (red).

const HEALTH = {
  mock: ['Mock (healthy)', 'ok'],
  'permission-denied': ['Permission denied', 'bad'],
  unavailable: ['Not available', 'bad'],
  'not-mapped': ['Not mapped', 'warning'],
  present: ['Present', 'ok'],
  missing: ['Missing', 'bad'],
};

export function camHealthStatusLabel(status) {
  return HEALTH[status]?.[0] ?? '--';
}

export function classifyCamSideHealth({ provider, permission, canCapture = true, deviceId, videos } = {}) {
  let status;
  if (String(provider ?? '').toLowerCase() === 'mock') status = 'mock';
  else if (permission === 'denied') status = 'permission-denied';
  else if (permission === 'unavailable' || !canCapture) status = 'unavailable';
  else if (!trimmed(deviceId)) status = 'not-mapped';
  else status = matchUsbVideoDevice(videos, deviceId) ? 'present' : 'missing';
  return { status, label: camHealthStatusLabel(status), state: HEALTH[status][1] };
}

export function camConnectionLabel({ provider, permission, left, right } = {}) {
  const both = left?.status === 'present' && right?.status === 'present';
  const state = both ? 'ok' : 'warning';
  if (String(provider ?? '').toLowerCase() === 'mock') return { text: 'Mock provider (no hardware)', state };
  if (permission === 'denied') return { text: 'Permission denied', state };
  if (permission === 'unavailable') return { text: 'Not available on this device', state };
  if (both) return { text: 'Both sides present', state };
  return { text: `L ${left?.label ?? '--'} · R ${right?.label ?? '--'}`, state };
}

const PERMISSION = {
  granted: ['Granted', 'ok'],
  denied: ['Permission denied', 'bad'],
  unavailable: ['Not available', 'bad'],
  error: ['Enumerate failed', 'bad'],
};

export function camPermissionLabel(permission) {
  return PERMISSION[permission]?.[0] ?? '--';
}

// The colour class of a state, the one the sheet's GPS section uses too.
export function camStateClass(state) {
  return state === 'ok' ? 'gps-val-ok' : state === 'warning' ? 'gps-val-warn' : state === 'bad' ? 'gps-val-bad' : '';
}

export function camPermissionCss(permission) {
  return camStateClass(PERMISSION[permission]?.[1] ?? '');
}

export function videoInputDisplayLabel(video) {
  const label = trimmed(video?.label);
  if (label) return label;
  const id = trimmed(video?.deviceId);
  if (id.length > 10) return `Camera ${id.slice(0, 8)}…`;
  if (id) return `Camera ${id}`;
  return 'Camera';
}

export function detectedCamerasSummary(videos, config) {
  const list = videos ?? [];
  if (list.length > 0) return { text: list.map(videoInputDisplayLabel).join(', '), state: 'ok' };
  const c = normalizeTruckCamConfig(config);
  return { text: '(none detected)', state: c.leftDeviceId || c.rightDeviceId ? 'bad' : '' };
}

// --- Select options ----------------------------------------------------------------

export function buildCamSideSelectOptions({ videos, selectedId, side } = {}) {
  const wanted = trimmed(selectedId);
  const match = wanted ? matchUsbVideoDevice(videos, wanted) : null;
  const options = [{ value: '', label: `— Select ${side === 'right' ? 'right' : 'left'} camera —`, selected: !wanted }];
  const seen = new Set(['']);
  let anySelected = false;
  for (const video of videos ?? []) {
    const value = trimmed(video.deviceId) || trimmed(video.label);
    if (seen.has(value)) continue;
    seen.add(value);
    const selected = Boolean(wanted) && !anySelected && (video === match || usbDeviceIdsMatch(video.deviceId, wanted));
    anySelected = anySelected || selected;
    options.push({ value, label: videoInputDisplayLabel(video), selected });
  }
  if (wanted && !anySelected) options.push({ value: wanted, label: `Configured (missing): ${wanted}`, selected: true });
  return options;
}

export function escapeHtmlAttr(text) {
  return String(text ?? '')
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;');
}

export function renderSelectOptionsHtml(options) {
  return (options ?? [])
    .map((o) => `<option value="${escapeHtmlAttr(o.value)}"${o.selected ? ' selected' : ''}>${escapeHtmlAttr(o.label)}</option>`)
    .join('');
}

export function resolveSelectedVideo(videos, value) {
  const wanted = trimmed(value);
  if (!wanted) return null;
  return (
    matchUsbVideoDevice(videos, wanted) ??
    (videos ?? []).find((v) => v.deviceId === wanted || v.label === wanted) ?? { deviceId: wanted, groupId: '', label: '', kind: 'videoinput' }
  );
}

export function camPreviewConstraints(deviceId) {
  const id = trimmed(deviceId);
  return id ? { video: { deviceId: { exact: id } }, audio: false } : null;
}

// --- Assignment edits --------------------------------------------------------------

export function mergeCamSideSelection(config, side, deviceId) {
  const c = normalizeTruckCamConfig(config);
  if (side === 'left') return { ...c, leftDeviceId: trimmed(deviceId) };
  if (side === 'right') return { ...c, rightDeviceId: trimmed(deviceId) };
  return c;
}

export function clearCamSides(config, which = 'both') {
  const c = normalizeTruckCamConfig(config);
  return {
    ...c,
    leftDeviceId: which === 'left' || which === 'both' ? '' : c.leftDeviceId,
    rightDeviceId: which === 'right' || which === 'both' ? '' : c.rightDeviceId,
  };
}

export function truckCamPersistPayload(config) {
  return truckCamColumnsFromConfig(config);
}

// --- Picker ------------------------------------------------------------------------

const PICKER_STYLE_ID = 'qv-cam-picker-style';
const PICKER_CSS = `
.qv-cam-picker-backdrop{position:fixed;inset:0;background:rgba(0,0,0,.45);display:flex;align-items:center;justify-content:center;z-index:10000}
.qv-cam-picker{background:#fff;color:#1f2933;border-radius:10px;min-width:320px;max-width:90vw;max-height:80vh;overflow:auto;padding:16px 18px;box-shadow:0 10px 30px rgba(0,0,0,.3);font:14px system-ui,sans-serif}
.qv-cam-picker-head{display:flex;justify-content:space-between;align-items:center;gap:12px;font-weight:600;font-size:16px}
.qv-cam-picker-close{border:0;background:none;font-size:20px;cursor:pointer;line-height:1}
.qv-cam-picker-help{margin:8px 0 12px;color:#52606d}
.qv-cam-picker-entry{display:block;width:100%;text-align:left;margin:0 0 6px;padding:8px 10px;border:1px solid #cbd2d9;border-radius:6px;background:#f5f7fa;cursor:pointer}
.qv-cam-picker-entry.is-current{border-color:#2f855a;background:#e3f4ea}
.qv-cam-picker-entry small{display:block;color:#616e7c;word-break:break-all}
.qv-cam-picker-cancel{margin-top:6px}`;

function ensurePickerStyle(doc) {
  if (doc.getElementById(PICKER_STYLE_ID)) return;
  const style = doc.createElement('style');
  style.id = PICKER_STYLE_ID;
  style.textContent = PICKER_CSS;
  doc.head.append(style);
}

function node(doc, tag, className, text) {
  const el = doc.createElement(tag);
  if (className) el.className = className;
  if (text !== undefined) el.textContent = text;
  return el;
}

export function pickCamDevice({ videos, selectedId = null, title = 'Choose camera', side = 'left' } = {}, doc = globalThis.document) {
  const list = videos ?? [];
  if (list.length === 0) return Promise.resolve(null);
  if (!doc?.body) return Promise.resolve(list[0]);
  ensurePickerStyle(doc);
  const wanted = trimmed(selectedId);
  return new Promise((resolve) => {
    const backdrop = node(doc, 'div', 'qv-cam-picker-backdrop');
    const dialog = node(doc, 'div', 'qv-cam-picker');
    dialog.setAttribute('role', 'dialog');
    dialog.setAttribute('aria-modal', 'true');
    const finish = (value) => {
      backdrop.remove();
      resolve(value);
    };
    const close = node(doc, 'button', 'qv-cam-picker-close', '×');
    close.type = 'button';
    close.setAttribute('aria-label', 'Close');
    close.addEventListener('click', () => finish(null));
    const head = node(doc, 'div', 'qv-cam-picker-head');
    head.append(node(doc, 'span', 'qv-cam-picker-title', title || 'Choose camera'), close);
    dialog.append(head, node(doc, 'p', 'qv-cam-picker-help', `Wired USB/UVC only. Pick the ${side} Arducam (or other UVC) for this truck.`));
    for (const video of list) {
      const entry = node(doc, 'button', 'qv-cam-picker-entry');
      entry.type = 'button';
      if (wanted && (usbDeviceIdsMatch(video.deviceId, wanted) || usbDeviceIdsMatch(video.label, wanted))) entry.classList.add('is-current');
      entry.append(node(doc, 'span', 'qv-cam-picker-name', videoInputDisplayLabel(video)), node(doc, 'small', '', persistableCamDeviceId(video) || video.deviceId || ''));
      entry.addEventListener('click', () => finish(video));
      dialog.append(entry);
    }
    const cancel = node(doc, 'button', 'qv-cam-picker-cancel', 'Cancel');
    cancel.type = 'button';
    cancel.addEventListener('click', () => finish(null));
    dialog.append(cancel);
    backdrop.addEventListener('click', (event) => {
      if (event.target === backdrop) finish(null);
    });
    backdrop.append(dialog);
    doc.body.append(backdrop);
  });
}
