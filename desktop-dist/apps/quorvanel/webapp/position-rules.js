// Pure rules of the position intake: which fix passes, the speed when the source gives
// none, the course the marker turns to, and the readout texts.
import { getDistanceMeters } from './route-geometry.js';

export const GPS_ACCURACY_THRESHOLD = 50;
export const GPS_MIN_INTERVAL = 1000;
export const MPS_TO_MPH = 2.237;
export const COURSE_MIN_SPEED_MPS = 0.5;
const FALLBACK_MIN_STEP_S = 0.2;
const FALLBACK_MAX_STEP_S = 30;
const FALLBACK_MAX_JUMP_M = 1500;

export const isNumber = (v) => typeof v === 'number' && !Number.isNaN(v);

// Accuracy drops a fix only when present, non-zero and above the threshold.
export function dropsForAccuracy(accuracy) {
  return isNumber(accuracy) && accuracy !== 0 && accuracy > GPS_ACCURACY_THRESHOLD;
}

export function passesRate(now, lastAcceptedMs) {
  return now - lastAcceptedMs >= GPS_MIN_INTERVAL;
}

// Metres per second from the kept fix {lat, lon, t}, or null.
export function fallbackSpeedMps(kept, lat, lon, t) {
  if (!kept) return null;
  const dt = (t - kept.t) / 1000;
  if (!(dt > FALLBACK_MIN_STEP_S && dt <= FALLBACK_MAX_STEP_S)) return null;
  const d = getDistanceMeters(kept.lat, kept.lon, lat, lon);
  if (!Number.isFinite(d) || d > FALLBACK_MAX_JUMP_M) return null;
  return d / dt;
}

// The fix's own heading while it moves; else the bearing along the route line (given
// as a function, asked only when it applies); else the last course.
export function chooseCourse({ heading, speed, lineBearing, lastHeading }) {
  if (isNumber(heading) && isNumber(speed) && speed > COURSE_MIN_SPEED_MPS) return heading;
  const along = lineBearing ? lineBearing() : null;
  if (isNumber(along)) return along;
  return isNumber(lastHeading) ? lastHeading : null;
}

export function headingText(heading) {
  return isNumber(heading) ? `${Math.round(heading)}°` : '--°';
}

export function speedText(speedMps) {
  return isNumber(speedMps) && speedMps > 0 ? `${Math.round(speedMps * MPS_TO_MPH)} mph` : '-- mph';
}

// A serial receiver's event payload as the position fix the intake takes.
export function fixFromSerialPayload(p) {
  return {
    coords: {
      latitude: p?.lat,
      longitude: p?.lon,
      speed: p?.speed_mps ?? null,
      heading: p?.heading ?? null,
      accuracy: p?.accuracy,
      altitude: p?.altitude ?? null,
    },
  };
}
