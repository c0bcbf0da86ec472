// The device's one route progress record (local storage), so a run survives the app
// being closed. Simulation runs never read or write it.
import { buildProgressPayload, parseProgressPayload } from '../../../shared/any-order-nav.js';
import { state } from './state.js';

export const PROGRESS_KEY = 'quorvanel_progress';

export function readStoredProgress(routeNumber) {
  let raw = null;
  try {
    raw = localStorage.getItem(PROGRESS_KEY);
  } catch {
    return { exists: false, record: null };
  }
  if (raw === null) return { exists: false, record: null };
  return { exists: true, record: parseProgressPayload(raw, routeNumber) };
}

export function clearStoredProgress() {
  try {
    localStorage.removeItem(PROGRESS_KEY);
  } catch {
    // Storage unavailable: nothing to remove.
  }
}

// Writes the progress of the current run (never in simulation).
export function saveProgress() {
  if (state.simMode) return;
  const record = buildProgressPayload({
    routeNumber: state.routeNumber,
    currentStopIndex: state.currentStopIndex,
    routeStarted: state.routeStarted,
    servicedStopIds: state.servicedStopIds,
  });
  try {
    localStorage.setItem(PROGRESS_KEY, JSON.stringify(record));
  } catch (error) {
    console.warn('Progress save failed:', error);
  }
}
