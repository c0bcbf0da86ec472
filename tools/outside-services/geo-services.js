// Fake geocoders (Photon address search, Nominatim search and reverse) and a routing
// server whose route simply follows the requested coordinates (the engine-backed one of
// routing-service.js needs points on its extract), on the outside-services server.
// Paths: /photon/api/, /nominatim/search, /nominatim/reverse,
// /osrm/route/v1/driving/<lon,lat;...>. The maps' tiles come from raster-tiles.js.
//
//   const geo = mountGeoServices(services, { places });
//   geo.settings            // QUORVANEL_SETTING_* values pointing the pages here
//   geo.down = true         // the geocoders answer with text that is not JSON
//   geo.holdRoute()         // routing answers wait until the returned release() runs
//
// `places`: [{ address, lat, lon, properties }] answer Photon when the query is a
// prefix (case-insensitive) of `address`, and Nominatim search when it equals it or the
// Photon text of the place; "error" as a search answers an error object; anything else
// an empty list.
import { sendJson } from './outside-services.js';

export function mountGeoServices(services, { places = [] } = {}) {
  const state = { down: false, held: null };
  const norm = (s) => String(s ?? '').trim().toLowerCase();
  const notJson = (res) => res.writeHead(502, { 'content-type': 'text/html' }).end('<html>bad gateway</html>');

  services.route('GET', '/photon/api/', (req, res, { url }) => {
    if (state.down) return notJson(res);
    const q = norm(url.searchParams.get('q'));
    const limit = Number(url.searchParams.get('limit')) || 5;
    const features = places
      .filter((p) => norm(p.address).startsWith(q) || norm(p.address).includes(q))
      .slice(0, limit)
      .map((p) => ({ type: 'Feature', geometry: { type: 'Point', coordinates: [p.lon, p.lat] }, properties: p.properties }));
    sendJson(res, { type: 'FeatureCollection', features });
  });
  services.route('GET', '/nominatim/search', (req, res, { url }) => {
    if (state.down) return notJson(res);
    const q = norm(url.searchParams.get('q'));
    if (q === 'error') return sendJson(res, { error: 'Unable to geocode' });
    const hit = places.find((p) => norm(p.address) === q || norm(p.display) === q);
    sendJson(res, hit ? [{ display_name: hit.display ?? hit.address, lat: String(hit.lat), lon: String(hit.lon) }] : []);
  });
  services.route('GET', '/nominatim/reverse', (req, res, { url }) => {
    if (state.down) return notJson(res);
    const lat = Number(url.searchParams.get('lat'));
    const lon = Number(url.searchParams.get('lon'));
    sendJson(res, { display_name: `Picked point near ${lat.toFixed(3)}, ${lon.toFixed(3)}` });
  });
  services.routePrefix('GET', '/osrm/route/v1/driving/', async (req, res, { url }) => {
    if (state.held) await state.held;
    const coordinates = decodeURIComponent(url.pathname.slice('/osrm/route/v1/driving/'.length))
      .split(';')
      .map((pair) => pair.split(',').map(Number));
    const geometry = { type: 'LineString', coordinates };
    sendJson(res, {
      code: 'Ok',
      routes: [{ distance: 1000 * coordinates.length, duration: 60 * coordinates.length, weight: 1, weight_name: 'routability', geometry, legs: coordinates.slice(1).map(() => ({ steps: [], distance: 1000, duration: 60 })) }],
      waypoints: coordinates.map((location) => ({ location })),
    });
  });

  return {
    settings: {
      QUORVANEL_SETTING_PHOTON_URL: `${services.url}/photon/api/`,
      QUORVANEL_SETTING_NOMINATIM_SEARCH_URL: `${services.url}/nominatim/search`,
      QUORVANEL_SETTING_NOMINATIM_REVERSE_URL: `${services.url}/nominatim/reverse`,
      QUORVANEL_SETTING_OSRM_ROUTE_URL: `${services.url}/osrm`,
    },
    get down() {
      return state.down;
    },
    set down(value) {
      state.down = Boolean(value);
    },
    holdRoute() {
      let release;
      state.held = new Promise((r) => (release = r));
      return () => {
        state.held = null;
        release();
      };
    },
  };
}
