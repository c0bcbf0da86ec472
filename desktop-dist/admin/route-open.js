// Opening and closing a route in the editor, and bringing one of its stops into view.
import { state } from './state.js';
import { renderAll } from './render.js';
import { hooks } from './hooks.js';
import { getRouteStops, inferWeekdaysFromRouteName, normalizeWeekdays, routeDisplayName } from './route-rules.js';
import { routeHooks } from './route-hooks.js';
import { setStatus } from './status.js';
import { forgetStopDrafts } from './stop-drafts.js';

function forgetTransient() {
  routeHooks.dismissProposals();
  routeHooks.dismissCaptureProposal();
  state.routeAddrEditorOpenWpId = null;
  state.lastMoveTransforms = null;
}

function resetAddModes() {
  state.routeSearchQuery = '';
  state.addingRouteWaypoint = false;
  state.creatingRouteWaypoint = false;
  state.newRouteWpCoords = null;
  state.newRouteWpClientId = null;
  state.newRouteWpClientQuery = '';
  const modal = document.getElementById('newClientModal');
  if (modal) modal.hidden = true;
}

function takeDraft(routeNumber) {
  const route = state.routes.find((r) => r.route_number === routeNumber);
  state.selectedRouteNumber = routeNumber;
  state.routeDraftWaypointIds = getRouteStops(routeNumber, state.routeWaypoints, state.waypoints).map((wp) => wp.id);
  state.routeDraftName = routeDisplayName(route, routeNumber);
  state.routeDraftNotes = route?.notes ?? '';
  const days = normalizeWeekdays(route?.weekdays);
  state.routeDraftWeekdays = days.length ? days : inferWeekdaysFromRouteName(route?.name);
  state.waypointOverrideCoords = null;
  state.waypointOverrideTargetId = null;
}

export function selectRoute(routeNumber) {
  forgetTransient();
  if (state.selectedRouteNumber === routeNumber) return;
  // Text typed into the stops of the route left behind and not stored goes with it.
  forgetStopDrafts();
  takeDraft(routeNumber);
  resetAddModes();
  setStatus(document.getElementById('routeStatus'), '');
  hooks.renderRouteList();
  hooks.renderRouteEditor();
  routeHooks.refreshCapturePanel();
}

export function openRouteInEditor(routeNumber, highlightWaypointId) {
  state.activeTab = 'routes';
  if (state.selectedRouteNumber !== routeNumber) selectRoute(routeNumber);
  renderAll();
  if (highlightWaypointId) requestAnimationFrame(() => scrollRouteWaypointIntoView(highlightWaypointId));
}

export function closeRouteEditor() {
  routeHooks.dismissProposals();
  routeHooks.dismissCaptureProposal();
  state.selectedRouteNumber = null;
  state.routeDraftWaypointIds = [];
  state.routeDraftName = '';
  state.routeDraftNotes = '';
  state.routeDraftWeekdays = [];
  state.routeAddrEditorOpenWpId = null;
  state.lastMoveTransforms = null;
  forgetStopDrafts();
  resetAddModes();
  hooks.renderRouteList();
  hooks.renderRouteEditor();
  routeHooks.closeCapturePanel();
}

const rowOf = (id) => document.querySelector(`[data-route-wp-row="${CSS.escape(String(id))}"]`);

export function jumpToRouteWaypoint(waypointId) {
  state.hideInactive = false;
  state.routeAddrEditorOpenWpId = waypointId;
  hooks.renderRouteEditor();
  requestAnimationFrame(() => {
    rowOf(waypointId)?.scrollIntoView({ block: 'center' });
    const input = document.querySelector(`[data-route-wp-editor="${CSS.escape(String(waypointId))}"] [data-route-wp-address]`);
    input?.focus();
    input?.select();
  });
}

export function scrollRouteWaypointIntoView(waypointId) {
  if (!rowOf(waypointId) && state.hideInactive) {
    state.hideInactive = false;
    hooks.renderRouteEditor();
  }
  rowOf(waypointId)?.scrollIntoView({ block: 'center', behavior: 'smooth' });
}
