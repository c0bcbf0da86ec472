// The metrics of the directions bar: GPS status, stop text and weather.
import { WEATHER_BASE_URL } from '../../../shared/settings.js';
import { state } from './state.js';
import { gpsStatusText, stopHudText, weatherText, weatherRequestUrl, WEATHER_INTERVAL_MS } from './hud-rules.js';

const setText = (id, text) => {
  const element = document.getElementById(id);
  if (element) element.textContent = text;
};

export function updateGpsHudStatus() {
  setText(
    'nav-gps',
    gpsStatusText({ nowMs: Date.now(), lastFixMs: state.lastGpsFixMs, accuracyM: state.lastGpsAccuracyM }),
  );
}

export function updateStopHud() {
  setText('nav-stop', stopHudText(state));
}

// Shows the last weather text and asks for new conditions at most every 10 minutes;
// the time is noted before the request, so a failure waits as long as a success.
export async function maybeUpdateWeather(lat, lon) {
  setText('nav-weather', state.weatherText);
  const now = Date.now();
  if (state.lastWeatherRequestMs !== null && now - state.lastWeatherRequestMs < WEATHER_INTERVAL_MS) return;
  state.lastWeatherRequestMs = now;
  try {
    const response = await fetch(weatherRequestUrl(WEATHER_BASE_URL, lat, lon));
    if (!response.ok) return;
    const text = weatherText(await response.json());
    if (text === null) return;
    state.weatherText = text;
    setText('nav-weather', text);
  } catch {
    // The last text stays until the next attempt.
  }
}
