// The console's one state record and the names it works with. Every tab reads the
// loaded copies from here; only the load (and a tab patching the one row it has just
// written) replaces them.

export const TABLES = Object.freeze({
  clients: 'map_customers',
  services: 'map_services',
  waypoints: 'map_waypoints',
  waypointServices: 'map_waypoint_services',
  routeWaypoints: 'map_route_waypoints',
  homeSettings: 'map_home_settings',
  routes: 'map_routes',
  publishedWaypoints: 'map_published_waypoints',
  users: 'map_users',
  trucks: 'map_trucks',
  driverRoutes: 'map_driver_routes',
  driverTrucks: 'map_driver_trucks',
  tripLog: 'map_trip_log',
  stopProofPhotos: 'map_stop_proof_photos',
});

export const HOME_COLOR = '#1d4ed8';
export const ROUTE_COLOR = '#3b82f6';
export const DEFAULT_SERVICES = Object.freeze([
  Object.freeze({ name: 'Garbage', color: '#3b82f6' }),
  Object.freeze({ name: 'Recycling', color: '#22c55e' }),
]);

export function defaultHome() {
  return { name: 'Home', address: '', lat: null, lon: null, notes: '' };
}

function localDateText(date) {
  const pad = (n) => String(n).padStart(2, '0');
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}`;
}

export function createState(now = new Date()) {
  return {
    // Navigation
    activeTab: 'dashboard',
    pendingReportSessionId: null,
    // Loaded copies
    clients: [],
    services: [],
    waypoints: [],
    waypointServices: [],
    routeWaypoints: [],
    routes: [],
    home: defaultHome(),
    drivers: [],
    trucks: [],
    simulatorDriver: null,
    simulatorTruck: null,
    driverRoutes: [],
    driverTrucks: [],
    pickupEventsByCustomer: new Map(),
    proofPhotosByCustomer: new Map(),
    // Route editor
    selectedRouteNumber: null,
    routeDraftWaypointIds: [],
    routeDraftName: '',
    routeDraftNotes: '',
    routeDraftWeekdays: [],
    hideInactive: true,
    routeAddrEditorOpenWpId: null,
    // Stop text typed and not stored yet, by waypoint id: { label, address, notes, alert }
    routeWpDrafts: new Map(),
    lastMoveTransforms: null,
    routeSearchQuery: '',
    addingRouteWaypoint: false,
    creatingRouteWaypoint: false,
    newRouteWpCoords: null,
    newRouteWpClientId: null,
    newRouteWpClientQuery: '',
    waypointOverrideCoords: null,
    waypointOverrideTargetId: null,
    suppressAddrBlurWpId: null,
    suppressRouteBlurSaveUntil: 0,
    homeExpanded: false,
    // Customers, services, users, trucks, home
    selectedClientId: null,
    clientDraftName: '',
    clientSearchQuery: '',
    clientAddrEditorOpenWpId: null,
    pendingWaypointDraft: null,
    editingWaypointId: null,
    selectedServiceId: null,
    serviceExpandedKeys: new Set(),
    serviceBrowseField: 'frequency',
    serviceBrowseValue: null,
    selectedDriverId: null,
    selectedTruckId: null,
    homeOverrideCoords: null,
    // Optimisation (its buttons stay disabled while one runs) and stop placement
    optimizeRunning: false,
    stopPlacement: null,
    wpPlacementSuggestion: null,
    wpPlacementApplied: null,
    // Calendar
    calendarYear: now.getFullYear(),
    calendarMonth: now.getMonth(),
    calendarSelectedDate: localDateText(now),
    calendarFilterRoute: null,
    calendarFilterCustomerId: null,
    calendarFilterCustomerQuery: '',
    calendarDayRouteFocus: null,
    calendarRouteHighlight: null,
    calendarPendingOpenWpId: null,
    // Capture review
    captureWatch: null,
    routeCapture: null,
    preferredInferSessionId: null,
  };
}

export const state = createState();
