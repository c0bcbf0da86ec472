// Pure texts of the directions bar: GPS status, stop text and weather.
import { formatWaypointLabel } from './stop-records.js';

export const GPS_FRESH_MS = 4000;
export const GPS_GOOD_ACCURACY_M = 25;
export const WEATHER_INTERVAL_MS = 10 * 60 * 1000;

export function gpsStatusText({ nowMs, lastFixMs, accuracyM }) {
  const fresh = lastFixMs > 0 && nowMs - lastFixMs < GPS_FRESH_MS;
  const accurate = typeof accuracyM === 'number' && Number.isFinite(accuracyM) && accuracyM <= GPS_GOOD_ACCURACY_M;
  return fresh && accurate ? 'GPS OK' : 'GPS Weak';
}

// "Stop N of M • label": the return home counts as a stop.
export function stopHudText({ waypoints, currentStopIndex, routeStarted }) {
  const rows = Array.isArray(waypoints) ? waypoints : [];
  if (!routeStarted || rows.length === 0) return 'Stop -- of --';
  const stops = rows.length - 1;
  const cursor = Number(currentStopIndex) || 0;
  const returning = cursor >= stops;
  const target = returning ? rows.find((row) => row?.isHome) ?? rows[0] : rows[cursor + 1];
  const stopNum = returning ? stops + 1 : cursor + 1;
  const label = formatWaypointLabel(target) || 'Stop';
  return `Stop ${stopNum} of ${stops + 1} • ${label}`;
}

const CONDITIONS = [
  [[0], 'Clear'],
  [[1, 2], 'Partly cloudy'],
  [[3], 'Overcast'],
  [[45, 48], 'Fog'],
  [[51, 53, 55], 'Drizzle'],
  [[61, 63, 65], 'Rain'],
  [[71, 73, 75], 'Snow'],
  [[80, 81, 82], 'Showers'],
  [[95, 96, 99], 'Storm'],
];

export function weatherCondition(code) {
  const n = Number(code);
  return CONDITIONS.find(([codes]) => codes.includes(n))?.[1] ?? 'Weather';
}

// The text for a forecast reply, or null when the reply has no current conditions.
export function weatherText(reply) {
  const current = reply?.current;
  if (!current || typeof current !== 'object') return null;
  const temperature = Number(current.temperature_2m);
  if (!Number.isFinite(temperature)) return null;
  return `${Math.round(temperature)}°F ${weatherCondition(current.weathercode)}`;
}

export function weatherRequestUrl(base, lat, lon) {
  const url = new URL(`${String(base).replace(/\/+$/, '')}/v1/forecast`);
  url.searchParams.set('latitude', String(lat));
  url.searchParams.set('longitude', String(lon));
  url.searchParams.set('current', 'temperature_2m,weathercode');
  url.searchParams.set('temperature_unit', 'fahrenheit');
  return url.toString();
}
