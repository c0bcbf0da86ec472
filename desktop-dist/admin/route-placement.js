// The placement proposal after a single stop is appended to the open route: where it
// would add the least straight-line length, shown with a preview map, moved there on
// "Move to suggested spot" or left at the end.
import { state } from './state.js';
import { hooks } from './hooks.js';
import { getRouteStops, getWaypointDisplayName } from './route-rules.js';
import { computeActiveStopNumbers } from './publish-rules.js';
import { moveTransforms } from './reorder-rules.js';
import { el } from './record-dom.js';
import { saveRoute, setRouteStatus } from './route-save.js';
import { placementProposal, placementTexts } from './optimise-rules.js';
import { removePlacementPreviewMap, renderPlacementPreviewMap } from './placement-preview.js';

const byId = () => new Map(state.waypoints.map((wp) => [wp.id, wp]));
const sameList = (a, b) => a.length === b.length && a.every((v, i) => v === b[i]);

// Shows `text` once the save asked for has stored `order` for the route; a save that
// failed (or was queued behind another) leaves its own status line standing.
export async function reportAfterSave(routeNumber, order, saving, text) {
  await saving;
  const stored = getRouteStops(routeNumber, state.routeWaypoints, state.waypoints).map((wp) => wp.id);
  if (state.selectedRouteNumber === routeNumber && sameList(stored, order)) setRouteStatus(text, 'success');
}

// The proposal panel `id` under the editor's columns, made hidden on first use; the
// optimisation's stands first.
export function proposalPanel(id, { first = false } = {}) {
  const box = document.getElementById('routeProposals');
  if (!box) return null;
  let node = document.getElementById(id);
  if (!node) {
    node = el('div', 'route-proposal');
    node.id = id;
    node.hidden = true;
    if (first) box.prepend(node);
    else box.append(node);
  }
  return node;
}

export function dismissStopPlacement() {
  state.stopPlacement = null;
  const node = document.getElementById('placementProposal');
  if (!node) return;
  const map = node.querySelector('.placement-preview-map');
  if (map) removePlacementPreviewMap(map);
  node.hidden = true;
  node.replaceChildren();
}

// A panel's button; `data` becomes its data attributes (tests and styles find it by them).
export function panelButton(text, data, onClick) {
  const node = el('button', '', text);
  node.type = 'button';
  Object.assign(node.dataset, data);
  node.addEventListener('click', onClick);
  return node;
}

export function proposeStopPlacement(waypointId) {
  dismissStopPlacement();
  if (state.selectedRouteNumber === null) return;
  const waypoints = byId();
  const proposal = placementProposal({ draftIds: state.routeDraftWaypointIds, waypointId, waypointsById: waypoints, home: state.home });
  const node = proposal && proposalPanel('placementProposal');
  if (!node) return;
  state.stopPlacement = { waypointId, beforeId: proposal.beforeId };
  const wp = waypoints.get(waypointId);
  const texts = placementTexts(proposal);
  const line = el('div', 'route-proposal-text');
  line.append(texts.before, el('strong', '', getWaypointDisplayName(wp)), texts.after);
  const map = el('div', 'placement-preview-map');
  const buttons = el('div', 'route-proposal-buttons');
  buttons.append(
    panelButton('Move to suggested spot', { placementAction: 'accept' }, () => void acceptStopPlacement()),
    panelButton('Keep at end', { placementAction: 'keep' }, keepAtEnd),
  );
  node.replaceChildren(line, map, buttons);
  node.hidden = false;
  const others = state.routeDraftWaypointIds.filter((id) => id !== waypointId);
  renderPlacementPreviewMap(map, wp, others, proposal.beforeId, proposal.stopNumber);
}

export async function acceptStopPlacement() {
  const placement = state.stopPlacement;
  dismissStopPlacement();
  if (!placement) return;
  const draft = state.routeDraftWaypointIds;
  const { waypointId, beforeId } = placement;
  if (!draft.includes(waypointId) || !draft.includes(beforeId)) return;
  const waypoints = byId();
  const before = computeActiveStopNumbers(draft, waypoints);
  const order = draft.filter((id) => id !== waypointId);
  order.splice(order.indexOf(beforeId), 0, waypointId);
  state.routeDraftWaypointIds = order;
  state.lastMoveTransforms = moveTransforms(before, computeActiveStopNumbers(order, waypoints));
  hooks.renderRouteEditor();
  const routeNumber = state.selectedRouteNumber;
  await reportAfterSave(routeNumber, order, saveRoute(), 'Stop moved to suggested position.');
}

function keepAtEnd() {
  dismissStopPlacement();
  setRouteStatus('Stop kept at end of route.');
}
