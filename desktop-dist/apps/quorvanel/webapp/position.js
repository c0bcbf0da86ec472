// The one entry for positions, `handleGpsPosition`, fed here by the browser's
// geolocation watch: the accuracy and rate filters, the fallback speed and the course,
// the marker and the camera, the readouts, and then arrival, directions, the
// off-route check and the route line.
import { state } from './state.js';
import { hooks } from './hooks.js';
import { placePositionMarker, setDrivePerspective, setFollowView } from './map-view.js';
import { maybeUpdateWeather, updateGpsHudStatus, updateStopHud } from './hud.js';
import { bearingAlongSnappedRoute, getDistanceMeters } from './route-geometry.js';
import { hasLegs } from './route-rules.js';
import { updateRouteSegments } from './route-line.js';
import { checkOffRoute } from './routing.js';

export const GPS_ACCURACY_THRESHOLD = 50;
export const GPS_MIN_INTERVAL = 1000;
const WATCH_OPTIONS = { enableHighAccuracy: true, timeout: 30000, maximumAge: 2000 };
const MPS_TO_MPH = 2.237;
const COURSE_MIN_SPEED_MPS = 0.5;

Object.assign(state, { lastGpsTime: 0, gpsWatchId: null, _lastFixForSpeed: null });

const isNumber = (v) => typeof v === 'number' && !Number.isNaN(v);
const setText = (id, text) => {
  const element = document.getElementById(id);
  if (element) element.textContent = text;
};

// Speed from the last accepted fix when the source gives none, or null.
export function _computeFallbackSpeedMps(lat, lon, t) {
  const kept = state._lastFixForSpeed;
  if (!kept) return null;
  const dt = (t - kept.t) / 1000;
  if (!(dt > 0.2 && dt <= 30)) return null;
  const d = getDistanceMeters(kept.lat, kept.lon, lat, lon);
  if (!Number.isFinite(d) || d > 1500) return null;
  return d / dt;
}

export function handleGpsPosition(pos) {
  if (hooks.isSimulationDriving()) return;
  const c = pos?.coords ?? {};
  const lat = c.latitude;
  const lon = c.longitude;
  const now = Date.now();
  if (isNumber(c.heading)) state.lastHeadingDeg = c.heading;
  state.lastGpsFixMs = now;
  state.lastGpsAccuracyM = isNumber(c.accuracy) ? c.accuracy : null;
  const speed = isNumber(c.speed) && c.speed >= 0 ? c.speed : _computeFallbackSpeedMps(lat, lon, now);
  state.lastSpeedMps = speed;
  hooks.recordRawFix({
    lat,
    lon,
    accuracy: isNumber(c.accuracy) ? c.accuracy : null,
    speed: isNumber(c.speed) ? c.speed : null,
    heading: isNumber(c.heading) ? c.heading : null,
    at: now,
  });

  if (isNumber(c.accuracy) && c.accuracy !== 0 && c.accuracy > GPS_ACCURACY_THRESHOLD) {
    console.log(`GPS skip: accuracy ${Math.round(c.accuracy)}m > ${GPS_ACCURACY_THRESHOLD}m`);
    hooks.countSkippedFix();
    return;
  }
  if (now - state.lastGpsTime < GPS_MIN_INTERVAL) return;
  state.lastGpsTime = now;
  hooks.countAcceptedFix();

  state.userLatLng = [lat, lon];
  state.initialFramingDone = true;

  let course = null;
  const coords = state.routeData?.geometry?.coordinates;
  if (isNumber(c.heading) && isNumber(c.speed) && c.speed > COURSE_MIN_SPEED_MPS) course = c.heading;
  else if (state.routeStarted && Array.isArray(coords) && coords.length >= 2) course = bearingAlongSnappedRoute(lat, lon, coords);
  if (course === null) course = state.lastHeadingDeg;
  placePositionMarker(lat, lon, course);
  if (isNumber(course)) state.lastHeadingDeg = course;

  if (state.mapViewMode === 'auto') {
    setFollowView(lat, lon);
    if (isNumber(course)) state.targetBearing = course;
  }

  const heading = isNumber(c.heading) ? `${Math.round(c.heading)}°` : '--°';
  const mph = speed > 0 ? `${Math.round(speed * MPS_TO_MPH)} mph` : '-- mph';
  setText('nav-heading', heading);
  setText('nav-speed', mph);
  setText('speed', mph);

  state._lastFixForSpeed = { lat, lon, t: now };

  updateGpsHudStatus();
  setDrivePerspective(state.mapViewMode === 'auto');
  updateStopHud();
  maybeUpdateWeather(lat, lon);

  if (!state.captureMode) {
    hooks.checkArrival(lat, lon);
    hooks.updateDirections();
    checkOffRoute(lat, lon);
    if (state.routeStarted && hasLegs(state.routeData)) updateRouteSegments();
  }
  hooks.recordLocationSample({
    lat,
    lon,
    accuracy: state.lastGpsAccuracyM,
    speed: state.lastSpeedMps,
    heading: state.lastHeadingDeg,
    timestamp: now,
  });
  if (state.captureMode) hooks.refreshCaptureStatus();
}

export function startGpsTracking() {
  if (state.gpsWatchId !== null || !globalThis.navigator?.geolocation) return;
  state.gpsWatchId = navigator.geolocation.watchPosition(
    handleGpsPosition,
    (error) => {
      console.warn('GPS error:', error?.message);
      hooks.countGeolocationError(error?.code, error?.message);
    },
    WATCH_OPTIONS,
  );
}

hooks.startPositionInput = startGpsTracking;
