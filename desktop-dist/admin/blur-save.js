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

function schedule(wpId, editorSelector, useGeocodeWindow, save) {
  const guarded = state.suppressAddrBlurWpId !== null && String(state.suppressAddrBlurWpId) === String(wpId);
  const inWindow = useGeocodeWindow && Date.now() < state.suppressRouteBlurSaveUntil;
  setTimeout(() => {
    if (guarded || inWindow) return;
    const editor = document.querySelector(editorSelector);
    if (editor && editor.contains(document.activeElement)) return;
    save(wpId);
  }, BLUR_DELAY_MS);
}

export function scheduleRouteWaypointBlurSave(wpId) {
  schedule(wpId, `[data-route-wp-editor="${CSS.escape(String(wpId))}"]`, true, (id) => hooks.saveRouteWaypoint(id));
}

export function scheduleClientWaypointBlurSave(wpId) {
  schedule(wpId, `[data-wp-editor="${CSS.escape(String(wpId))}"]`, false, (id) => hooks.saveClientWaypoint(id));
}
