// The staged stop reorder of a console-launched simulation: the stop list can be
// dragged, the map, the line and the heads-up display follow the new order at once, and
// nothing is written until Apply (Revert returns to the order the route loaded with).
// Only a page holding the console's one-time grant may drag or apply.
import { state } from './state.js';
import { hooks } from './hooks.js';
import { backendClient } from './backend.js';
import { clearRouteOffline } from './offline-store.js';
import { renderWaypointList } from './stop-list.js';
import { _rebuildWaypointMarkers } from './markers.js';
import { updateStopHud } from './hud.js';
import { CACHED_ROUTE_KEY, _resetLegProgress, displayList } from './route-line.js';
import { precomputeGuarded } from '../../../shared/guarded-precompute.js';
import { dropReorder, isOrderDirty, moveTransforms, pendingChangeIds } from './staged-reorder-rules.js';

const DROP_CLICK_GUARD_MS = 300;
const BAR_CLICK_GUARD_MS = 400;

let transforms = new Map();
let transformsFor = null; // the loaded order the transforms belong to
let draggedId = null;
let ignoreClicksUntil = 0;
let applying = false;

const allowed = () => state.simMode && state.simOrderGrant;

// The loaded order: the non-home stop ids as the route loaded (or as last applied).
const loadedOrder = () => state.publishedStopOrder ?? [];
const currentOrder = () => state.waypoints.filter((record) => !record.isHome).map((record) => record.id);

// A new load brings a new loaded order; the badges of an older drag go with it.
function currentTransforms() {
  if (transformsFor !== state.publishedStopOrder) {
    transforms = new Map();
    transformsFor = state.publishedStopOrder;
  }
  return transforms;
}

function setTransforms(next) {
  currentTransforms();
  transforms = next;
}

function navigationTargetId() {
  const entry = displayList()[state.currentStopIndex];
  return entry && !entry.isReturnHome ? entry.id : null;
}

function setOrder(ids) {
  const home = state.waypoints.find((record) => record.isHome);
  const byId = new Map(state.waypoints.filter((record) => !record.isHome).map((record) => [record.id, record]));
  const stops = ids.map((id) => byId.get(id)).filter(Boolean);
  state.waypoints = home ? [home, ...stops] : stops;
}

export function _afterOrderChange(targetStopId) {
  hooks.dropLocalDetour();
  state.routeData = null;
  try {
    sessionStorage.removeItem(CACHED_ROUTE_KEY);
  } catch {
    // no session storage: nothing cached either
  }
  _resetLegProgress();
  if (targetStopId !== null && targetStopId !== undefined) {
    const list = displayList();
    const at = list.findIndex((entry) => !entry.isReturnHome && entry.id === targetStopId);
    state.currentStopIndex = at >= 0 ? at : Math.min(Math.max(state.currentStopIndex, 0), Math.max(list.length - 1, 0));
  }
  _rebuildWaypointMarkers();
  hooks.recomputeArrivalContexts();
  hooks.resetArrivalHysteresis();
  renderWaypointList();
  hooks.updateRoute();
  updateStopHud();
  hooks.updateMarkerOpacity();
  hooks.drawArrivalCircle();
}

export function _handleStopDrop(targetId) {
  const before = currentOrder();
  const after = dropReorder(before, draggedId, targetId);
  if (!after) return;
  setTransforms(moveTransforms(before, after));
  const target = navigationTargetId();
  setOrder(after);
  ignoreClicksUntil = Date.now() + DROP_CLICK_GUARD_MS;
  _afterOrderChange(target);
}

export function _revertStagedOrder() {
  const target = navigationTargetId();
  setOrder(loadedOrder());
  setTransforms(new Map());
  _afterOrderChange(target);
}

// After Apply the route line is precomputed for the order written; it is drawn only while
// the list still shows that order.
async function precomputeApplied(routeNumber, seq, appliedKey) {
  const stillApplied = () => currentOrder().join(',') === appliedKey;
  try {
    const result = await precomputeGuarded(backendClient(), routeNumber, { seq });
    if (!result?.ok) {
      console.warn('Route line precompute after the new order failed:', result?.reason ?? result);
      return;
    }
  } catch (error) {
    console.warn('Route line precompute after the new order failed:', error);
    return;
  }
  if (!stillApplied()) return;
  const { data, error } = await backendClient()
    .from('map_routes')
    .select('osrm_response,tile_bbox')
    .eq('route_number', routeNumber)
    .limit(1);
  const row = data?.[0];
  if (error || !row?.osrm_response || !stillApplied()) return;
  // The stored loop runs through every published stop; on a day that leaves some out it
  // is not the one driven (the live line stays).
  if (row.osrm_response.legs?.length !== displayList().length) return;
  state.routeData = { ...row.osrm_response, _liveRemainingCount: 0 };
  if (row.tile_bbox) state.loadedTileBbox = row.tile_bbox;
  hooks.cacheRouteResponse(state.routeData);
  _resetLegProgress();
  hooks.drawRouteSegments();
}

export async function _applyStagedOrder() {
  const routeNumber = state._activeRouteNumber;
  if (applying || routeNumber === null || !allowed()) return;
  applying = true;
  renderWaypointList();
  // What is sent is what becomes the loaded order: a drag made while this runs stays
  // staged on top of it.
  const sent = currentOrder();
  const byId = new Map(state.waypoints.map((record) => [record.id, record]));
  const waypointIds = sent.map((id) => byId.get(id)?.waypointId).filter((id) => id !== null && id !== undefined && id !== '');
  try {
    const { data: seq, error } = await backendClient().rpc('map_apply_stop_order', {
      p_route_number: routeNumber,
      p_waypoint_ids: waypointIds,
    });
    if (error) throw error instanceof Error ? error : Object.assign(new Error(error.message ?? String(error)), error);
    try {
      await clearRouteOffline(routeNumber);
    } catch (clearError) {
      console.warn('Offline copy removal failed:', clearError);
    }
    void precomputeApplied(routeNumber, seq, sent.join(','));
    state.publishedStopOrder = sent;
    transformsFor = sent;
    transforms = new Map();
  } catch (error) {
    console.error('Stop order save failed:', error);
    window.alert(`Failed to save the new stop order: ${error?.message ?? error}`);
  } finally {
    applying = false;
    renderWaypointList();
  }
}

// --- What the stop list draws ------------------------------------------------------

function renderOrderEditBar() {
  const container = document.getElementById('order-edit-container');
  if (!container) return;
  if (!allowed() || !isOrderDirty(loadedOrder(), currentOrder())) {
    container.replaceChildren();
    return;
  }
  const bar = document.createElement('div');
  bar.className = 'order-edit-bar';
  const text = document.createElement('span');
  text.className = 'order-edit-text';
  text.textContent = applying ? 'Saving order…' : 'Stop order changed';
  const apply = document.createElement('button');
  apply.type = 'button';
  apply.id = 'order-apply-btn';
  apply.textContent = 'Apply';
  const revert = document.createElement('button');
  revert.type = 'button';
  revert.id = 'order-revert-btn';
  revert.textContent = 'Revert';
  apply.disabled = applying;
  revert.disabled = applying;
  apply.addEventListener('click', () => {
    ignoreClicksUntil = Date.now() + BAR_CLICK_GUARD_MS;
    void _applyStagedOrder();
  });
  revert.addEventListener('click', () => {
    ignoreClicksUntil = Date.now() + BAR_CLICK_GUARD_MS;
    _revertStagedOrder();
  });
  bar.append(text, apply, revert);
  container.replaceChildren(bar);
}

function stagedMoveFor(entry) {
  if (!allowed()) return null;
  return currentTransforms().get(entry?.id) ?? null;
}

// One list drawing asks for every row: the set is kept while the orders stay the same.
let pending = { loaded: null, waypoints: null, ids: new Set() };
function isStagedMovePending(entry) {
  if (!allowed()) return false;
  if (pending.loaded !== state.publishedStopOrder || pending.waypoints !== state.waypoints) {
    pending = { loaded: state.publishedStopOrder, waypoints: state.waypoints, ids: pendingChangeIds(loadedOrder(), currentOrder()) };
  }
  return pending.ids.has(entry?.id);
}

// The drag handlers of one list row (the row carries its stop id in data-id).
export function _attachSimDragHandlers(item) {
  if (!allowed()) return;
  const list = item.parentElement;
  item.draggable = true;
  item.addEventListener('dragstart', (event) => {
    draggedId = item.dataset.id;
    item.classList.add('dragging');
    if (event.dataTransfer) {
      event.dataTransfer.effectAllowed = 'move';
      event.dataTransfer.setData('text/plain', draggedId);
    }
  });
  item.addEventListener('dragend', () => {
    draggedId = null;
    item.classList.remove('dragging');
    for (const marked of (list ?? document).querySelectorAll('.drag-over')) marked.classList.remove('drag-over');
  });
  item.addEventListener('dragover', (event) => {
    if (draggedId === null || draggedId === item.dataset.id) return;
    event.preventDefault();
    if (event.dataTransfer) event.dataTransfer.dropEffect = 'move';
    for (const marked of (list ?? document).querySelectorAll('.drag-over')) if (marked !== item) marked.classList.remove('drag-over');
    item.classList.add('drag-over');
  });
  item.addEventListener('dragleave', () => item.classList.remove('drag-over'));
  item.addEventListener('drop', (event) => {
    event.preventDefault();
    item.classList.remove('drag-over');
    _handleStopDrop(item.dataset.id);
  });
}

Object.assign(hooks, {
  renderOrderEditBar,
  stagedMoveFor,
  isStagedMovePending,
  isListClickSuppressed: () => Date.now() < ignoreClicksUntil,
  makeListItemDraggable: (item) => _attachSimDragHandlers(item),
});
Object.assign(window, { _applyStagedOrder, _revertStagedOrder });
