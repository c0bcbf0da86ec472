// The console's one address resolver for the import, on this page's settings, the
// device's Google key and the loaded home.
import {
  GOOGLE_GEOCODE_BASE_URL,
  IMPORT_COORD_WINDOW,
  IMPORT_REGION_CODE,
  IMPORT_STATE_CODE,
  NOMINATIM_SEARCH_URL,
} from '../shared/settings.js';
import { state } from './state.js';
import { getGoogleMapsKey } from './google-key.js';
import { DEFAULT_IMPORT_AREA } from './import-area.js';
import { createImportResolver } from './import-resolve.js';

export const importResolver = createImportResolver({
  fetch: (...args) => globalThis.fetch(...args),
  nominatimUrl: NOMINATIM_SEARCH_URL,
  googleBaseUrl: GOOGLE_GEOCODE_BASE_URL,
  googleKey: getGoogleMapsKey,
  home: () => state.home,
  stateCode: IMPORT_STATE_CODE,
  regionCode: IMPORT_REGION_CODE,
  coordWindow: IMPORT_COORD_WINDOW,
  area: DEFAULT_IMPORT_AREA,
});
