// Text typed into a stop's label or address editor and not stored yet. The stop list is
// drawn from the loaded rows, and any reload (the end of a save, a sync) redraws it at
// a moment the user does not choose: without a draft the typed text would fall back to
// the stored one, and without carrying the focus over the next keystrokes would go
// nowhere. A draft lives until the stop's save stores that text, or the route is left.
import { state } from './state.js';

// The stop's text fields: where each sits (its row or its address editor) and its input.
export const STOP_FIELDS = Object.freeze({
  label: { scope: 'data-route-wp-row', attr: 'data-route-wp-label' },
  address: { scope: 'data-route-wp-editor', attr: 'data-route-wp-address' },
  notes: { scope: 'data-route-wp-editor', attr: 'data-route-wp-notes' },
  alert: { scope: 'data-route-wp-editor', attr: 'data-route-wp-alert' },
});

const key = (wpId) => String(wpId);

export function stopFieldInput(wpId, field) {
  const { scope, attr } = STOP_FIELDS[field];
  return document.querySelector(`[${scope}="${CSS.escape(key(wpId))}"] [${attr}]`);
}

// The stop field an element is, as { wpId, field }, or null.
function stopFieldOf(element) {
  if (!(element instanceof HTMLInputElement)) return null;
  for (const [field, { scope, attr }] of Object.entries(STOP_FIELDS)) {
    if (!element.hasAttribute(attr)) continue;
    const wpId = element.closest(`[${scope}]`)?.getAttribute(scope);
    return wpId === undefined || wpId === null ? null : { wpId, field };
  }
  return null;
}

// Records what an input event left in a stop field.
export function noteStopFieldInput(element) {
  const found = stopFieldOf(element);
  if (found) setStopDraft(found.wpId, found.field, element.value);
}

export function setStopDraft(wpId, field, value) {
  const draft = state.routeWpDrafts.get(key(wpId)) ?? {};
  draft[field] = value;
  state.routeWpDrafts.set(key(wpId), draft);
}

// What a stop field shows: the text typed into it, else the stored one.
export function stopFieldValue(wp, field) {
  const typed = state.routeWpDrafts.get(key(wp.id))?.[field];
  return typed ?? wp[field] ?? '';
}

// What a save reads for a field: the input while it is drawn, else the typed text (the
// editor was closed after typing), else nothing (the caller takes the stored value).
export function readStopField(wpId, field) {
  return stopFieldInput(wpId, field)?.value ?? state.routeWpDrafts.get(key(wpId))?.[field];
}

// After a save stored `sent` (field -> the text it read), forgets the drafts it stored;
// text typed while the save ran differs from what it read and stays.
export function settleStopDrafts(wpId, sent) {
  const draft = state.routeWpDrafts.get(key(wpId));
  if (!draft) return;
  for (const field of Object.keys(draft)) if (draft[field] === sent[field]) delete draft[field];
  if (!Object.keys(draft).length) state.routeWpDrafts.delete(key(wpId));
}

export function forgetStopDrafts() {
  state.routeWpDrafts.clear();
}

// Call before `list` is redrawn; `selectorOf(active)` names the focused field so that it
// can be found again (null: not one to keep). The answer, called once the list is drawn
// and wired, gives the focus back to that field with the same selection.
export function keepFieldFocus(list, selectorOf) {
  const active = document.activeElement;
  const selector = active instanceof HTMLInputElement && list.contains(active) ? selectorOf(active) : null;
  if (!selector) return () => {};
  const { selectionStart, selectionEnd, selectionDirection } = active;
  return () => {
    const field = list.querySelector(selector);
    if (!field || document.activeElement === field) return;
    field.focus({ preventScroll: true });
    if (selectionStart !== null) field.setSelectionRange(selectionStart, selectionEnd, selectionDirection ?? 'none');
  };
}

export function keepStopFieldFocus(list) {
  return keepFieldFocus(list, (active) => {
    const found = stopFieldOf(active);
    if (!found) return null;
    const { scope, attr } = STOP_FIELDS[found.field];
    return `[${scope}="${CSS.escape(found.wpId)}"] [${attr}]`;
  });
}
