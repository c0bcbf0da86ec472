// The pages' one settings module: every backend address, key and outside endpoint the
// pages use is defined here and nowhere else. The page servers (the shell's and
// qv-backend) may answer this file with the backend URL and key from their own
// environment, rewriting the two lines below, so keep each of them on one line in
// exactly this form. The defaults name the local backend of backend/dev.sh, whose
// public key is made when its state folder is created: the page servers fill it in.
export const BACKEND_URL = "http://127.0.0.1:54321";
export const BACKEND_KEY = "local-backend-key-from-the-page-server";
// Request header that carries the device token issued by the team login.
export const TEAM_TOKEN_HEADER = "x-team-token";
// Style sheet of the web-font service that serves Comfortaa (wordmark and titles).
export const WEB_FONT_CSS_URL = "https://fonts.googleapis.com/css2?family=Comfortaa:wght@400;700&display=swap";
// Driver map: base of the vector tile service (TileJSON at /planet, sprites, glyphs), the
// shaded-relief raster tiles ({z}/{x}/{y}) and the weather forecast service.
export const VECTOR_TILE_BASE_URL = "https://tiles.openfreemap.org";
export const RELIEF_TILE_URL_TEMPLATE = "https://tiles.openfreemap.org/natural_earth/ne2sr/{z}/{x}/{y}.png";
export const WEATHER_BASE_URL = "https://api.open-meteo.com";
// Admin console route editor: the geocoder (search and reverse), the address search,
// the credit of its raster tiles (RASTER_TILE_URL_TEMPLATE below, {s} optional) and the
// map centre when the home has no point. Its route line uses OSRM_ROUTE_URL below.
export const NOMINATIM_SEARCH_URL = "https://nominatim.openstreetmap.org/search";
export const NOMINATIM_REVERSE_URL = "https://nominatim.openstreetmap.org/reverse";
export const PHOTON_URL = "https://photon.komoot.io/api/";
export const RASTER_TILE_ATTRIBUTION = "&copy; OpenStreetMap contributors";
export const DEFAULT_MAP_CENTER_LAT = "42.65";
export const DEFAULT_MAP_CENTER_LON = "-73.75";
// Route line of the driver app: base address of the OSRM route service
// (GET /route/v1/driving/{coordinates}).
export const OSRM_ROUTE_URL = "https://router.project-osrm.org";
// Run reports and the live map: raster tiles for the Leaflet maps and the PDF's map image
// ({s} is one of a, b, c and may stand anywhere), and the live map's first view.
export const RASTER_TILE_URL_TEMPLATE = "https://{s}.tile.openstreetmap.org/{z}/{x}/{y}.png";
export const LIVE_MAP_CENTER_LAT = "42.65";
export const LIVE_MAP_CENTER_LON = "-73.75";
export const LIVE_MAP_ZOOM = "7";
// Service worker: the street-imagery host, whose replies are never cached.
export const STREET_VIEW_BASE_URL = "https://maps.googleapis.com";
// Street imagery and geocoding key used when this device has none of its own; empty:
// no key ships with the program.
export const GOOGLE_MAPS_KEY_DEFAULT = "";
// Spreadsheet import: the state code added to every address query, the country code
// the Google geocoder is asked for, the service area's window for pasted coordinates
// ("latMin,latMax,lonMin,lonMax": two numbers inside it written longitude first are
// turned round; empty: latitude first always) and the Google geocoding host (its key is
// GOOGLE_MAPS_KEY_DEFAULT above or the device's own). Curb photos: the Mapillary host.
export const IMPORT_STATE_CODE = "";
export const IMPORT_REGION_CODE = "us";
export const IMPORT_COORD_WINDOW = "";
export const GOOGLE_GEOCODE_BASE_URL = "https://maps.googleapis.com";
export const MAPILLARY_BASE_URL = "https://graph.mapillary.com";
// Curb photos: the access token used when this device has none of its own; empty: no
// token ships with the program.
export const MAPILLARY_TOKEN = "";
