// The configuration sheet's "GPS / Serial" section: the truck's configured port, the
// link to the receiver with its buttons, the ports the machine sees, and the live
// diagnostics of every incoming fix before any filter. The section only reads the
// position input and calls its connect and disconnect; the port and baud rate belong to
// the truck's record in the console. Values come from gps-diag-rules.js; port names and
// error texts always go in as text.
import { state } from './state.js';
import { hooks } from './hooks.js';
import { GPS_ACCURACY_THRESHOLD } from './position-rules.js';
import { _serialGps, _serialGpsConnect, _serialGpsDisconnect } from './position-serial.js';
import { getSavedBaud, getSavedPort, isInShell, listSerialPorts } from '../../../shared/gps.js';
import {
  GPS_VAL_BAD,
  GPS_VAL_OK,
  GPS_VAL_WARN,
  connectionText,
  createGpsDiag,
  detectedPortsView,
  geolocationErrorText,
  gpsDiagRows,
  nmeaRateTick,
  serialToneClass,
} from './gps-diag-rules.js';

const RATE_TIMER_MS = 500;
const VALUE_CLASSES = [GPS_VAL_OK, GPS_VAL_WARN, GPS_VAL_BAD];

export const _gpsDiag = createGpsDiag();
state.gpsDiag = _gpsDiag;

const byId = (id) => document.getElementById(id);

function setValue(id, text, cls = '') {
  const element = byId(id);
  if (!element) return;
  element.textContent = text;
  element.classList.remove(...VALUE_CLASSES);
  if (cls) element.classList.add(cls);
}

export function isConfigSheetOpen() {
  const footer = byId('offline-footer');
  return Boolean(footer && !footer.hidden && footer.classList.contains('visible'));
}

const webSerialAvailable = () => Boolean(globalThis.navigator?.serial);
const serialAvailable = () => isInShell() || webSerialAvailable();

// --- Recording hooks of the fix intake ---------------------------------------------

const numberOrNull = (v) => (typeof v === 'number' && !Number.isNaN(v) ? v : null);

export function _gpsDiagRecordRaw({ lat, lon, accuracy, speed, heading, at = Date.now() } = {}) {
  _gpsDiag.lastRawAcc = numberOrNull(accuracy);
  _gpsDiag.lastRawSpd = numberOrNull(speed);
  _gpsDiag.lastRawHdg = numberOrNull(heading);
  _gpsDiag.lastRawLat = lat;
  _gpsDiag.lastRawLon = lon;
  _gpsDiag.lastRawTime = at;
}

export function _gpsDiagAccepted() {
  _gpsDiag.accepted += 1;
}

export function _gpsDiagSkipped() {
  _gpsDiag.skipped += 1;
}

export function _gpsDiagError(code, message) {
  _gpsDiag.errors += 1;
  _gpsDiag.lastErrCode = code ?? null;
  _gpsDiag.lastErrMsg = message || 'Unknown';
  if (!isConfigSheetOpen()) return;
  setValue('cfg-gps-errmsg', geolocationErrorText(_gpsDiag.lastErrCode, _gpsDiag.lastErrMsg), GPS_VAL_BAD);
  setValue('cfg-gps-err', String(_gpsDiag.errors));
}

// --- Serial link -----------------------------------------------------------------

// The position input keeps its own status line; each new one is taken over here.
let adoptedStatus = null;

function adoptSerialStatus() {
  const status = _serialGps.status;
  if (!status || status === adoptedStatus) return;
  adoptedStatus = status;
  if (!status.text) return;
  _gpsDiag.serialStatus = status.text;
  _gpsDiag.serialStatusClass = serialToneClass(status.tone);
}

export function _updateSerialUI() {
  adoptSerialStatus();
  const port = getSavedPort();
  if (_serialGps.active) {
    _gpsDiag.serialStatus = port ? `Connected on ${port}` : 'Connected';
    _gpsDiag.serialStatusClass = GPS_VAL_OK;
  } else if (_gpsDiag.serialStatusClass === GPS_VAL_OK) {
    _gpsDiag.serialStatus = 'Disconnected';
    _gpsDiag.serialStatusClass = '';
  }
  setValue('cfg-gps-serial', _gpsDiag.serialStatus, _gpsDiag.serialStatusClass);
  paintGpsButtons();
  if (!isConfigSheetOpen()) return;
  _updateConfigGpsDiagnostics();
  paintConnection();
}

function paintConnection() {
  const port = getSavedPort();
  if (_serialGps.active || port) setValue('cfg-gps-connection', connectionText({ active: _serialGps.active, port }));
}

// --- Markup ----------------------------------------------------------------------

const HARDWARE_ROWS = [
  ['COM port', 'port'],
  ['Baud', 'baud'],
  ['Detected ports', 'detected'],
  ['Connection', 'connection'],
];
const DIAG_ROWS = [
  ['Accuracy', 'acc'],
  ['Fix age', 'age'],
  ['Threshold', 'thr'],
  ['Accepted', 'ok'],
  ['Skipped', 'skip'],
  ['Errors', 'err'],
  ['Last err', 'errmsg'],
  ['Coords', 'pos'],
  ['Speed', 'spd'],
  ['Heading', 'hdg'],
  ['Source', 'src'],
];
const SERIAL_ROWS = [
  ['Serial link', 'serial'],
  ['Sats', 'sats'],
  ['HDOP', 'hdop'],
  ['Fix', 'fix'],
  ['Alt', 'alt'],
  ['NMEA/s', 'rate'],
];

const rowsHtml = (rows) =>
  rows
    .map(([label, id]) => `<div class="cfg-row"><span class="cfg-label">${label}</span><span class="cfg-value" id="cfg-gps-${id}">--</span></div>`)
    .join('');

// Which buttons the section offers, from the link's state now.
function gpsButtons() {
  const available = serialAvailable();
  const port = getSavedPort();
  const connected = Boolean(_serialGps.active);
  const buttons = [];
  if (available && port && !connected) buttons.push(['reconnect', 'Reconnect serial', '']);
  if (available && connected) buttons.push(['disconnect', 'Disconnect serial', 'cfg-btn--danger']);
  if (isInShell()) buttons.push(['rescan', 'Rescan COM ports', '']);
  if (!isInShell() && webSerialAvailable() && !port && !connected) buttons.push(['connect', 'Connect Serial GPS', '']);
  return buttons;
}

const GPS_ACTIONS = {
  reconnect: () => (_serialGps.active ? undefined : _serialGpsConnect()),
  connect: () => (_serialGps.active ? undefined : _serialGpsConnect()),
  disconnect: () => (_serialGps.active ? _serialGpsDisconnect() : undefined),
  rescan: () => _refreshConfigDetectedPorts(),
};

// The buttons follow the link: a connect or a disconnect while the sheet is drawn swaps
// "Reconnect serial" and "Disconnect serial".
function paintGpsButtons() {
  const row = byId('cfg-gps-buttons');
  if (!row) return;
  const wanted = gpsButtons();
  const shown = [...row.children].map((button) => button.dataset.gpsAction);
  if (shown.join() === wanted.map(([name]) => name).join()) return;
  row.replaceChildren(
    ...wanted.map(([name, text, extra]) => {
      const button = document.createElement('button');
      button.type = 'button';
      button.className = extra ? `cfg-btn ${extra}` : 'cfg-btn';
      button.dataset.gpsAction = name;
      button.textContent = text;
      button.addEventListener('click', (event) => {
        event.stopPropagation();
        Promise.resolve(GPS_ACTIONS[name]()).catch((error) => console.warn('Serial GPS action failed:', error));
      });
      return button;
    }),
  );
}

// Static text only: every value is filled in as text by the wiring.
export function _buildConfigGpsSectionHtml() {
  const help =
    isInShell() && !getSavedPort()
      ? '<div class="cfg-help">Set the GPS COM port in Admin → Trucks for this truck. Drivers cannot pick a port on desktop.</div>'
      : '';
  return (
    '<div class="offline-section-title">GPS / Serial</div>' +
    rowsHtml(HARDWARE_ROWS) +
    help +
    '<div class="cfg-buttons" id="cfg-gps-buttons"></div>' +
    '<div class="offline-section-title">Live diagnostics</div>' +
    rowsHtml(DIAG_ROWS) +
    '<hr class="cfg-divider">' +
    rowsHtml(SERIAL_ROWS)
  );
}

// --- Refresh ---------------------------------------------------------------------

let scanSerial = 0;

export async function _refreshConfigDetectedPorts() {
  if (!byId('cfg-gps-detected')) return;
  if (!isInShell()) {
    setValue('cfg-gps-detected', webSerialAvailable() ? 'Web Serial (browser picker on connect)' : 'Unavailable');
    return;
  }
  const mine = ++scanSerial;
  setValue('cfg-gps-detected', 'Scanning…');
  let view;
  try {
    view = detectedPortsView(await listSerialPorts(), getSavedPort());
  } catch (error) {
    view = { text: `Scan failed: ${error?.message ?? error}`, cls: GPS_VAL_BAD };
  }
  // A later scan (or a new rendering with its own scan) owns the row.
  if (mine === scanSerial) setValue('cfg-gps-detected', view.text, view.cls);
}

export function _updateConfigGpsDiagnostics() {
  if (!isConfigSheetOpen() || !byId('cfg-gps-port')) return;
  const rows = gpsDiagRows({ diag: _gpsDiag, serial: _serialGps, now: Date.now(), threshold: GPS_ACCURACY_THRESHOLD });
  for (const [key, { text, cls }] of Object.entries(rows)) setValue(`cfg-gps-${key}`, text, cls);
}

// --- Wiring ----------------------------------------------------------------------

export function _wireConfigGpsSection(content) {
  if (!content) return;
  if (content.dataset.gpsWired === '1') {
    void _refreshConfigDetectedPorts();
    _updateConfigGpsDiagnostics();
    return;
  }
  content.dataset.gpsWired = '1';
  paintGpsButtons();
  const port = getSavedPort();
  setValue('cfg-gps-port', port ?? '(not set — Admin → Trucks)');
  setValue('cfg-gps-baud', String(getSavedBaud()));
  setValue('cfg-gps-connection', connectionText({ active: _serialGps.active, port, available: serialAvailable() }));
  setValue('cfg-gps-ok', String(_gpsDiag.accepted));
  setValue('cfg-gps-skip', String(_gpsDiag.skipped));
  setValue('cfg-gps-err', String(_gpsDiag.errors));
  adoptSerialStatus();
  setValue('cfg-gps-serial', _gpsDiag.serialStatus, _gpsDiag.serialStatusClass);
  void _refreshConfigDetectedPorts();
  _updateConfigGpsDiagnostics();
}

function renderGpsSection(container) {
  if (!container) return;
  container.innerHTML = _buildConfigGpsSectionHtml();
  _wireConfigGpsSection(container);
}

// The sheet opened again without a new rendering: what changed while it was closed.
function refreshGpsSection() {
  paintGpsButtons();
  paintConnection();
  void _refreshConfigDetectedPorts();
  _updateConfigGpsDiagnostics();
}

// The sentence rate, measured while the sheet is open; closed, the tick does nothing.
function rateTick() {
  if (!isConfigSheetOpen()) return;
  const next = nmeaRateTick(_serialGps, Date.now());
  if (next) Object.assign(_serialGps, next);
  _updateConfigGpsDiagnostics();
}

hooks.recordRawFix = _gpsDiagRecordRaw;
hooks.countAcceptedFix = _gpsDiagAccepted;
hooks.countSkippedFix = _gpsDiagSkipped;
hooks.countGeolocationError = _gpsDiagError;
hooks.updateSerialUI = _updateSerialUI;
hooks.renderGpsConfigSection = renderGpsSection;
hooks.refreshGpsConfigSection = refreshGpsSection;
setInterval(rateTick, RATE_TIMER_MS);
Object.assign(window, { _gpsDiag, _updateSerialUI, _updateConfigGpsDiagnostics, _refreshConfigDetectedPorts });
