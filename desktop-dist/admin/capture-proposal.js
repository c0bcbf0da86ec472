// "Infer from drive": a recorded drive of the open route turned into a proposed stop
// order, shown for acceptance into the route, as an inactive copy, or rejection. A
// proposal belongs to the route that was open when its inference started; an answer
// that arrives after another route was opened, or the editor closed, is dropped.
import { supabase, fetchAllRows } from '../shared/supabase.js';
import { inferRouteOrder } from '../shared/infer-route-order.js';
import { state } from './state.js';
import { hooks } from './hooks.js';
import { registerRouteHooks } from './route-hooks.js';
import { createRouteCopy } from './route-copy.js';
import { saveRoute, setRouteStatus } from './route-save.js';
import { formatDateTime } from './report-format.js';
import { FIXES } from './report-data.js';
import { _listInferableSessionsForRoute } from './capture-review.js';
import {
  INFER_FIX_CEILING,
  acceptedOrder,
  copyRouteName,
  flagText,
  isStillSyncing,
  proposalStopLabel,
  proposedOrderFrom,
  sameOrder,
  tooFewFixesText,
} from './capture-rules.js';

const $ = (id) => document.getElementById(id);

let pending = null; // { routeNumber, proposedOrder, session }
let inferTicket = 0;
let running = 0;

export const pendingCaptureInference = () => pending;

function setInferBusy() {
  const busy = running > 0;
  for (const button of document.querySelectorAll('.route-action-infer')) {
    const allowed = button.id !== 'captureReturnInferBtn' || button.dataset.inferAllowed === '1';
    button.disabled = busy || !allowed;
  }
}

export function dismissCaptureProposal() {
  pending = null;
  inferTicket += 1;
  const box = $('captureProposal');
  if (box) box.hidden = true;
}

// A drive's fixes oldest first, `id` breaking ties, page by page past the row cap.
export async function readDriveFixes(sessionId) {
  const { data, error } = await fetchAllRows(
    FIXES,
    (q) => q.order('recorded_at', { ascending: true }).order('id', { ascending: true }),
    supabase,
    'lat,lon,recorded_at,speed_mps',
    { filter: (q) => q.eq('session_id', sessionId), ceiling: INFER_FIX_CEILING },
  );
  if (error) throw error;
  return data;
}

class Refusal extends Error {}

export async function inferRouteFromCapture() {
  const routeNumber = state.selectedRouteNumber;
  if (routeNumber === null) return;
  dismissCaptureProposal();
  const ticket = inferTicket;
  const current = () => ticket === inferTicket && state.selectedRouteNumber === routeNumber;
  running += 1;
  setInferBusy();
  setRouteStatus('Looking for a recorded drive…');
  try {
    const drive = state.routeCapture;
    let session = drive?.routeNumber === routeNumber ? drive.sessionRow : null;
    if (!session) {
      const list = await _listInferableSessionsForRoute(routeNumber);
      if (!current()) return;
      session = list[0]?.session ?? null;
    }
    if (!session) throw new Refusal('No recorded drive with enough GPS found for this route yet.');
    const fixes = await readDriveFixes(session.id);
    if (!current()) return;
    const uploaded = fixes.length;
    const expected = Number(session.gps_fix_count) || 0;
    if (uploaded < 2) throw new Refusal(tooFewFixesText(uploaded, expected));
    const draft = state.routeDraftWaypointIds.slice();
    const byId = new Map(state.waypoints.map((wp) => [wp.id, wp]));
    const stops = draft.filter((id) => byId.has(id)).map((id) => ({ id, lat: byId.get(id).lat, lon: byId.get(id).lon }));
    if (stops.length < 2) throw new Refusal('Need at least 2 waypoints on the route to infer an order.');
    const result = inferRouteOrder({ fixes, waypoints: stops });
    const proposedOrder = proposedOrderFrom(result.orderedWaypointIds, draft);
    pending = { routeNumber, proposedOrder, session };
    renderProposal({ result, draft, uploaded, expected, session, byId });
    setRouteStatus('Review the inferred order below.', 'success');
  } catch (error) {
    if (!current()) return;
    setRouteStatus(error instanceof Refusal ? error.message : `Inference failed: ${error?.message ?? error}`, 'error');
  } finally {
    running -= 1;
    setInferBusy();
  }
}

function line(tag, text, className) {
  const el = document.createElement(tag);
  if (className) el.className = className;
  if (text !== undefined) el.textContent = text;
  return el;
}

function proposalBox() {
  let box = $('captureProposal');
  if (box) return box;
  box = line('div', undefined, 'capture-proposal');
  box.id = 'captureProposal';
  box.hidden = true;
  const summary = line('div');
  summary.id = 'captureSummary';
  const buttons = line('div', undefined, 'capture-proposal-actions');
  for (const [id, text, handler] of [
    ['captureAcceptBtn', 'Accept', () => void acceptCaptureInference()],
    ['captureAcceptCopyBtn', 'Accept as Copy', () => void acceptCaptureInferenceAsCopy()],
    ['captureRejectBtn', 'Reject', () => rejectCaptureInference()],
  ]) {
    const button = line('button', text);
    button.type = 'button';
    button.id = id;
    button.addEventListener('click', handler);
    buttons.append(button);
  }
  box.append(summary, buttons);
  $('routeCaptureProposal').append(box);
  return box;
}

function renderProposal({ result, draft, uploaded, expected, session, byId }) {
  const box = proposalBox();
  const summary = $('captureSummary');
  const labelOf = (id) => proposalStopLabel(byId.get(id));
  const visited = new Set(result.visits.map((v) => v.waypointId));
  const head = line('p');
  head.append(line('strong', 'Inferred order'), ` from ${uploaded} GPS fix(es) recorded ${formatDateTime(session.started_at)}.`);
  const parts = [head];
  if (sameOrder(pending.proposedOrder, draft)) parts.push(line('p', 'Inferred order matches the current order.', 'muted'));
  const list = line('ol', undefined, 'capture-proposal-list');
  for (const id of pending.proposedOrder) {
    const item = line('li', labelOf(id));
    item.dataset.waypointId = id;
    if (!visited.has(id)) item.append(' ', line('span', 'unvisited', 'wp-badge capture-unvisited'));
    list.append(item);
  }
  parts.push(list);
  const flags = result.flags.map((flag) => flagText(flag, labelOf)).filter(Boolean);
  if (flags.length) {
    parts.push(line('h5', 'Flags'));
    for (const text of flags) parts.push(line('p', text, 'capture-flag'));
  }
  if (isStillSyncing(uploaded, expected)) {
    parts.push(line('p', `⚠ Only ${uploaded} of ${expected} fixes have synced from the device — inference may be incomplete.`, 'capture-flag'));
  }
  summary.replaceChildren(...parts);
  box.hidden = false;
}

// A proposal made while another route was open is never applied here.
function takePending() {
  const proposal = pending;
  if (!proposal || state.selectedRouteNumber === null) return null;
  if (proposal.routeNumber !== state.selectedRouteNumber) {
    dismissCaptureProposal();
    setRouteStatus('That proposal was made for another route; infer again from this route’s drive.', 'error');
    return null;
  }
  dismissCaptureProposal();
  return proposal;
}

export async function acceptCaptureInference() {
  const proposal = takePending();
  if (!proposal) return false;
  const n = proposal.routeNumber;
  state.routeDraftWaypointIds = acceptedOrder(proposal.proposedOrder, state.routeDraftWaypointIds);
  hooks.renderRouteEditor();
  const stored = await saveRoute();
  if (!stored || state.selectedRouteNumber !== n) return false;
  hooks.renderRouteEditor();
  setRouteStatus('Route order updated from drive.', 'success');
  return true;
}

export async function acceptCaptureInferenceAsCopy() {
  const proposal = takePending();
  if (!proposal) return null;
  return createRouteCopy({
    sourceNumber: proposal.routeNumber,
    order: acceptedOrder(proposal.proposedOrder, state.routeDraftWaypointIds),
    nameFor: copyRouteName,
    creating: 'Creating captured-order copy...',
    createdText: (name) => `Created "${name}" with the captured order.`,
  });
}

export function rejectCaptureInference() {
  dismissCaptureProposal();
  setRouteStatus('Inferred order discarded.', 'muted');
}

registerRouteHooks({
  inferFromDrive: () => void inferRouteFromCapture(),
  dismissCaptureProposal,
  inferRunning: () => running > 0,
});
