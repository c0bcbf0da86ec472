// The delayed save when an input of an address editor loses focus. Dragging an inline
// map takes the focus from the editor's inputs, and stepping through the needs-geocode
// panel moves it to the next stop: neither may save the stop that was left.
import { state } from './state.js';
import { hooks } from './hooks.js';

const BLUR_DELAY_MS = 120;
export const GEOCODE_PANEL_WINDOW_MS = 750;

// Address editors carry their waypoint id in one of these attributes.
const EDITOR = '[data-wp-editor], [data-route-wp-editor]';
const LISTS = '#routeStopList, #clientTable';

export function initAddressEditorBlurGuards(root = document) {
  root.addEventListener(
    'pointerdown',
    (event) => {
      const target = event.target instanceof Element ? event.target : null;
      const editor = target?.closest('.wp-inline-map')?.closest(EDITOR);
      if (!editor || !editor.closest(LISTS)) return;
      state.suppressAddrBlurWpId = editor.dataset.wpEditor ?? editor.dataset.routeWpEditor ?? null;
    },
    true,
  );
  const clear = () => {
    state.suppressAddrBlurWpId = null;
  };
  root.addEventListener('pointerup', clear, true);
  root.addEventListener('pointercancel', clear, true);
}

// Called by the needs-geocode panel on a pointer press.
export function holdRouteBlurSave(now = Date.now()) {
  state.suppressRouteBlurSaveUntil = now + GEOCODE_PANEL_WINDOW_MS;
}

// `holders` selects the places where a focus that came back means the stop was not left.
function schedule(wpId, holders, useGeocodeWindow, save) {
  const guarded = state.suppressAddrBlurWpId !== null && String(state.suppressAddrBlurWpId) === String(wpId);
  const inWindow = useGeocodeWindow && Date.now() < state.suppressRouteBlurSaveUntil;
  setTimeout(() => {
    if (guarded || inWindow) return;
    if ([...document.querySelectorAll(holders)].some((place) => place.contains(document.activeElement))) return;
    save(wpId);
  }, BLUR_DELAY_MS);
}

// A stop's label sits in its row, apart from its editor; a redraw that takes the focus
// from the label gives it back there, and that is not leaving the stop's text either.
export function scheduleRouteWaypointBlurSave(wpId) {
  const id = CSS.escape(String(wpId));
  schedule(wpId, `[data-route-wp-editor="${id}"], [data-route-wp-row="${id}"] [data-route-wp-label]`, true, (wp) => hooks.saveRouteWaypoint(wp));
}

export function scheduleClientWaypointBlurSave(wpId) {
  schedule(wpId, `[data-wp-editor="${CSS.escape(String(wpId))}"]`, false, (id) => hooks.saveClientWaypoint(id));
}
