// What the configuration sheet's GPS section shows, as plain data: each value's text and
// colour class from the diagnostics record, the serial state and the time. Nothing here
// reads the page, so the thresholds can be checked without one.

export const GPS_VAL_OK = 'gps-val-ok';
export const GPS_VAL_WARN = 'gps-val-warn';
export const GPS_VAL_BAD = 'gps-val-bad';
const UNKNOWN = Object.freeze({ text: '--', cls: '' });
// The sentence rate is measured over at least this long.
export const NMEA_RATE_WINDOW_MS = 2000;

export function createGpsDiag() {
  return {
    accepted: 0,
    skipped: 0,
    errors: 0,
    lastErrCode: null,
    lastErrMsg: null,
    lastRawAcc: null,
    lastRawLat: null,
    lastRawLon: null,
    lastRawSpd: null,
    lastRawHdg: null,
    lastRawTime: 0,
    serialStatus: '--',
    serialStatusClass: '',
  };
}

const known = (v) => typeof v === 'number' && Number.isFinite(v);

// Green up to the first bound, amber up to the second, red above.
function banded(value, green, amber) {
  if (value <= green) return GPS_VAL_OK;
  if (value <= amber) return GPS_VAL_WARN;
  return GPS_VAL_BAD;
}

const plain = (text) => ({ text: String(text), cls: '' });

export function thresholdView(acc, threshold) {
  if (!known(acc)) return UNKNOWN;
  if (acc <= 25) return { text: '≤25 m  OK', cls: GPS_VAL_OK };
  if (acc <= threshold) return { text: `≤${threshold} m  USED`, cls: GPS_VAL_WARN };
  return { text: `>${threshold} m  DROPPED`, cls: GPS_VAL_BAD };
}

export function sourceText(acc, serialActive) {
  if (serialActive) return 'Serial (COM)';
  if (!known(acc)) return '--';
  if (acc <= 10) return 'GPS (high)';
  if (acc <= 30) return 'GPS (med)';
  if (acc <= 100) return 'Cell/WiFi?';
  return 'IP / poor';
}

const FIX_NAMES = { 0: 'None', 1: 'GPS', 2: 'DGPS', 4: 'RTK Fix', 5: 'RTK Float' };

export function fixView(quality) {
  if (!known(quality)) return UNKNOWN;
  return { text: FIX_NAMES[quality] ?? `Type ${quality}`, cls: quality === 0 ? GPS_VAL_BAD : GPS_VAL_OK };
}

function satsView(sats) {
  if (!known(sats)) return UNKNOWN;
  return { text: String(sats), cls: sats >= 6 ? GPS_VAL_OK : sats >= 4 ? GPS_VAL_WARN : GPS_VAL_BAD };
}

// The values of the "Live diagnostics" rows, keyed by the end of their element id.
export function gpsDiagRows({ diag, serial, now, threshold = 50 }) {
  const acc = diag.lastRawAcc;
  const spd = diag.lastRawSpd;
  const hdg = diag.lastRawHdg;
  const active = Boolean(serial?.active);
  const hasFix = diag.lastRawTime > 0;
  const ageS = hasFix ? Math.max(0, (now - diag.lastRawTime) / 1000) : null;
  return {
    acc: known(acc) ? { text: `${acc.toFixed(1)} m`, cls: banded(acc, 25, threshold) } : UNKNOWN,
    age: ageS !== null ? { text: `${ageS.toFixed(1)} s ago`, cls: banded(ageS, 4, 10) } : UNKNOWN,
    thr: thresholdView(acc, threshold),
    ok: plain(diag.accepted),
    skip: plain(diag.skipped),
    err: plain(diag.errors),
    pos: known(diag.lastRawLat) && known(diag.lastRawLon)
      ? plain(`${diag.lastRawLat.toFixed(5)}, ${diag.lastRawLon.toFixed(5)}`)
      : UNKNOWN,
    spd: known(spd) ? plain(`${Math.round(spd * 2.237)} mph (${spd.toFixed(1)} m/s)`) : UNKNOWN,
    hdg: known(hdg) ? plain(`${Math.round(hdg)}°`) : UNKNOWN,
    src: plain(sourceText(acc, active)),
    sats: satsView(serial?.sats),
    hdop: known(serial?.hdop) ? { text: serial.hdop.toFixed(1), cls: banded(serial.hdop, 2, 5) } : UNKNOWN,
    fix: fixView(serial?.fixQuality),
    alt: known(serial?.altitude) ? plain(`${Math.round(serial.altitude)} m`) : UNKNOWN,
    rate: active && known(serial?.nmeaRate) ? plain(serial.nmeaRate.toFixed(1)) : UNKNOWN,
  };
}

const ERROR_NAMES = { 1: 'PERMISSION_DENIED', 2: 'POSITION_UNAVAILABLE', 3: 'TIMEOUT' };

export function geolocationErrorText(code, message) {
  return `${ERROR_NAMES[code] ?? `CODE_${code}`}: ${message}`;
}

// The "Connection" row and the section's first lines.
export function connectionText({ active, port, available }) {
  if (active) return port ? `Connected on ${port}` : 'Connected';
  if (port) return `Disconnected (configured: ${port})`;
  return available ? 'Not configured for this truck' : 'Not available on this device';
}

// The "Detected ports" row inside the shell, from the listing's entries.
export function detectedPortsView(entries, storedPort) {
  const names = (Array.isArray(entries) ? entries : []).map((entry) => String(entry?.name ?? '')).filter(Boolean);
  if (names.length === 0) return { text: '(none detected)', cls: storedPort ? GPS_VAL_BAD : '' };
  if (!storedPort) return { text: names.join(', '), cls: '' };
  return { text: names.join(', '), cls: names.includes(storedPort) ? GPS_VAL_OK : GPS_VAL_BAD };
}

// One tick of the sentence-rate timer: the new rate and a fresh count once the window
// has passed, or null while it has not.
export function nmeaRateTick({ nmeaCount, nmeaRateTs }, now) {
  const elapsed = now - nmeaRateTs;
  if (!(elapsed >= NMEA_RATE_WINDOW_MS)) return null;
  return { nmeaRate: Math.round((nmeaCount / (elapsed / 1000)) * 10) / 10, nmeaCount: 0, nmeaRateTs: now };
}

// The colour class of a serial status tone of the position input.
export function serialToneClass(tone) {
  if (tone === 'ok') return GPS_VAL_OK;
  if (tone === 'err') return GPS_VAL_BAD;
  return '';
}
