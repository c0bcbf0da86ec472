// Pure rules of the staged stop reorder: a drop on the list, the stop numbers a drop
// moved, whether the order differs from the loaded one and which stops it moved, and
// the slot merge that writes a day's reordered stops back among all of a route's stops.

// The order after dropping `draggedId` on `targetId`: the dragged stop takes the place the
// target had before it was taken out, so dragging down lands after the target and
// dragging up before it. Null when the drop changes nothing or names a stop not in `order`.
export function dropReorder(order, draggedId, targetId) {
  if (draggedId === null || draggedId === undefined || draggedId === targetId) return null;
  const from = order.indexOf(draggedId);
  const to = order.indexOf(targetId);
  if (from < 0 || to < 0) return null;
  const next = order.slice();
  next.splice(from, 1);
  next.splice(to, 0, draggedId);
  return next;
}

// For every id whose 1-based stop number differs between `before` and `after`, its old
// and new numbers.
export function moveTransforms(before, after) {
  const was = new Map(before.map((id, i) => [id, i + 1]));
  const out = new Map();
  after.forEach((id, i) => {
    const from = was.get(id);
    if (from !== undefined && from !== i + 1) out.set(id, { from, to: i + 1 });
  });
  return out;
}

export function isOrderDirty(loaded, current) {
  return loaded.length !== current.length || loaded.some((id, i) => id !== current[i]);
}

// The ids whose stop number differs between the loaded and the current order.
export function pendingChangeIds(loaded, current) {
  const out = new Set();
  if (!isOrderDirty(loaded, current)) return out;
  const was = new Map(loaded.map((id, i) => [id, i]));
  current.forEach((id, i) => {
    if (was.get(id) !== i) out.add(id);
  });
  return out;
}

// The route's stop slots (`slots`: waypoint ids in stored order) with the slots held by
// the reordered stops (`order`, the new order of some of them) refilled in that order;
// every other slot keeps its stop. Null when there are no slots or a stop of `order` holds
// no slot: the stored order is then left as it is.
export function mergeIntoSlots(slots, order) {
  const ids = order.filter((id) => id !== null && id !== undefined && id !== '');
  if (slots.length === 0) return null;
  const held = new Set(slots);
  if (!ids.every((id) => held.has(id))) return null;
  const wanted = new Set(ids);
  let next = 0;
  const merged = slots.map((id) => (wanted.has(id) && next < ids.length ? ids[next++] : id));
  return next === ids.length ? merged : null;
}
