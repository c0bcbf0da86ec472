// Which route line the driver app drives by, and keeping it right: the stored loop
// first, then a route from the device's own graph (inside the desktop shell), then
// the online route service, and at last a line cut from the cached response or a
// straight line to the stop. Also the off-route and wrong-way checks.
import {
  isOffConfiguredOrder,
  isReusableRouteResponse,
  remainingStopsForNav,
  stopIdentity,
} from '../../../shared/any-order-nav.js';
import { OSRM_ROUTE_URL } from '../../../shared/settings.js';
import { state } from './state.js';
import { hooks } from './hooks.js';
import { getDistanceMeters, isFullLoopResponse, snapToRoute } from './route-geometry.js';
import {
  OFFLINE_FALLBACK_REACH_M,
  buildRouteRequestUrl,
  createOffRouteClock,
  evaluateOffRoute,
  hasGeometry,
  hasLegs,
  isUsableRouteReply,
  routeFromLocalReply,
} from './route-rules.js';
import {
  _expectedFullLegCount,
  _resetLegProgress,
  cacheRouteData,
  clearOfflineFallback,
  clearRouteSegmentLayers,
  displayList,
  drawLine,
  getCachedRouteData,
  showRouteSummary,
  updateRouteSegments,
} from './route-line.js';
import { formatWaypointLabel } from './stop-records.js';

const ARRIVAL_CHECK_DELAY_MS = 500;
const FIT_PADDING_PX = 50;
const NO_PADDING = { top: 0, bottom: 0, left: 0, right: 0 };

Object.assign(state, {
  _localRerouteActive: false,
  _originalRouteData: null,
  _isRerouting: false,
  offRouteClock: createOffRouteClock(),
});

const latLonOf = (c) => [c[1], c[0]];
const finite = (v) => typeof v === 'number' && Number.isFinite(v);

function isLive() {
  return Boolean(state.routeStarted && state.userLatLng && state.currentStopIndex >= 0);
}

function targetAtCursor(list = displayList()) {
  if (list.length === 0) return null;
  return list[Math.min(Math.max(Number(state.currentStopIndex) || 0, 0), list.length - 1)];
}

// What a live request is asked for. A reply is applied only while this still holds:
// updates run side by side, and a refresh begun before an advance or a jump must not
// land after the new target's route and guide back to a stop already done.
function liveQuestion() {
  const list = displayList();
  const remaining = remainingStopsForNav(list, state.currentStopIndex, state.servicedStopIds);
  return {
    list,
    remaining,
    target: remaining[0] ?? null,
    targetId: stopIdentity(remaining[0]),
    offPlan: isOffConfiguredOrder(list, state.currentStopIndex, state.servicedStopIds),
  };
}

function stillAsked(question) {
  if (!isLive()) return false;
  const now = liveQuestion();
  return now.targetId === question.targetId && now.remaining.length === question.remaining.length;
}

// A response taken over: the leg tracker seeds afresh on it.
function useRoute(route, remainingCount, targetId) {
  // A loop taken whole keeps its count 0 through every reuse: that count is what
  // marks it as the loop.
  if (!isFullLoopResponse(route, _expectedFullLegCount())) route._liveRemainingCount = remainingCount;
  if (targetId !== undefined) route._liveTargetId = targetId;
  if (route !== state.routeData) _resetLegProgress();
  state.routeData = route;
}

function redraw() {
  updateRouteSegments();
  hooks.updateDirections();
}

function targetLabel(entry) {
  return entry ? formatWaypointLabel(entry) : '';
}

function fitToRoute(route) {
  const coords = route?.geometry?.coordinates;
  if (!state.map || !Array.isArray(coords) || coords.length === 0) return;
  let [minLon, minLat] = coords[0];
  let [maxLon, maxLat] = coords[0];
  for (const [lon, lat] of coords) {
    if (lon < minLon) minLon = lon;
    if (lon > maxLon) maxLon = lon;
    if (lat < minLat) minLat = lat;
    if (lat > maxLat) maxLat = lat;
  }
  const map = state.map;
  try {
    // The follow view leaves its padding on the map, and a fit adds its own to it: the
    // loop would be squeezed into the band between the two. The next follow view sets
    // its padding again.
    map.jumpTo({ padding: NO_PADDING });
    const camera = map.cameraForBounds([[minLon, minLat], [maxLon, maxLat]], { padding: FIT_PADDING_PX });
    // None for a window too small for the padding: the camera stays.
    if (camera) map.jumpTo(camera);
  } catch {
    // a map that refuses the camera: it stays
  }
}

async function fetchRoute(points, heading) {
  const url = buildRouteRequestUrl(OSRM_ROUTE_URL, points, { heading });
  if (!url) throw new Error('a route point is not a pair of finite coordinates');
  const response = await fetch(url);
  return response.json();
}

function afterWholeLoopShown() {
  setTimeout(() => {
    if (state.userLatLng && !state.routeStarted) hooks.checkArrival(state.userLatLng[0], state.userLatLng[1]);
  }, ARRIVAL_CHECK_DELAY_MS);
}

function showWholeLoop(route) {
  useRoute(route, 0);
  redraw();
  showRouteSummary('whole-loop', route);
  fitToRoute(route);
  afterWholeLoopShown();
}

async function updateWholeLoop() {
  const route = state.routeData;
  if (hasLegs(route) && hasGeometry(route)) {
    showWholeLoop(route);
    return;
  }
  const records = state.waypoints;
  const points = [...records, records[0]].map((r) => ({ lat: r.lat, lon: r.lon }));
  try {
    const reply = await fetchRoute(points, null);
    if (state.waypoints !== records || state.routeStarted) return; // reloaded or started meanwhile
    if (!isUsableRouteReply(reply)) {
      showRouteSummary('no-route');
      return;
    }
    const loop = reply.routes[0];
    loop._liveRemainingCount = 0;
    useRoute(loop, 0);
    cacheRouteData(loop);
    showWholeLoop(loop);
  } catch (error) {
    console.warn('Routing error (offline?):', error);
    drawOfflineFallback();
    document.getElementById('route-info')?.classList.remove('has-route');
  }
}

// Brings the route line up to date. `reroute` is set by the off-route and wrong-way
// checks once the device's graph had no detour for them: the line just left is then
// not reused, and the online service is asked from the truck with its heading.
export async function updateRoute({ reroute = false } = {}) {
  const live = isLive();
  if (live) {
    clearOfflineFallback();
  } else {
    clearRouteSegmentLayers();
    clearOfflineFallback();
  }
  if (state.waypoints.length < 2) {
    showRouteSummary(state.waypoints.length === 1 ? 'one-record' : 'no-records');
    return;
  }
  if (!live) {
    await updateWholeLoop();
    return;
  }
  const question = liveQuestion();
  const { remaining, targetId, offPlan } = question;
  if (remaining.length === 0) return;
  const route = state.routeData;

  if (!reroute && hasLegs(route) && hasGeometry(route) && !offPlan) {
    if (state._localRerouteActive) {
      route._liveRemainingCount = 1;
      redraw();
      showRouteSummary('detour-kept', route);
      return;
    }
    const reuse = { expectedFullLegCount: _expectedFullLegCount(), remainingCount: remaining.length, targetId };
    if (isReusableRouteResponse(route, reuse)) {
      useRoute(route, remaining.length);
      redraw();
      showRouteSummary('driving', route);
      return;
    }
  }

  if (!reroute && (offPlan || !hasLegs(route)) && globalThis.__QV_SHELL__ && state._activeRouteNumber != null) {
    await _attemptLocalReroute(state.userLatLng, { askedBy: 'update' });
    if (state._localRerouteActive) return;
  }

  const [lat, lon] = state.userLatLng;
  const points = [{ lat, lon }, ...remaining.map((e) => ({ lat: e.lat, lon: e.lon }))];
  let reply;
  try {
    reply = await fetchRoute(points, finite(state.lastHeadingDeg) ? state.lastHeadingDeg : null);
  } catch (error) {
    console.warn('Routing error (offline?):', error);
    if (!stillAsked(question)) return;
    await recoverFromFailedRequest(question, reroute);
    return;
  }
  if (!stillAsked(question)) {
    console.info('Route reply for an earlier target dropped');
    return;
  }
  if (!isUsableRouteReply(reply)) {
    showRouteSummary('no-route');
    return;
  }
  _clearLocalReroute();
  const fresh = reply.routes[0];
  useRoute(fresh, remaining.length, targetId);
  cacheRouteData(fresh);
  redraw();
  showRouteSummary('driving', fresh);
}

async function recoverFromFailedRequest(question, reroute) {
  // A reroute has just asked the device's graph in vain; the failure does not ask again.
  if (!state._localRerouteActive && !reroute) {
    await _attemptLocalReroute(state.userLatLng, { askedBy: 'update' });
    if (state._localRerouteActive || !stillAsked(question)) return;
  }
  if (!question.offPlan) {
    const cached = getCachedRouteData();
    const reuse = {
      expectedFullLegCount: _expectedFullLegCount(),
      remainingCount: question.remaining.length,
      targetId: question.targetId,
    };
    if (cached && isReusableRouteResponse(cached, reuse)) {
      useRoute(cached, question.remaining.length);
      redraw();
      return;
    }
  }
  state.routeData = null;
  drawOfflineFallback();
}

function drawDetour(route) {
  if (hasLegs(route)) {
    updateRouteSegments();
  } else {
    // A flat reply without legs is a line only: drawn solid, no turn steps.
    drawLine('route-current', route.geometry.coordinates.map(latLonOf));
    drawLine('route-remainder', []);
  }
  hooks.updateDirections();
}

// Asks the shell for a route from `position` ([lat, lon]) to the navigation target.
// `askedBy` is 'check' for the off-route and wrong-way checks (a failure then starts a
// route update) or 'update' for the route update's own chain (it goes on by itself).
export async function _attemptLocalReroute(position, { fromBearingDeg, askedBy = 'check' } = {}) {
  if (state._isRerouting) return;
  state._isRerouting = true;
  // The heading is fixed now: a newer one arriving during the request does not count.
  const heading = finite(fromBearingDeg) ? fromBearingDeg : finite(state.lastHeadingDeg) ? state.lastHeadingDeg : null;
  let goOn = true;
  try {
    const shell = globalThis.__QV_SHELL__;
    const routeNumber = state._activeRouteNumber;
    if (shell && routeNumber != null && position) {
      try {
        const hasGraph = await shell.core.call('has_routing_graph', { routeNumber });
        if (hasGraph === true) {
          const target = targetAtCursor();
          if (target) {
            const targetId = stopIdentity(target);
            const reply = await shell.core.call('compute_local_route', {
              routeNumber,
              fromLat: position[0],
              fromLon: position[1],
              toLat: target.lat,
              toLon: target.lon,
              fromBearingDeg: heading,
            });
            const route = routeFromLocalReply(reply);
            if (route && state.routeStarted && stopIdentity(targetAtCursor()) === targetId) {
              if (!state._localRerouteActive) state._originalRouteData = state.routeData;
              useRoute(route, 1);
              state._localRerouteActive = true;
              _resetLegProgress();
              drawDetour(route);
              showRouteSummary('detour-taken', { distance: route.distance, label: targetLabel(target) });
            }
            // A reply of fewer than two points is dropped: the drawn line stays.
            goOn = false;
          } else {
            _clearLocalReroute();
          }
        } else {
          _clearLocalReroute();
        }
      } catch (error) {
        console.warn('Local reroute failed, falling back:', error);
        _clearLocalReroute();
      }
    } else {
      _clearLocalReroute();
    }
    if (goOn && askedBy === 'check') updateRoute({ reroute: true });
  } finally {
    state._isRerouting = false;
  }
}

export function _clearLocalReroute() {
  if (state._localRerouteActive && state._originalRouteData) {
    state.routeData = state._originalRouteData;
    _resetLegProgress();
  }
  state._localRerouteActive = false;
  state._originalRouteData = null;
}

export function checkOffRoute(lat, lon) {
  if (!state.routeStarted || state._isRerouting) return;
  const decision = evaluateOffRoute(state.offRouteClock, {
    now: Date.now(),
    route: state.routeData,
    lat,
    lon,
    heading: state.lastHeadingDeg,
    speed: state.lastSpeedMps,
    detourActive: state._localRerouteActive,
  });
  if (decision.action === 'update') {
    updateRoute();
  } else if (decision.action === 'reroute') {
    console.log(decision.log);
    const options = decision.reason === 'wrong-way' ? { fromBearingDeg: decision.heading } : {};
    _attemptLocalReroute([lat, lon], { ...options, askedBy: 'check' });
  }
}

export function drawOfflineFallback() {
  clearRouteSegmentLayers();
  clearOfflineFallback();
  if (!state.routeStarted || !state.userLatLng) return;
  const target = targetAtCursor();
  if (!target) return;
  const [lat, lon] = state.userLatLng;
  const cached = getCachedRouteData();
  const coords = cached?.geometry?.coordinates;
  if (Array.isArray(coords) && coords.length > 1) {
    const truck = snapToRoute(lat, lon, coords);
    if (truck && truck.distFromRoute <= OFFLINE_FALLBACK_REACH_M) {
      const stop = snapToRoute(target.lat, target.lon, coords);
      const targetSeg = stop && stop.segIndex >= truck.segIndex ? stop.segIndex : coords.length - 2;
      const current = [[truck.lat, truck.lon], ...coords.slice(truck.segIndex + 1, targetSeg + 2).map(latLonOf)];
      const remainder = coords.slice(Math.min(targetSeg + 1, coords.length - 1)).map(latLonOf);
      if (current.length >= 2) drawLine('offline-current', current);
      if (remainder.length >= 2) drawLine('offline-remainder', remainder);
      if (current.length >= 2) {
        // The off-route check needs a line to test against.
        if (!state.routeData) state.routeData = cached;
        return;
      }
    }
  }
  drawLine('offline-current', [[lat, lon], [target.lat, target.lon]]);
  showRouteSummary('straight-line', {
    distance: getDistanceMeters(lat, lon, target.lat, target.lon),
    label: targetLabel(target),
  });
}

hooks.updateRoute = updateRoute;
hooks.dropLocalDetour = _clearLocalReroute;
hooks.checkOffRoute = checkOffRoute;
