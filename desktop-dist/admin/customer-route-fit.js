// The Customers tab's routes for a waypoint: the route context of its row (the routes
// holding it, or "Suggest route fit" when there are none), the suggestion bar with its
// preview map and "Add to route", and the bar that reports the stop once added.
import { supabase } from '../shared/supabase.js';
import { state } from './state.js';
import { hooks, registerHooks } from './hooks.js';
import { loadAllData } from './data.js';
import { formatWeekdaysShort, getRouteStops, getWaypointDisplayName, routeDisplayName } from './route-rules.js';
import { orderWithInsertion, placementEligible, placementStopNum } from './customer-rules.js';
import { bestRouteFit } from './optimise-rules.js';
import { el } from './record-dom.js';
import { setInlineClientStatus } from './status.js';
import { openRouteInEditor } from './route-open.js';
import { precomputeRoutePolyline, syncPublishedRoute } from './route-save.js';
import { renderPlacementPreviewMap } from './placement-preview.js';

const waypointOf = (id) => state.waypoints.find((w) => String(w.id) === String(id)) ?? null;
const routeIdsOf = (n) => getRouteStops(n, state.routeWaypoints, state.waypoints).map((wp) => wp.id);
const isOnRoute = (id) => state.routeWaypoints.some((l) => String(l.waypoint_id) === String(id));

function button(text, className, onClick, data = {}) {
  const node = el('button', className, text);
  node.type = 'button';
  Object.assign(node.dataset, data);
  node.addEventListener('click', (event) => {
    event.stopPropagation();
    onClick();
  });
  return node;
}

// The cheapest route and position for a waypoint on no route, kept as the tab's
// suggestion (cleared first; none for a waypoint without a position or on a route).
export function computeWaypointPlacementSuggestion(waypointId) {
  state.wpPlacementSuggestion = null;
  const wp = waypointOf(waypointId);
  if (!wp || !Number.isFinite(wp.lat) || !Number.isFinite(wp.lon) || isOnRoute(wp.id)) return null;
  const routes = state.routes.map((r) => ({
    routeNumber: r.route_number,
    stops: getRouteStops(r.route_number, state.routeWaypoints, state.waypoints),
  }));
  const fit = bestRouteFit(wp, routes, state.home);
  if (fit) state.wpPlacementSuggestion = { waypointId: wp.id, ...fit };
  return state.wpPlacementSuggestion;
}

function suggestPlacementAfterCreate(waypointId) {
  if (computeWaypointPlacementSuggestion(waypointId)) hooks.renderClientList();
}

function suggestRouteFit(waypointId) {
  state.wpPlacementApplied = null;
  const wp = waypointOf(waypointId);
  if (!placementEligible(wp)) {
    state.wpPlacementSuggestion = null;
    hooks.renderClientList();
    return setInlineClientStatus('This waypoint needs a resolved address/pin before a route can be suggested.', 'error');
  }
  const found = computeWaypointPlacementSuggestion(waypointId);
  hooks.renderClientList();
  if (!found) setInlineClientStatus('No route with stops found to place this waypoint on.', 'error');
}

// `context`: the rows of waypointRouteContext for this waypoint.
export function routeContextElement(wp, context) {
  const box = el('div', 'wp-route-context');
  if (context.length === 0) {
    box.append(el('span', 'record-label', 'Open a route'), button('Suggest route fit', 'secondary-button', () => suggestRouteFit(wp.id), { wpSuggestFit: wp.id }));
    return box;
  }
  box.append(el('span', 'record-label', 'Routes'));
  for (const c of context) {
    const text = c.stopNumber ? `${c.name} · stop ${c.stopNumber}` : c.name;
    const open = button(text, 'secondary-button', () => openRouteInEditor(c.routeNumber, wp.id), { wpOpenRoute: String(c.routeNumber) });
    open.title = `Open in route editor (${formatWeekdaysShort(c.days)})`;
    box.append(open);
  }
  return box;
}

function suggestionBar(wp, s) {
  const route = state.routes.find((r) => r.route_number === s.routeNumber);
  const stops = getRouteStops(s.routeNumber, state.routeWaypoints, state.waypoints);
  const bar = el('div', 'wp-placement-bar');
  bar.dataset.wpPlacementSuggestion = wp.id;
  const line = el('div', 'wp-placement-text');
  line.append(
    'Closest route fit for ',
    el('strong', '', getWaypointDisplayName(wp)),
    `: ${routeDisplayName(route, s.routeNumber)}, stop ${placementStopNum(stops, wp, s.beforeId)} (+${s.addedMiles.toFixed(1)} mi)`,
  );
  const buttons = el('div', 'wp-placement-buttons');
  buttons.append(
    button('Add to route', 'primary-button', () => void applyWaypointPlacement(), { wpPlacementAdd: '' }),
    button('Dismiss', 'secondary-button', () => {
      state.wpPlacementSuggestion = null;
      hooks.renderClientList();
    }),
  );
  const map = el('div', 'placement-preview-map');
  map.dataset.wpPlacementPreview = wp.id;
  bar.append(line, buttons, map);
  return bar;
}

function appliedBar(wp, a) {
  const bar = el('div', 'wp-placement-bar is-applied');
  bar.dataset.wpPlacementApplied = wp.id;
  const line = el('div', 'wp-placement-text');
  line.append('Added ', el('strong', '', getWaypointDisplayName(wp)), ` to ${a.routeName} as stop ${a.stopNum}.`);
  const buttons = el('div', 'wp-placement-buttons');
  buttons.append(
    button('View in route editor', 'secondary-button', () => {
      state.wpPlacementApplied = null;
      openRouteInEditor(a.routeNumber, wp.id);
    }),
    button('✕', 'secondary-button', () => {
      state.wpPlacementApplied = null;
      hooks.renderClientList();
    }),
  );
  bar.append(line, buttons);
  return bar;
}

// The bars that concern `wp`, to stand under its row.
export function placementBars(wp) {
  const bars = [];
  const s = state.wpPlacementSuggestion;
  if (s && String(s.waypointId) === String(wp.id) && !isOnRoute(wp.id)) bars.push(suggestionBar(wp, s));
  const a = state.wpPlacementApplied;
  if (a && String(a.waypointId) === String(wp.id)) bars.push(appliedBar(wp, a));
  return bars;
}

// After a rebuild: the suggestion's preview map in its new container.
export function drawPlacementPreview() {
  const s = state.wpPlacementSuggestion;
  const container = s && document.querySelector(`[data-wp-placement-preview="${CSS.escape(String(s.waypointId))}"]`);
  if (!container) return;
  const wp = waypointOf(s.waypointId);
  const stops = getRouteStops(s.routeNumber, state.routeWaypoints, state.waypoints);
  const others = stops.map((w) => w.id).filter((id) => id !== wp.id);
  renderPlacementPreviewMap(container, wp, others, s.beforeId, placementStopNum(stops, wp, s.beforeId));
}

export async function applyWaypointPlacement() {
  const s = state.wpPlacementSuggestion;
  state.wpPlacementSuggestion = null;
  const wp = s && waypointOf(s.waypointId);
  if (!wp) return;
  const n = s.routeNumber;
  const name = routeDisplayName(
    state.routes.find((r) => r.route_number === n),
    n,
  );
  const stops = getRouteStops(n, state.routeWaypoints, state.waypoints);
  const order = orderWithInsertion(
    stops.map((w) => w.id),
    wp.id,
    s.beforeId,
  );
  hooks.renderClientList();
  setInlineClientStatus(`Adding to ${name}...`);
  // One transaction replaces the route's stop list: a failure keeps the old one whole.
  const { error } = await supabase.rpc('map_replace_route_stops', { p_route_number: n, p_waypoint_ids: order });
  if (error) {
    console.error('Add to route failed:', error);
    return setInlineClientStatus(`Failed to update ${name}.`, 'error');
  }
  state.wpPlacementApplied = { waypointId: wp.id, routeNumber: n, routeName: name, stopNum: placementStopNum(stops, wp, s.beforeId) };
  let seq;
  try {
    await loadAllData();
    if (state.selectedRouteNumber === n) {
      state.routeDraftWaypointIds = routeIdsOf(n);
      hooks.renderRouteEditor();
    }
    seq = await syncPublishedRoute(n);
  } catch (publishError) {
    console.error('Publish after add to route failed:', publishError);
    return setInlineClientStatus(`Added to ${name}, but publishing failed: ${publishError?.message ?? publishError}`, 'error');
  }
  setInlineClientStatus(`Added to ${name}.`, 'success');
  void precomputeRoutePolyline(n, { seq });
}

registerHooks({ suggestPlacementAfterCreate });
