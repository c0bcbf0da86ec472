// Fake Google geocoder: GET /google/maps/api/geocode/json on the outside-services server.
//
//   const google = mountGoogleGeocoder(services, { key, places });
//   google.settings        // QUORVANEL_SETTING_GOOGLE_GEOCODE_BASE_URL pointing here
//   google.requests        // the `address` parameter of every request, in order
//
// `places`: [{ match, kind, lat, lon, formatted, number }]; the first whose `match`
// (case-insensitive) starts the request's address answers. `kind`: "rooftop",
// "range" (RANGE_INTERPOLATED), "partial" (ROOFTOP with partial_match),
// "approximate", "zero" (ZERO_RESULTS) or "error" (HTTP 500); no place answers
// ZERO_RESULTS, a wrong or missing key REQUEST_DENIED. `googleAnswer` is the same rule
// for node tests' fake fetch.
const LOCATION_TYPES = { rooftop: 'ROOFTOP', range: 'RANGE_INTERPOLATED', partial: 'ROOFTOP', approximate: 'APPROXIMATE' };

export function googleAnswer({ key, places = [] }, params) {
  if (!key || params.get('key') !== key) return { status: 200, body: { status: 'REQUEST_DENIED', error_message: 'The provided API key is invalid.', results: [] } };
  const address = String(params.get('address') ?? '').toLowerCase();
  const place = places.find((p) => address.startsWith(String(p.match).toLowerCase()));
  if (!place || place.kind === 'zero') return { status: 200, body: { status: 'ZERO_RESULTS', results: [] } };
  if (place.kind === 'error') return { status: 500, body: { error: 'backend error' } };
  const components = place.number ? [{ long_name: place.number, short_name: place.number, types: ['street_number'] }] : [];
  components.push({ long_name: 'Somewhere', types: ['locality', 'political'] });
  return {
    status: 200,
    body: {
      status: 'OK',
      results: [
        {
          formatted_address: place.formatted ?? place.match,
          geometry: { location: { lat: place.lat, lng: place.lon }, location_type: LOCATION_TYPES[place.kind] ?? 'APPROXIMATE' },
          ...(place.kind === 'partial' ? { partial_match: true } : {}),
          address_components: components,
        },
      ],
    },
  };
}

export function mountGoogleGeocoder(services, options = {}) {
  const requests = [];
  services.route('GET', '/google/maps/api/geocode/json', (req, res, { url }) => {
    requests.push(url.searchParams.get('address'));
    const { status, body } = googleAnswer(options, url.searchParams);
    res.writeHead(status, { 'content-type': 'application/json' }).end(JSON.stringify(body));
  });
  return { requests, settings: { QUORVANEL_SETTING_GOOGLE_GEOCODE_BASE_URL: `${services.url}/google` } };
}
