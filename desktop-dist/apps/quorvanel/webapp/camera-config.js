// The CONFIG sheet's camera section: lists the machine's video inputs, lets the driver
// or a technician pick the left and right camera, shows each side's health and a live
// preview, and saves the assignment to the truck's row and to this device. Preview
// streams live only while the sheet is open.
import { state } from './state.js';
import { hooks } from './hooks.js';
import { backendClient } from './backend.js';
import { MOCK_JPEG_BYTES } from '../../../shared/cam-provider.js';
import {
  CAM_SIDE_LABELS,
  buildCamSideSelectOptions,
  camConnectionLabel,
  camPermissionCss,
  camPermissionLabel,
  camPreviewConstraints,
  camStateClass,
  classifyCamSideHealth,
  clearCamSides,
  detectedCamerasSummary,
  enumerateUvcVideoInputs,
  mergeCamSideSelection,
  mockEnumerateResult,
  persistableCamDeviceId,
  resolveSelectedVideo,
  truckCamPersistPayload,
} from '../../../shared/cam-config-ui.js';
import { normalizeTruckCamConfig, resolveTruckCamConfig, saveLocalTruckCamOverlay } from '../../../shared/truck-cam-config.js';
import { readTruckCamRow } from './truck-cams.js';
import { REQUEST_TIMEOUT_MS } from '../../../shared/drain-outbox.js';

const SIDES = ['left', 'right'];
const ERROR_TOAST_MS = 4000;
const HELP_TEXT =
  'Dual Arducam IMX291 (or any wired UVC). Pick left and right from devices on this Toughbook. No IP/PoE URLs. Photo stills stay toast-only.';
const TRUCK_HELP =
  'Save writes this truck’s cam_left_device_id / cam_right_device_id (same columns as Admin → Trucks). A local overlay is kept for desk machines.';
const NO_TRUCK_HELP = 'No truck on this session — Save keeps a device overlay only. Fleet L/R ids live on Admin → Trucks.';

const cam = {
  root: null,
  effective: normalizeTruckCamConfig({}),
  edited: normalizeTruckCamConfig({}),
  listing: { ok: false, permission: 'unknown', videos: [] },
  streams: { left: null, right: null },
  // Bumped whenever previews stop, so a stream that opens after that is closed at once.
  generation: 0,
  // Bumped by every listing, so only the newest one is painted.
  listingToken: 0,
  refreshPending: false,
};

const media = () => globalThis.navigator?.mediaDevices ?? null;
const canStream = () => typeof media()?.getUserMedia === 'function';
const footer = () => document.getElementById('offline-footer');
const sheetOpen = () => Boolean(cam.root?.isConnected) && footer()?.hidden === false;
const part = (name) => cam.root?.querySelector(`[data-cam="${name}"]`) ?? null;

function el(tag, { className, text, attrs } = {}, children = []) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  for (const [name, value] of Object.entries(attrs ?? {})) node.setAttribute(name, value);
  node.append(...children);
  return node;
}

function line(label, name) {
  return el('div', { className: 'cam-line' }, [el('span', { className: 'cam-line-label', text: label }), el('span', { className: 'cam-line-value', attrs: { 'data-cam': name, id: `cfg-cam-${name}` }, text: '--' })]);
}

function sideSelect(side) {
  return el('label', { className: 'cam-select' }, [
    el('span', { text: CAM_SIDE_LABELS[side] }),
    el('select', { attrs: { 'data-cam': `${side}-select`, id: `cfg-cam-${side}` } }),
  ]);
}

function button(name, text) {
  return el('button', { className: 'cam-btn', text, attrs: { type: 'button', 'data-cam': name, id: `cfg-cam-${name}` } });
}

function previewTile(side) {
  const video = el('video', { attrs: { 'data-cam': `${side}-video`, muted: '', playsinline: '', autoplay: '' } });
  video.muted = true;
  video.hidden = true;
  const still = el('img', { attrs: { 'data-cam': `${side}-still`, alt: `${CAM_SIDE_LABELS[side]} camera` } });
  still.hidden = true;
  return el('div', { className: 'cam-preview-tile', attrs: { 'data-side': side } }, [
    video,
    still,
    el('div', { className: 'cam-preview-caption', text: CAM_SIDE_LABELS[side], attrs: { 'data-cam': `${side}-caption` } }),
  ]);
}

function buildSection() {
  const provider = el('select', { attrs: { 'data-cam': 'provider', id: 'cfg-cam-provider' } }, [
    el('option', { text: 'USB / UVC', attrs: { value: 'usb' } }),
    el('option', { text: 'Mock (no hardware)', attrs: { value: 'mock' } }),
  ]);
  return [
    el('div', { className: 'offline-section-title', text: 'USB / UVC cameras' }),
    el('div', { className: 'cam-help', text: HELP_TEXT }),
    el('label', { className: 'cam-select' }, [el('span', { text: 'Provider' }), provider]),
    line('Detected', 'detected'),
    line('Connection', 'connection'),
    line('Permission', 'permission'),
    sideSelect('left'),
    sideSelect('right'),
    line('Left health', 'left-health'),
    line('Right health', 'right-health'),
    el('div', { className: 'cam-buttons' }, [
      button('rescan', 'Rescan devices'),
      button('reopen', 'Re-open streams'),
      button('clear', 'Clear L/R'),
      button('save', 'Save to truck'),
    ]),
    el('div', { className: 'cam-help', text: state.truckId ? TRUCK_HELP : NO_TRUCK_HELP, attrs: { 'data-cam': 'save-help' } }),
    el('div', { className: 'offline-section-title cam-preview-title', text: 'Live preview' }),
    el('div', { className: 'cam-previews' }, SIDES.map(previewTile)),
  ];
}

function setValue(name, text, colourState = '') {
  const node = part(name);
  if (!node) return;
  node.textContent = text;
  node.className = `cam-line-value ${camStateClass(colourState)}`.trim();
}

// --- Painting ------------------------------------------------------------------------

function fillSelects() {
  for (const side of SIDES) {
    const select = part(`${side}-select`);
    if (!select) continue;
    const selectedId = side === 'left' ? cam.edited.leftDeviceId : cam.edited.rightDeviceId;
    const options = buildCamSideSelectOptions({ videos: cam.listing.videos, selectedId, side });
    select.replaceChildren(
      ...options.map((o) => {
        const option = el('option', { text: o.label, attrs: { value: o.value } });
        option.selected = o.selected;
        return option;
      }),
    );
  }
}

function paintLines() {
  const { provider } = cam.edited;
  const { permission, videos } = cam.listing;
  const health = {};
  for (const side of SIDES) {
    const deviceId = side === 'left' ? cam.edited.leftDeviceId : cam.edited.rightDeviceId;
    health[side] = classifyCamSideHealth({ provider, permission, canCapture: canStream(), deviceId, videos });
    setValue(`${side}-health`, health[side].label, health[side].state);
  }
  const connection = camConnectionLabel({ provider, permission, left: health.left, right: health.right });
  setValue('connection', connection.text, connection.state);
  const permissionNode = part('permission');
  if (permissionNode) {
    permissionNode.textContent = camPermissionLabel(permission);
    permissionNode.className = `cam-line-value ${camPermissionCss(permission)}`.trim();
  }
  const detected = detectedCamerasSummary(videos, cam.edited);
  setValue('detected', detected.text, detected.state);
}

// --- Previews ------------------------------------------------------------------------

function stopSide(side) {
  const stream = cam.streams[side];
  cam.streams[side] = null;
  for (const track of stream?.getTracks?.() ?? []) track.stop();
  const video = part(`${side}-video`);
  if (video) {
    video.pause?.();
    video.srcObject = null;
    video.hidden = true;
  }
}

export function stopCameraPreviews() {
  cam.generation += 1;
  for (const side of SIDES) stopSide(side);
}

async function openPreview(side) {
  stopSide(side);
  const generation = cam.generation;
  const video = part(`${side}-video`);
  const still = part(`${side}-still`);
  const caption = part(`${side}-caption`);
  if (!video || !still || !caption) return;
  const label = CAM_SIDE_LABELS[side];
  caption.textContent = label;
  if (cam.edited.provider === 'mock') {
    video.hidden = true;
    still.src = `data:image/jpeg;base64,${MOCK_JPEG_BYTES}`;
    still.hidden = false;
    caption.textContent = `${label} · mock`;
    return;
  }
  still.hidden = true;
  const id = side === 'left' ? cam.edited.leftDeviceId : cam.edited.rightDeviceId;
  if (!id || !canStream()) {
    video.hidden = true;
    caption.textContent = `${label} · no stream`;
    return;
  }
  const input = resolveSelectedVideo(cam.listing.videos, id);
  let stream;
  try {
    stream = await media().getUserMedia(camPreviewConstraints(input?.deviceId || id));
  } catch (error) {
    if (generation !== cam.generation) return;
    video.hidden = true;
    caption.textContent = `${label} · ${error?.name === 'NotAllowedError' || error?.name === 'PermissionDeniedError' ? 'permission denied' : 'failed'}`;
    return;
  }
  // The sheet was hidden or drawn again meanwhile: this stream has no tile to show in.
  if (generation !== cam.generation || !sheetOpen() || !video.isConnected) {
    for (const track of stream.getTracks()) track.stop();
    return;
  }
  cam.streams[side] = stream;
  video.srcObject = stream;
  video.hidden = false;
  video.play?.()?.catch?.(() => {});
  caption.textContent = `${label} · live`;
}

async function openBothPreviews() {
  for (const side of SIDES) await openPreview(side);
}

// --- Refresh and actions -------------------------------------------------------------

async function refresh({ previews = false } = {}) {
  if (!sheetOpen()) {
    cam.refreshPending = cam.refreshPending || previews;
    return;
  }
  cam.refreshPending = false;
  if (previews) stopCameraPreviews();
  const token = ++cam.listingToken;
  const provider = part('provider');
  if (provider) provider.value = cam.edited.provider;
  setValue('detected', 'Scanning…');
  const listing = cam.edited.provider === 'mock' ? mockEnumerateResult() : await enumerateUvcVideoInputs(media());
  if (token !== cam.listingToken || !sheetOpen()) return;
  cam.listing = listing;
  fillSelects();
  paintLines();
  if (previews) await openBothPreviews();
}

async function save() {
  const normal = normalizeTruckCamConfig(cam.edited);
  cam.edited = normal;
  cam.effective = normal;
  saveLocalTruckCamOverlay(normal);
  if (!state.truckId) {
    hooks.showDriverToast('Cam map saved on this device');
    return;
  }
  try {
    const { data, error } = await backendClient()
      .from('map_trucks')
      .update(truckCamPersistPayload(normal))
      .eq('id', state.truckId)
      .select('id')
      .abortSignal(AbortSignal.timeout(REQUEST_TIMEOUT_MS));
    if (error) throw error;
    // No row changed: the truck is not this team's (or no longer exists).
    if (!data?.length) throw new Error('no truck row was updated');
    hooks.showDriverToast('Cam map saved to this truck');
  } catch (error) {
    console.warn('Truck camera save failed:', error?.message ?? error);
    hooks.showDriverToast('Cam map saved on this device (truck save failed)', { tone: 'err', timeout: ERROR_TOAST_MS });
  }
}

function onSideChange(side, value) {
  const input = value ? resolveSelectedVideo(cam.listing.videos, value) : null;
  const id = input ? persistableCamDeviceId(input) || value : '';
  cam.edited = mergeCamSideSelection(cam.edited, side, id);
  paintLines();
  void openPreview(side);
}

function wire(root) {
  root.addEventListener('click', (event) => event.stopPropagation());
  part('provider').addEventListener('change', (event) => {
    cam.edited = { ...cam.edited, provider: event.target.value === 'mock' ? 'mock' : 'usb' };
    void refresh({ previews: true });
  });
  for (const side of SIDES) part(`${side}-select`).addEventListener('change', (event) => onSideChange(side, event.target.value));
  part('rescan').addEventListener('click', () => void refresh({ previews: true }));
  part('reopen').addEventListener('click', () => {
    stopCameraPreviews();
    void openBothPreviews();
  });
  part('clear').addEventListener('click', async () => {
    cam.edited = clearCamSides(cam.edited, 'both');
    await save();
    await refresh({ previews: true });
  });
  part('save').addEventListener('click', async () => {
    cam.edited = { ...cam.edited, provider: part('provider').value === 'mock' ? 'mock' : 'usb' };
    await save();
    await refresh({ previews: false });
  });
}

export function renderCameraConfigSection(container) {
  if (!container) return;
  stopCameraPreviews();
  container.replaceChildren(...buildSection());
  cam.root = container;
  wire(container);
  void (async () => {
    const row = await readTruckCamRow();
    if (cam.root !== container) return;
    cam.effective = resolveTruckCamConfig(row);
    cam.edited = { ...cam.effective };
    await refresh({ previews: true });
  })();
}

// The sheet draws the section while it may still be hidden; the first opening then
// does the refresh that had to wait.
function watchSheet() {
  const node = footer();
  if (!node || typeof MutationObserver !== 'function') return;
  new MutationObserver(() => {
    if (node.hidden) stopCameraPreviews();
    else if (cam.refreshPending) void refresh({ previews: true });
  }).observe(node, { attributes: true, attributeFilter: ['hidden', 'class'] });
}

hooks.renderCameraConfigSection = renderCameraConfigSection;
hooks.refreshCameraConfigSection = () => void refresh({ previews: true });
hooks.stopCameraPreviews = stopCameraPreviews;
if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', watchSheet, { once: true });
else watchSheet();
