// Serial GPS sources of the position intake. Inside the desktop shell the native
// receiver sends fixes as events; in a plain browser the page reads a receiver through
// the browser's serial interface with its own NMEA reader. Either source stops the
// geolocation watch while it runs and starts it again when it goes away.
import { state } from './state.js';
import { hooks } from './hooks.js';
import { handleGpsPosition, startGpsTracking, stopGpsTracking } from './position.js';
import { fixFromSerialPayload } from './position-rules.js';
import {
  DEFAULT_BAUD,
  connectSerialGps,
  disconnectSerialGps,
  getSavedBaud,
  getSavedPort,
  isInShell,
  isSerialGpsActive,
  listSerialPorts,
} from '../../../shared/gps.js';
import { createGgaValues, createLineSplitter, processNmeaLine } from '../../../shared/nmea.js';

const AUTO_CONNECT_RETRY_MS = 500;

export const _serialGps = {
  port: null,
  reader: null,
  active: false,
  buf: '',
  sats: null,
  hdop: null,
  fixQuality: null,
  altitude: null,
  nmeaCount: 0,
  nmeaRateTs: Date.now(),
  nmeaRate: 0,
  unlistenPos: null,
  unlistenDisc: null,
  status: { text: '', tone: '' },
};
state.serialGps = _serialGps;

// The status line of the serial link ('ok' green, 'err' red, '' plain); the GPS
// section of the configuration sheet shows it.
export function _setSerialStatus(text, tone = '') {
  _serialGps.status = { text, tone };
  hooks.updateSerialUI();
}

function keepQuality(payload) {
  if (payload?.sats != null) _serialGps.sats = payload.sats;
  if (payload?.hdop != null) _serialGps.hdop = payload.hdop;
  if (payload?.fix_quality != null) _serialGps.fixQuality = payload.fix_quality;
  if (payload?.altitude != null) _serialGps.altitude = payload.altitude;
}

function endSubscriptions() {
  for (const key of ['unlistenPos', 'unlistenDisc']) {
    const end = _serialGps[key];
    _serialGps[key] = null;
    try {
      end?.();
    } catch {
      // the listener is gone with the page's shell object
    }
  }
}

// The load-time connect and its retry can overlap while the first waits for the
// native side: every caller shares the one attempt in flight.
let shellConnecting = null;

async function shellConnect() {
  const port = getSavedPort();
  if (!port) {
    _setSerialStatus('No port configured (set in Admin → Trucks)', 'err');
    return;
  }
  const baud = getSavedBaud();
  _setSerialStatus(`Connecting ${port}…`);
  const ports = await listSerialPorts();
  if (ports.length > 0 && !ports.some((entry) => entry?.name === port)) {
    _setSerialStatus(`${port} not detected (admin-configured)`, 'err');
    return;
  }
  try {
    const events = globalThis.__QV_SHELL__.event;
    if (!_serialGps.unlistenPos) {
      _serialGps.unlistenPos = await events.listen('serial-gps-position', ({ payload }) => {
        keepQuality(payload);
        _serialGps.nmeaCount += 1;
        handleGpsPosition(fixFromSerialPayload(payload));
      });
    }
    if (!_serialGps.unlistenDisc) {
      _serialGps.unlistenDisc = await events.listen('serial-gps-disconnected', () => {
        _serialGps.active = false;
        hooks.updateSerialUI();
        startGpsTracking();
      });
    }
    if (!(await isSerialGpsActive())) await connectSerialGps(port, baud);
    _serialGps.active = true;
    hooks.updateSerialUI();
    console.log('[GPS] Serial connected on', port, baud);
    _setSerialStatus(`Connected on ${port} @ ${baud}`, 'ok');
    stopGpsTracking();
  } catch (error) {
    console.warn('Serial GPS connect failed:', error);
    // A connect that failed keeps no subscription, so the next attempt starts clean.
    endSubscriptions();
    _serialGps.active = false;
    _setSerialStatus(String(error?.message ?? error), 'err');
  }
}

async function webSerialConnect() {
  try {
    const port = await navigator.serial.requestPort();
    await port.open({ baudRate: DEFAULT_BAUD });
    _serialGps.port = port;
    _serialGps.active = true;
    _serialGps.buf = '';
    _serialGps.nmeaCount = 0;
    _serialGps.nmeaRateTs = Date.now();
    hooks.updateSerialUI();
    stopGpsTracking();
    readLoop(port);
  } catch (error) {
    console.warn('Serial GPS connect failed:', error);
    _setSerialStatus(error?.message || 'Failed', 'err');
  }
}

// Reads until the stream ends or the driver disconnects. A stream that ends or fails
// by itself hands the truck back to geolocation, as the shell's receiver does when it
// goes away: a receiver unplugged mid-route must not leave the page without positions.
async function readLoop(port) {
  const decoder = new TextDecoderStream();
  const closed = port.readable.pipeTo(decoder.writable).catch(() => {});
  const reader = decoder.readable.getReader();
  _serialGps.reader = reader;
  const kept = createGgaValues();
  const lines = createLineSplitter();
  let failed = false;
  try {
    while (_serialGps.active) {
      const { value, done } = await reader.read();
      if (done) break;
      for (const piece of lines.push(value)) {
        const line = piece.trim();
        if (!line) continue;
        _serialGps.nmeaCount += 1;
        _parseNMEA(line, kept);
      }
      _serialGps.buf = lines.pending;
    }
  } catch (error) {
    if (_serialGps.active) {
      failed = true;
      console.warn('Serial GPS read error:', error);
      _setSerialStatus(`Error: ${error?.message ?? error}`, 'err');
    }
  }
  try {
    reader.releaseLock();
  } catch {
    // already released by a cancel
  }
  await closed;
  if (_serialGps.active && _serialGps.reader === reader) {
    _serialGps.active = false;
    _serialGps.reader = null;
    try {
      await port.close();
    } catch {
      // the port went away with its device
    }
    _serialGps.port = null;
    if (!failed) _setSerialStatus('Serial stream ended', 'err');
    hooks.updateSerialUI();
    startGpsTracking();
  }
}

// One sentence of the browser-read receiver: a fix feeds the intake, a GGA only keeps
// its quality values for the fixes that follow.
export function _parseNMEA(line, kept) {
  const fix = processNmeaLine(line, kept);
  _serialGps.sats = kept.sats;
  _serialGps.hdop = kept.hdop;
  _serialGps.fixQuality = kept.fix_quality;
  _serialGps.altitude = kept.altitude;
  if (fix) handleGpsPosition(fixFromSerialPayload(fix));
}

export function _serialGpsConnect() {
  if (isInShell()) {
    if (!shellConnecting) shellConnecting = shellConnect().finally(() => (shellConnecting = null));
    return shellConnecting;
  }
  if (globalThis.navigator?.serial) return webSerialConnect();
  _setSerialStatus('Serial GPS is not available in this browser', 'err');
  return Promise.resolve();
}

export async function _serialGpsDisconnect() {
  if (isInShell()) {
    await disconnectSerialGps();
    _serialGps.active = false;
    endSubscriptions();
  } else {
    _serialGps.active = false;
    const { reader, port } = _serialGps;
    _serialGps.reader = null;
    _serialGps.port = null;
    try {
      await reader?.cancel();
    } catch {
      // nothing left to cancel
    }
    try {
      await port?.close();
    } catch {
      // closed already
    }
  }
  hooks.updateSerialUI();
  startGpsTracking();
}

export function _tryAutoConnectSerialGps() {
  if (!isInShell() || !getSavedPort() || _serialGps.active) return;
  _serialGpsConnect();
}

function setupSerialGps() {
  _tryAutoConnectSerialGps();
  setTimeout(_tryAutoConnectSerialGps, AUTO_CONNECT_RETRY_MS);
}

hooks.setupSerialGpsControls = setupSerialGps;
Object.assign(window, { _serialGpsConnect, _serialGpsDisconnect, _tryAutoConnectSerialGps });
