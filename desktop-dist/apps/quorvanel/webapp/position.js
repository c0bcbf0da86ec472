// The one entry for positions, `handleGpsPosition`, fed here by the browser's
// geolocation watch: the accuracy and rate filters, the fallback speed and the course,
// the marker and the camera, the readouts, and then arrival, directions, the
// off-route check and the route line.
import { state } from './state.js';
import { hooks } from './hooks.js';
import { placePositionMarker, setDrivePerspective, setFollowView } from './map-view.js';
import { maybeUpdateWeather, updateGpsHudStatus, updateStopHud } from './hud.js';
import { bearingAlongSnappedRoute } from './route-geometry.js';
import {
  GPS_ACCURACY_THRESHOLD,
  GPS_MIN_INTERVAL,
  chooseCourse,
  dropsForAccuracy,
  fallbackSpeedMps,
  headingText,
  isNumber,
  passesRate,
  speedText,
} from './position-rules.js';
import { hasLegs } from './route-rules.js';
import { updateRouteSegments } from './route-line.js';
import { checkOffRoute } from './routing.js';

export { GPS_ACCURACY_THRESHOLD, GPS_MIN_INTERVAL };
const WATCH_OPTIONS = { enableHighAccuracy: true, timeout: 30000, maximumAge: 2000 };

Object.assign(state, { lastGpsTime: 0, gpsWatchId: null, _lastFixForSpeed: null });

const setText = (id, text) => {
  const element = document.getElementById(id);
  if (element) element.textContent = text;
};

// Speed from the last accepted fix when the source gives none, or null.
export function _computeFallbackSpeedMps(lat, lon, t) {
  return fallbackSpeedMps(state._lastFixForSpeed, lat, lon, t);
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

  if (dropsForAccuracy(c.accuracy)) {
    console.log(`GPS skip: accuracy ${Math.round(c.accuracy)}m > ${GPS_ACCURACY_THRESHOLD}m`);
    hooks.countSkippedFix();
    return;
  }
  if (!passesRate(now, state.lastGpsTime)) return;
  state.lastGpsTime = now;
  hooks.countAcceptedFix();
  // A fix is the sign the device is out driving again: rows the backend has not
  // accepted yet get another try.
  hooks.retryPendingWrites();

  state.userLatLng = [lat, lon];
  state.initialFramingDone = true;

  const coords = state.routeData?.geometry?.coordinates;
  const course = chooseCourse({
    heading: c.heading,
    speed: c.speed,
    lastHeading: state.lastHeadingDeg,
    lineBearing: () =>
      state.routeStarted && Array.isArray(coords) && coords.length >= 2 ? bearingAlongSnappedRoute(lat, lon, coords) : null,
  });
  placePositionMarker(lat, lon, course);
  if (isNumber(course)) state.lastHeadingDeg = course;

  if (state.mapViewMode === 'auto') {
    setFollowView(lat, lon);
    if (isNumber(course)) state.targetBearing = course;
  }

  const heading = headingText(c.heading);
  const mph = speedText(speed);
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

export function stopGpsTracking() {
  if (state.gpsWatchId !== null) globalThis.navigator?.geolocation?.clearWatch(state.gpsWatchId);
  state.gpsWatchId = null;
}

hooks.startPositionInput = startGpsTracking;
