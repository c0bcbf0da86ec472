// The truck's camera row (provider and the two side cameras' ids) as the driver app reads
// it: read when the route loads the truck, by every capture and by the camera section,
// and kept on the device at each good read. Offline the kept row stands in for it: the
// defaults (the first two inputs) would swap the sides or drop the mock provider.
import { state } from './state.js';
import { backendClient } from './backend.js';
import { REQUEST_TIMEOUT_MS } from '../../../shared/drain-outbox.js';

export const TRUCK_CAM_ROW_KEY_PREFIX = 'quorvanel_truck_cam_row:';
const CAM_COLUMNS = ['cam_provider', 'cam_left_device_id', 'cam_right_device_id'];

function keepCamRow(truckId, row) {
  const kept = Object.fromEntries(CAM_COLUMNS.map((column) => [column, row?.[column] ?? null]));
  try {
    localStorage.setItem(TRUCK_CAM_ROW_KEY_PREFIX + truckId, JSON.stringify(kept));
  } catch {
    // Storage full or denied: the next offline capture has only the defaults.
  }
}

function keptCamRow(truckId) {
  try {
    const row = JSON.parse(localStorage.getItem(TRUCK_CAM_ROW_KEY_PREFIX + truckId) ?? 'null');
    return row && typeof row === 'object' ? row : null;
  } catch {
    return null;
  }
}

// The page's truck's camera columns: the backend's, else the last ones kept, else an
// empty row. Never rejects.
export async function readTruckCamRow() {
  const truckId = state.truckId;
  if (!truckId) return {};
  try {
    const client = backendClient();
    if (!client) throw new Error('no backend client');
    const { data, error } = await client
      .from('map_trucks')
      .select(CAM_COLUMNS.join(','))
      .eq('id', truckId)
      .abortSignal(AbortSignal.timeout(REQUEST_TIMEOUT_MS))
      .maybeSingle();
    if (error) throw error;
    keepCamRow(truckId, data);
    return data ?? {};
  } catch (error) {
    const kept = keptCamRow(truckId);
    console.warn(`Truck camera settings unavailable${kept ? ' (using the last ones read)' : ''}:`, error?.message ?? error);
    return kept ?? {};
  }
}
