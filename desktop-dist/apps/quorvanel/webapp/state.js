// The driver app's one shared page state. Every module of the page reads and writes
// these values through this object, so a change made by one concern (a position fix, an
// arrival, a jump) is what every other concern sees next.

// The page's route number: the `route` query value as a whole number inside signed
// 32 bits; missing, unreadable, zero or out of range gives route 1. Read once, so the
// map, the stored progress, the run records, the sync and local routing all name the
// same route.
export function parseRouteNumber(value) {
  if (value === null || value === undefined) return 1;
  const n = Number.parseInt(String(value).trim(), 10);
  if (!Number.isInteger(n) || n === 0 || n < -2147483648 || n > 2147483647) return 1;
  return n;
}

// The page's query values, read once at boot.
export function readPageParams(search = globalThis.location?.search ?? '') {
  const params = new URLSearchParams(search);
  const text = (name) => {
    const value = params.get(name);
    return value === null || value.trim() === '' ? null : value.trim();
  };
  return {
    routeNumber: parseRouteNumber(params.get('route')),
    driverId: text('driver'),
    truckId: text('truck'),
    sim: params.get('sim') === '1',
    capture: params.get('capture') === '1',
    captureSource: params.get('capsrc'),
  };
}

export const state = {
  // Route and stops.
  routeNumber: 1,
  driverId: null,
  truckId: null,
  simMode: false,
  captureMode: false,
  captureSource: null,
  waypoints: [],
  currentStopIndex: 0,
  servicedStopIds: new Set(),
  routeStarted: false,
  routeData: null,
  _activeRouteNumber: null,
  loadedRouteName: '',
  loadedRouteNotes: '',
  loadedTileBbox: null,
  loadedFromDevice: false,
  // The names part of the context line, kept for the day note of a later load.
  contextBase: '',
  // The published order of the stop ids at the last load, for the staged reorder.
  publishedStopOrder: [],
  // {colour, number, id} per marker, in the order of `waypoints`.
  waypointMarkerMeta: [],
  waypointMarkers: [],

  // Position.
  userLatLng: null,
  lastHeadingDeg: null,
  lastSpeedMps: null,
  lastGpsAccuracyM: null,
  lastGpsFixMs: 0,

  // Map and camera.
  map: null,
  mapLoaded: false,
  styleAdjusted: false,
  positionMarker: null,
  positionMarkerShown: false,
  targetBearing: 0,
  mapViewMode: 'auto',
  drivePerspective: false,
  // Set once the camera has been framed for real (a position, or home after a load).
  initialFramingDone: false,

  // Offline readiness: the last sync status (null before the first refresh and after a
  // failed one), one sync at a time, the tile prefetch handed over, the gate or an
  // arrival popup on screen.
  lastSyncStatus: null,
  syncRunning: false,
  tilePrefetchDone: false,
  arrivalPopupShown: false,

  // Directions bar metrics.
  weatherText: '--',
  lastWeatherRequestMs: null,
};

export function initState(params) {
  state.routeNumber = params.routeNumber;
  state.driverId = params.driverId;
  state.truckId = params.truckId;
  state.simMode = params.sim;
  state.captureMode = params.capture;
  state.captureSource = params.captureSource;
}
