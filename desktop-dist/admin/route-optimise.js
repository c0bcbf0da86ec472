// "Optimize Route": the open route's active stops, framed by the home, go to the trip
// service; the proposal panel compares its distance with the current order's and
// offers to apply it, to apply it to a copy, or to reject it. Nothing changes before
// the office accepts, and an answer only ever applies to the route and stops it was
// asked for.
import { OSRM_ROUTE_URL } from '../shared/settings.js';
import { state } from './state.js';
import { hooks } from './hooks.js';
import { homeIsUsable } from './publish-rules.js';
import { el } from './record-dom.js';
import { registerRouteHooks, routeHooks } from './route-hooks.js';
import { createRouteCopy } from './route-copy.js';
import { saveRoute, setRouteStatus } from './route-save.js';
import {
  CURRENT_DISTANCE_TIMEOUT_MS,
  MIN_OPTIMISABLE_STOPS,
  TRIP_TIMEOUT_MS,
  coordText,
  copyRouteName,
  optimisableStops,
  proposalTexts,
  proposedOrder,
  readRouteDistance,
  readTripReply,
  requestStillFits,
  routeDistanceUrl,
  stopSetKey,
  tripUrl,
} from './optimise-rules.js';
import { dismissStopPlacement, panelButton, proposalPanel, proposeStopPlacement, reportAfterSave } from './route-placement.js';

const DISCARDED = 'Optimization discarded: the route changed.';

// The one pending optimisation of the page: { routeNumber, stopSet, proposedOrder,
// optimizedDistance, currentDistance }, or null.
let _pendingOptimization = null;

const byId = () => new Map(state.waypoints.map((wp) => [wp.id, wp]));

export function setOptimizeButtonsDisabled(flag) {
  // The editor redraws its action rows often; they read the flag when they are drawn.
  state.optimizeRunning = Boolean(flag);
  for (const button of document.querySelectorAll('.route-action-optimize')) button.disabled = Boolean(flag);
}

// GET `url` as JSON, given up after `ms` (the reading of the body included).
async function getJson(url, ms) {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), ms);
  try {
    const response = await fetch(url, { signal: controller.signal });
    return await response.json();
  } finally {
    clearTimeout(timer);
  }
}

// The driving distance in metres through the points in order, or null when the route
// service gives none; throws when it cannot be reached in time or answers no JSON.
export async function fetchRouteDistance(coordTexts) {
  return readRouteDistance(await getJson(routeDistanceUrl(OSRM_ROUTE_URL, coordTexts), CURRENT_DISTANCE_TIMEOUT_MS));
}

export function dismissOptimizeProposal() {
  _pendingOptimization = null;
  const node = document.getElementById('optimizeProposal');
  if (node) {
    node.hidden = true;
    node.replaceChildren();
  }
}

function showProposal(pending) {
  const node = proposalPanel('optimizeProposal', { first: true });
  if (!node) return;
  const texts = proposalTexts(pending.currentDistance, pending.optimizedDistance);
  const figures = el('div', 'route-proposal-figures');
  figures.append(el('strong', '', 'Current:'), ` ${texts.current} → `, el('strong', '', 'Optimized:'), ` ${texts.optimised}`);
  node.replaceChildren(figures);
  if (texts.saving) node.append(el('div', 'route-proposal-saving', texts.saving));
  const buttons = el('div', 'route-proposal-buttons');
  buttons.append(
    panelButton('Accept', { optimizeAction: 'accept' }, () => void acceptOptimization()),
    panelButton('Accept as Copy', { optimizeAction: 'copy' }, () => void acceptOptimizationAsCopy()),
    panelButton('Reject', { optimizeAction: 'reject' }, rejectOptimization),
  );
  node.append(buttons);
  node.hidden = false;
}

export async function optimizeRoute() {
  const routeNumber = state.selectedRouteNumber;
  if (routeNumber === null || state.optimizeRunning) return;
  const home = state.home;
  if (!homeIsUsable(home)) return setRouteStatus('Set a home address before optimizing.', 'error');
  const draftIds = state.routeDraftWaypointIds.slice();
  const stops = optimisableStops(draftIds, byId());
  if (stops.length < MIN_OPTIMISABLE_STOPS) {
    return setRouteStatus('Need at least 2 active waypoints with valid coordinates to optimize.', 'error');
  }
  const request = { routeNumber, stopSet: stopSetKey(draftIds) };
  const stopIds = stops.map((wp) => wp.id);
  setRouteStatus('Computing optimization...');
  setOptimizeButtonsDisabled(true);
  try {
    const points = [home, ...stops, home].map(coordText);
    const currentDistance = await fetchRouteDistance(points);
    if (!requestStillFits(request, state.selectedRouteNumber, state.routeDraftWaypointIds)) return setRouteStatus(DISCARDED);
    const reply = await getJson(tripUrl(OSRM_ROUTE_URL, points), TRIP_TIMEOUT_MS);
    if (!requestStillFits(request, state.selectedRouteNumber, state.routeDraftWaypointIds)) return setRouteStatus(DISCARDED);
    const read = readTripReply(reply, stops.length);
    if (read.kind === 'refused') return setRouteStatus(read.text, 'error');
    if (read.kind !== 'order') throw new Error('unreadable trip reply');
    _pendingOptimization = {
      ...request,
      proposedOrder: proposedOrder(stopIds, read.order, draftIds),
      optimizedDistance: read.distance,
      currentDistance,
    };
    showProposal(_pendingOptimization);
    setRouteStatus('');
  } catch (error) {
    console.error('Route optimization failed:', error);
    if (!requestStillFits(request, state.selectedRouteNumber, state.routeDraftWaypointIds)) return setRouteStatus(DISCARDED);
    setRouteStatus('Route optimization failed.', 'error');
  } finally {
    setOptimizeButtonsDisabled(false);
  }
}

// The pending optimisation when it still belongs to the open route and its stops;
// otherwise it is dropped with the reason.
function takePending() {
  const pending = _pendingOptimization;
  dismissOptimizeProposal();
  if (!pending) return null;
  if (!requestStillFits(pending, state.selectedRouteNumber, state.routeDraftWaypointIds)) {
    setRouteStatus(DISCARDED);
    return null;
  }
  return pending;
}

export async function acceptOptimization() {
  const pending = takePending();
  if (!pending) return;
  const order = pending.proposedOrder.slice();
  state.routeDraftWaypointIds = order;
  state.lastMoveTransforms = null;
  hooks.renderRouteEditor();
  await reportAfterSave(pending.routeNumber, order, saveRoute(), 'Route optimized.');
}

export async function acceptOptimizationAsCopy() {
  const pending = takePending();
  if (!pending) return;
  await createRouteCopy({
    sourceNumber: pending.routeNumber,
    order: pending.proposedOrder,
    nameFor: copyRouteName,
    creating: 'Creating optimized copy...',
    createdText: (name) => `Created "${name}" with optimized order.`,
  });
}

export function rejectOptimization() {
  dismissOptimizeProposal();
  setRouteStatus('Optimization discarded.');
}

// Whatever else registered the dismissal (the capture proposal) keeps running.
const dismissOthers = routeHooks.dismissProposals;
registerRouteHooks({
  optimizeRoute: () => void optimizeRoute(),
  proposeStopPlacement,
  dismissProposals: () => {
    dismissOthers();
    dismissOptimizeProposal();
    dismissStopPlacement();
  },
});
