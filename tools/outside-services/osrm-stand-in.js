// A small OSRM route service: the route through the requested points is the straight
// line between them, leg by leg, in the reply shape of the real service. Enough for a
// route's precompute; the fault switches of faults.js make it refuse, drop or stall.
import { sendJson } from './outside-services.js';

const EARTH_M = 6371008.8;

function metres([lon1, lat1], [lon2, lat2]) {
  const rad = Math.PI / 180;
  const a = Math.sin(((lat2 - lat1) * rad) / 2) ** 2 +
    Math.cos(lat1 * rad) * Math.cos(lat2 * rad) * Math.sin(((lon2 - lon1) * rad) / 2) ** 2;
  return 2 * EARTH_M * Math.asin(Math.sqrt(a));
}

export function mountOsrmStandIn(services) {
  services.routePrefix('GET', '/route/v1/driving/', (req, res, { url }) => {
    const points = decodeURIComponent(url.pathname.slice('/route/v1/driving/'.length))
      .split(';')
      .map((pair) => pair.split(',').map(Number));
    if (points.length < 2 || points.some((p) => p.length !== 2 || !p.every(Number.isFinite))) {
      return sendJson(res, { code: 'InvalidQuery', message: 'bad coordinates' }, 400);
    }
    const legs = points.slice(1).map((to, i) => {
      const distance = metres(points[i], to);
      return {
        distance,
        duration: distance / 10,
        summary: '',
        steps: [
          { distance, duration: distance / 10, name: '', geometry: { type: 'LineString', coordinates: [points[i], to] },
            maneuver: { type: i === 0 ? 'depart' : 'continue', modifier: 'straight', location: points[i] } },
          { distance: 0, duration: 0, name: '', geometry: { type: 'LineString', coordinates: [to, to] },
            maneuver: { type: 'arrive', location: to } },
        ],
      };
    });
    const distance = legs.reduce((sum, leg) => sum + leg.distance, 0);
    return sendJson(res, {
      code: 'Ok',
      waypoints: points.map((location) => ({ location, name: '' })),
      routes: [{ distance, duration: distance / 10, weight: distance, weight_name: 'routability', legs,
        geometry: { type: 'LineString', coordinates: points } }],
    });
  });
  return { requests: () => services.requests.filter((r) => r.url.pathname.startsWith('/route/v1/')) };
}
