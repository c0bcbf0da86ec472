// Reordering a route's draft: moving one stop to another's place, moving by active
// stop number, the labels that show old and new numbers, the search for stops to add
// and the pace of the automatic scroll while dragging. Plain data in, plain data out.
import { getWaypointDisplayName } from './route-rules.js';

export const DRAG_AUTO_SCROLL_EDGE_PX = 72;
export const DRAG_AUTO_SCROLL_MAX_STEP = 20;
export const SEARCH_RESULT_LIMIT = 8;

// The draft with `fromId` taken out and put in at the index `toId` had before (so a
// stop moved down lands just after `toId`, one moved up just before it); null when
// either is missing or both are the same.
export function reorderDraft(ids, fromId, toId) {
  const from = ids.indexOf(fromId);
  const to = ids.indexOf(toId);
  if (from < 0 || to < 0 || from === to) return null;
  const next = ids.slice();
  next.splice(from, 1);
  next.splice(to, 0, fromId);
  return next;
}

// `numbers`: id → active stop number (computeActiveStopNumbers).
export function waypointIdAtActiveStop(numbers, n) {
  for (const [id, number] of numbers) if (number === n) return id;
  return null;
}

export function getActiveStopCount(numbers) {
  return numbers.size;
}

// For each stop whose active number changed: id → { from, to }.
export function moveTransforms(before, after) {
  const out = new Map();
  for (const [id, to] of after) {
    const from = before.get(id);
    if (from !== undefined && from !== to) out.set(id, { from, to });
  }
  return out;
}

// The answer of the "#" prompt: { cancel } for no answer or the same number,
// { error } for anything but a whole number 1 … max, else { target }.
export function parseMoveAnswer(answer, current, max) {
  if (answer === null || answer === undefined) return { cancel: true };
  const text = String(answer).trim();
  const n = /^\d+$/.test(text) ? Number(text) : NaN;
  if (!Number.isInteger(n) || n < 1 || n > max) return { error: `Enter a whole number between 1 and ${max}.` };
  if (n === current) return { cancel: true };
  return { target: n };
}

export function movePromptText(current, max) {
  return `Move stop ${current} to which position? (1–${max})`;
}

// The first waypoints (load order) not in the draft whose label, address, notes,
// customer name and service names contain the query (case-insensitive).
export function searchWaypointsToAdd(query, { waypoints, draftIds, clientsById, serviceNamesOf }) {
  const q = String(query ?? '').trim().toLowerCase();
  if (!q) return [];
  const inDraft = new Set(draftIds);
  const out = [];
  for (const wp of waypoints) {
    if (inDraft.has(wp.id)) continue;
    const text = [wp.label, wp.address, wp.notes, clientsById.get(wp.customer_id)?.name, ...serviceNamesOf(wp.id)]
      .filter(Boolean)
      .join(' ')
      .toLowerCase();
    if (text.includes(q)) out.push(wp);
    if (out.length >= SEARCH_RESULT_LIMIT) break;
  }
  return out;
}

// Customers whose name contains the text (all for an empty text), at most 8.
export function matchCustomersByName(clients, text) {
  const q = String(text ?? '').trim().toLowerCase();
  return clients.filter((c) => !q || String(c.name ?? '').toLowerCase().includes(q)).slice(0, SEARCH_RESULT_LIMIT);
}

// Pixels to scroll this frame for a pointer at `y` in a window `height` tall:
// negative towards the top, positive towards the bottom, 0 outside the edge bands.
export function autoScrollStep(y, height) {
  const band = (depth) => Math.min(DRAG_AUTO_SCROLL_MAX_STEP, Math.ceil(depth / 5));
  if (y < DRAG_AUTO_SCROLL_EDGE_PX) return -band(DRAG_AUTO_SCROLL_EDGE_PX - Math.max(0, y));
  if (y > height - DRAG_AUTO_SCROLL_EDGE_PX) return band(y - (height - DRAG_AUTO_SCROLL_EDGE_PX));
  return 0;
}

export { getWaypointDisplayName };
