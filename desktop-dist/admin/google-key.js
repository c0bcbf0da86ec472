// The street-imagery key of this device, over the configured default, and the route
// editor's control that sets it. A stored key is never shown back.
import { GOOGLE_MAPS_KEY_STORAGE, getGoogleMapsKey, setGoogleMapsKey } from '../shared/google-streetview.js';
import { registerRouteHooks } from './route-hooks.js';
import { hooks } from './hooks.js';

export { GOOGLE_MAPS_KEY_STORAGE, getGoogleMapsKey, setGoogleMapsKey };

function statusLine() {
  let line = document.getElementById('googleKeyStatus');
  const actions = document.getElementById('routeCurbPhotoActions');
  if (!line && actions) {
    line = document.createElement('p');
    line.id = 'googleKeyStatus';
    line.className = 'status-line';
    actions.after(line);
  }
  return line;
}

export function refreshGoogleKeyStatus() {
  const line = statusLine();
  if (line) line.textContent = getGoogleMapsKey() ? 'Key set on this device.' : 'No key set (Mapillary-only).';
}

export function promptGoogleKey() {
  const typed = prompt(
    'Paste your Google Maps API key (Street View Static API enabled, and HTTP-referrer / API restricted in Google Cloud). Saved on this device only. Leave blank to clear.',
    '',
  );
  if (typed === null) return;
  setGoogleMapsKey(typed);
  refreshGoogleKeyStatus();
  hooks.renderRouteEditor();
  hooks.renderClientList();
}

registerRouteHooks({ setStreetViewKey: promptGoogleKey });
