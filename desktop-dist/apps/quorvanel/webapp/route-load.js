// Loading the route: the backend first (kept on the device), the device copy without a
// network; today's due stops, the stop records, markers, a resumed run and the list.
import { fetchAllRows, retryWithoutOptionalColumns } from '../../../shared/supabase.js';
import { formatLocalDate } from '../../../shared/scheduling.js';
import {
  isCustomerStop,
  isStopServiced,
  nextNavIndexAfterService,
  shouldResumeProgress,
} from '../../../shared/any-order-nav.js';
import { state } from './state.js';
import { hooks } from './hooks.js';
import { backendClient } from './backend.js';
import { loadRouteOffline, saveRouteOffline } from './offline-store.js';
import { readTruckCamRow } from './truck-cams.js';
import { buildDisplayList, rowsForRunDate, stopRecordsFromRows } from './stop-records.js';
import { _rebuildWaypointMarkers, removeWaypointMarkers } from './markers.js';
import { renderWaypointList } from './stop-list.js';
import { centerOnHomeOrGps, frameStops } from './map-view.js';
import { updateStopHud } from './hud.js';
import { readStoredProgress, clearStoredProgress } from './progress.js';
import { haversineMeters } from '../../../shared/reporting.js';

const ROUTE_COLUMNS = ['name', 'notes', 'polyline_coords', 'tile_bbox', 'osrm_response', 'weekdays'];
const WEEKDAY_ERROR_TERMS = ['weekdays', 'schema cache', 'column'];
const START_PROMPT_DELAY_MS = 300;
const METRES_PER_MILE = 1609.34;

// A query answer, with a thrown failure (no network) turned into an error answer.
async function settle(promise) {
  try {
    return await promise;
  } catch (error) {
    return { data: null, error: { message: String(error?.message ?? error) } };
  }
}

function nameQuery(client, table, id) {
  if (!id) return Promise.resolve({ data: null, error: null, skipped: true });
  return settle(client.from(table).select('name').eq('id', id).limit(1));
}

const firstName = (answer) => (Array.isArray(answer?.data) ? answer.data[0]?.name : answer?.data?.name) ?? '';

// The backend's answers for the route, or null when the published rows could not be read.
async function loadOnline(routeNumber, driverId, truckId) {
  const client = backendClient();
  if (!client) return null;
  const [published, route, driver, truck] = await Promise.all([
    settle(fetchAllRows('map_published_waypoints', (q) => q.eq('route_number', routeNumber).order('sort_order').order('id'), client)),
    settle(
      retryWithoutOptionalColumns(
        (dropped) =>
          client
            .from('map_routes')
            .select(ROUTE_COLUMNS.filter((column) => !dropped.includes(column)).join(','))
            .eq('route_number', routeNumber)
            .limit(1),
        [['weekdays']],
        WEEKDAY_ERROR_TERMS,
      ),
    ),
    nameQuery(client, 'map_users', driverId),
    nameQuery(client, 'map_trucks', truckId),
    // Kept on the device, so that a first photo taken offline has the truck's cameras.
    readTruckCamRow(),
  ]);
  if (published.error) {
    console.warn('Published stops could not be read; using the device copy:', published.error.message);
    return null;
  }
  return { rows: published.data ?? [], route, driver, truck };
}

// The route's data as this load uses it, in the shape of a route row.
function routeFromMeta(meta, osrmResponse) {
  return {
    name: meta?.name ?? null,
    notes: meta?.notes ?? null,
    polyline_coords: meta?.polyline_coords ?? null,
    tile_bbox: meta?.tile_bbox ?? null,
    weekdays: meta?.weekdays ?? null,
    osrm_response: osrmResponse ?? null,
  };
}

async function deviceCopy(routeNumber) {
  try {
    return { record: await loadRouteOffline(routeNumber), error: null };
  } catch (error) {
    return { record: null, error };
  }
}

// Gathers rows, route data and names from the backend or the device. Answers null when
// nothing can be shown.
async function gatherRoute(routeNumber, driverId, truckId) {
  const online = await loadOnline(routeNumber, driverId, truckId);
  if (online) {
    let route = online.route.error ? null : (online.route.data?.[0] ?? null);
    let driverName = firstName(online.driver);
    let truckName = firstName(online.truck);
    // A failed route or name read must not wipe what the device holds: the stop-day
    // rules, notes, tile box and precomputed line stay those of the last good load.
    if (online.route.error || online.driver.error || online.truck.error) {
      const { record } = await deviceCopy(routeNumber);
      if (online.route.error) {
        console.warn('Route row could not be read; keeping the device copy of it:', online.route.error.message);
        route = record ? routeFromMeta(record.meta, record.osrmResponse) : null;
      }
      if (online.driver.error) driverName = record?.meta?.driverName ?? '';
      if (online.truck.error) truckName = record?.meta?.truckName ?? '';
    }
    const meta = {
      name: route?.name ?? null,
      notes: route?.notes ?? '',
      polyline_coords: route?.polyline_coords ?? null,
      tile_bbox: route?.tile_bbox ?? null,
      weekdays: Array.isArray(route?.weekdays) ? route.weekdays : [],
      driverName,
      truckName,
    };
    // Stored before anything is drawn: a page closed right after its list appears has
    // still kept what it showed.
    try {
      await saveRouteOffline(routeNumber, { waypoints: online.rows, meta, osrmResponse: route?.osrm_response ?? null });
    } catch (error) {
      console.warn('IndexedDB save failed:', error);
    }
    return { rows: online.rows, route: route ?? {}, driverName, truckName, fromDevice: false };
  }
  const { record, error } = await deviceCopy(routeNumber);
  if (error) {
    console.warn('Device copy of the route could not be read:', error);
    return null;
  }
  if (!record || !Array.isArray(record.waypoints) || record.waypoints.length === 0) {
    console.warn('No offline data available for route', routeNumber);
    return null;
  }
  return {
    rows: record.waypoints,
    route: routeFromMeta(record.meta, record.osrmResponse),
    driverName: record.meta?.driverName ?? '',
    truckName: record.meta?.truckName ?? '',
    fromDevice: true,
  };
}

export function refreshRouteNotesButton() {
  const button = document.getElementById('route-notes-btn');
  if (button) button.hidden = !state.loadedRouteNotes;
}

function setContextLine(parts, note) {
  const element = document.getElementById('driver-truck-info');
  if (!element) return;
  const names = parts.filter(Boolean);
  if (names.length > 0) state.contextBase = names.join(' · ');
  element.textContent = [state.contextBase, note].filter(Boolean).join(' · ');
}

async function resumeProgress(displayList) {
  state.servicedStopIds = new Set();
  if (state.simMode) return;
  const { exists, record } = readStoredProgress(state.routeNumber);
  if (!exists) return;
  // A run still open on the device keeps its progress even with every stop serviced:
  // the drive home is part of it, and its completion must stay reachable.
  const runOpen = record !== null && hooks.storedRunResumable();
  if (!runOpen && !shouldResumeProgress(record, displayList)) {
    clearStoredProgress();
    return;
  }
  // The open run also counts the stops whose pickup the device or the backend holds.
  const inRun = runOpen ? await hooks.servicedInStoredRun(record.servicedStopIds) : [];
  state.servicedStopIds = new Set([...record.servicedStopIds, ...inRun]);
  if (displayList.length === 0) return;
  const last = displayList.length - 1;
  let cursor = Math.min(record.currentStopIndex, last);
  const entry = displayList[cursor];
  if (isCustomerStop(entry) && isStopServiced(entry, state.servicedStopIds)) {
    const [lat, lon] = state.userLatLng ?? [entry.lat, entry.lon];
    const next = nextNavIndexAfterService({
      lat,
      lon,
      displayList,
      servicedIds: state.servicedStopIds,
      distanceFn: haversineMeters,
    });
    cursor = Math.min(next.index, last);
  }
  state.currentStopIndex = cursor;
}

function showRouteSummary(route) {
  const info = document.getElementById('route-info');
  if (!info) return;
  const miles = (Number(route.distance) / METRES_PER_MILE).toFixed(1);
  const minutes = Math.round(Number(route.duration) / 60);
  info.textContent = `${miles} mi • ~${minutes} min`;
  info.classList.add('has-route');
}

export async function loadUserWaypoints() {
  const routeNumber = state.routeNumber;
  const gathered = await gatherRoute(routeNumber, state.driverId, state.truckId);
  if (!gathered) return;
  const { rows, route, driverName, truckName, fromDevice } = gathered;
  state.loadedFromDevice = fromDevice;

  const today = rowsForRunDate(rows, route.weekdays, formatLocalDate(new Date()));

  state._activeRouteNumber = routeNumber;
  state.loadedRouteName = route.name || `Route ${routeNumber}`;
  state.loadedRouteNotes = typeof route.notes === 'string' ? route.notes.trim() : '';
  refreshRouteNotesButton();
  // A stored loop that still holds stops not due today is kept on the device and in the
  // session cache, but not driven: today's loop is routed afresh below.
  if (route.osrm_response) {
    const stored = { ...route.osrm_response, _liveRemainingCount: 0 };
    hooks.cacheRouteResponse(stored);
    if (!today.dropped) state.routeData = stored;
  } else if (route.polyline_coords) {
    hooks.cacheRouteResponse({ geometry: route.polyline_coords, legs: [], distance: 0, duration: 0 });
  } else {
    // Nothing stored for this route: an earlier route's line must not stay behind.
    hooks.cacheRouteResponse(null);
  }
  if (route.tile_bbox) state.loadedTileBbox = route.tile_bbox;

  setContextLine([driverName, truckName, fromDevice ? 'OFFLINE' : ''], '');
  if (rows.length === 0) return;
  if (today.note) setContextLine([], today.note);

  state.waypoints = [];
  removeWaypointMarkers();
  state.routeStarted = false;
  state.currentStopIndex = 0;
  state.waypoints = stopRecordsFromRows(today.rows);
  _rebuildWaypointMarkers();
  state.publishedStopOrder = state.waypoints.filter((record) => !record.isHome).map((record) => record.id);

  const displayList = buildDisplayList(state.waypoints);
  await resumeProgress(displayList);

  hooks.recomputeArrivalContexts();
  hooks.resetArrivalHysteresis();
  hooks.drawArrivalCircle();
  renderWaypointList();
  performance.mark('stop-list-drawn');
  updateStopHud();

  const legs = state.routeData?.legs;
  if (!today.dropped && Array.isArray(legs) && legs.length > 0) {
    hooks.drawRouteSegments();
    hooks.updateDirections();
    showRouteSummary(state.routeData);
    centerOnHomeOrGps();
  } else {
    // No stored loop frames the view: the stops do, until a route response does.
    frameStops(state.waypoints);
    hooks.updateRoute();
  }

  hooks.updateMarkerOpacity();
  hooks.prefetchTilesForStops();
  globalThis.navigator?.storage?.persist?.().catch(() => {});
  setTimeout(() => hooks.presentRouteStartPrompt(), START_PROMPT_DELAY_MS);
}
