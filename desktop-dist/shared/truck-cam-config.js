// A truck's camera assignment: which provider takes the proof stills and which video
// input is the left and the right camera. It lives on the truck's row; one device may
// override it in local storage (a desk machine forcing the mock provider or its own
// device ids) without touching the row.

export const CAM_PROVIDERS = Object.freeze(['usb', 'mock']);
export const TRUCK_CAM_LOCAL_KEY = 'quorvanel:truck-cam-config';

const text = (value) => (value === undefined || value === null ? '' : String(value).trim());
const has = (source, name) => source && Object.prototype.hasOwnProperty.call(source, name) && source[name] !== undefined;

// Either the assignment's own names or the truck row's columns; the former win.
export function normalizeTruckCamConfig(source) {
  const from = source && typeof source === 'object' ? source : {};
  const pick = (own, column) => (has(from, own) ? from[own] : from[column]);
  const provider = text(pick('provider', 'cam_provider')).toLowerCase();
  return {
    provider: CAM_PROVIDERS.includes(provider) ? provider : 'usb',
    leftDeviceId: text(pick('leftDeviceId', 'cam_left_device_id')),
    rightDeviceId: text(pick('rightDeviceId', 'cam_right_device_id')),
  };
}

export function truckCamColumnsFromConfig(config) {
  const c = normalizeTruckCamConfig(config);
  return { cam_provider: c.provider, cam_left_device_id: c.leftDeviceId, cam_right_device_id: c.rightDeviceId };
}

export function usbDeviceIdsFromConfig(config) {
  const c = normalizeTruckCamConfig(config);
  return { left: c.leftDeviceId, right: c.rightDeviceId };
}

function storage(given) {
  if (given !== undefined) return given;
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

export function loadLocalTruckCamOverlay(store) {
  try {
    const raw = storage(store)?.getItem(TRUCK_CAM_LOCAL_KEY);
    if (!raw) return null;
    const parsed = JSON.parse(raw);
    return parsed && typeof parsed === 'object' && !Array.isArray(parsed) ? normalizeTruckCamConfig(parsed) : null;
  } catch {
    return null;
  }
}

export function saveLocalTruckCamOverlay(config, store) {
  const normal = normalizeTruckCamConfig(config);
  try {
    storage(store)?.setItem(TRUCK_CAM_LOCAL_KEY, JSON.stringify(normal));
  } catch {
    // Storage full or denied: the assignment still applies to this page.
  }
  return normal;
}

export function clearLocalTruckCamOverlay(store) {
  try {
    storage(store)?.removeItem(TRUCK_CAM_LOCAL_KEY);
  } catch {
    // Nothing stored that could be removed.
  }
}

// The override always names its provider; its empty side ids fall back to the row's.
export function resolveTruckCamConfig(truckRow, store) {
  const row = normalizeTruckCamConfig(truckRow);
  const overlay = loadLocalTruckCamOverlay(store);
  if (!overlay) return row;
  return {
    provider: overlay.provider,
    leftDeviceId: overlay.leftDeviceId || row.leftDeviceId,
    rightDeviceId: overlay.rightDeviceId || row.rightDeviceId,
  };
}
