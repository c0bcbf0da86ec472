// The GPS section's values: texts and colour classes at the thresholds, the source, the
// serial receiver's quality rows, the connection and detected-port rows, and the
// sentence rate's window.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { fileLimit, suiteLimit, testLimit } from '../support/limits.js';
import {
  connectionText,
  createGpsDiag,
  detectedPortsView,
  geolocationErrorText,
  gpsDiagRows,
  nmeaRateTick,
} from '../../desktop-dist/apps/quorvanel/webapp/gps-diag-rules.js';

fileLimit(import.meta);

const NOW = 1_800_000_000_000;
const idle = { active: false, sats: null, hdop: null, fixQuality: null, altitude: null, nmeaRate: 0 };
const rowsFor = (diag, serial = idle, now = NOW) => gpsDiagRows({ diag: { ...createGpsDiag(), ...diag }, serial, now, threshold: 50 });
const view = (row) => [row.text, row.cls];

describe('diagnostic rows', suiteLimit, () => {
  test('nothing received yet', testLimit, () => {
    const rows = rowsFor({});
    for (const id of ['acc', 'age', 'thr', 'pos', 'spd', 'hdg', 'src', 'sats', 'hdop', 'fix', 'alt', 'rate']) {
      assert.deepEqual(view(rows[id]), ['--', ''], id);
    }
    assert.deepEqual([rows.ok.text, rows.skip.text, rows.err.text], ['0', '0', '0']);
  });

  test('accuracy, threshold and source at their bounds', testLimit, () => {
    const cases = [
      [4, ['4.0 m', 'gps-val-ok'], ['≤25 m  OK', 'gps-val-ok'], 'GPS (high)'],
      [10, ['10.0 m', 'gps-val-ok'], ['≤25 m  OK', 'gps-val-ok'], 'GPS (high)'],
      [10.04, ['10.0 m', 'gps-val-ok'], ['≤25 m  OK', 'gps-val-ok'], 'GPS (med)'],
      [25, ['25.0 m', 'gps-val-ok'], ['≤25 m  OK', 'gps-val-ok'], 'GPS (med)'],
      [30, ['30.0 m', 'gps-val-warn'], ['≤50 m  USED', 'gps-val-warn'], 'GPS (med)'],
      [50, ['50.0 m', 'gps-val-warn'], ['≤50 m  USED', 'gps-val-warn'], 'Cell/WiFi?'],
      [50.5, ['50.5 m', 'gps-val-bad'], ['>50 m  DROPPED', 'gps-val-bad'], 'Cell/WiFi?'],
      [100, ['100.0 m', 'gps-val-bad'], ['>50 m  DROPPED', 'gps-val-bad'], 'Cell/WiFi?'],
      [120, ['120.0 m', 'gps-val-bad'], ['>50 m  DROPPED', 'gps-val-bad'], 'IP / poor'],
    ];
    for (const [acc, accView, thrView, source] of cases) {
      const rows = rowsFor({ lastRawAcc: acc, lastRawTime: NOW });
      assert.deepEqual([view(rows.acc), view(rows.thr), rows.src.text], [accView, thrView, source], String(acc));
      assert.equal(rowsFor({ lastRawAcc: acc }, { ...idle, active: true }).src.text, 'Serial (COM)');
    }
  });

  test('fix age, coordinates, speed and heading', testLimit, () => {
    const ages = [
      [0, ['0.0 s ago', 'gps-val-ok']],
      [4000, ['4.0 s ago', 'gps-val-ok']],
      [4100, ['4.1 s ago', 'gps-val-warn']],
      [10000, ['10.0 s ago', 'gps-val-warn']],
      [10100, ['10.1 s ago', 'gps-val-bad']],
    ];
    for (const [ms, expected] of ages) assert.deepEqual(view(rowsFor({ lastRawTime: NOW - ms }).age), expected, String(ms));
    const rows = rowsFor({ lastRawLat: 47.1234567, lastRawLon: -122.5, lastRawSpd: 11.7, lastRawHdg: 83.6, lastRawTime: NOW });
    assert.deepEqual([rows.pos.text, rows.spd.text, rows.hdg.text], ['47.12346, -122.50000', '26 mph (11.7 m/s)', '84°']);
    assert.equal(rowsFor({ lastRawSpd: 0 }).spd.text, '0 mph (0.0 m/s)');
  });

  test('serial receiver rows', testLimit, () => {
    const serial = (over) => rowsFor({}, { ...idle, active: true, ...over });
    const sats = [
      [3, 'gps-val-bad'],
      [4, 'gps-val-warn'],
      [5, 'gps-val-warn'],
      [6, 'gps-val-ok'],
      [12, 'gps-val-ok'],
    ];
    for (const [n, cls] of sats) assert.deepEqual(view(serial({ sats: n }).sats), [String(n), cls]);
    const hdops = [
      [0.9, ['0.9', 'gps-val-ok']],
      [2, ['2.0', 'gps-val-ok']],
      [2.1, ['2.1', 'gps-val-warn']],
      [5, ['5.0', 'gps-val-warn']],
      [5.2, ['5.2', 'gps-val-bad']],
    ];
    for (const [hdop, expected] of hdops) assert.deepEqual(view(serial({ hdop }).hdop), expected);
    const fixes = [
      [0, ['None', 'gps-val-bad']],
      [1, ['GPS', 'gps-val-ok']],
      [2, ['DGPS', 'gps-val-ok']],
      [3, ['Type 3', 'gps-val-ok']],
      [4, ['RTK Fix', 'gps-val-ok']],
      [5, ['RTK Float', 'gps-val-ok']],
      [6, ['Type 6', 'gps-val-ok']],
    ];
    for (const [q, expected] of fixes) assert.deepEqual(view(serial({ fixQuality: q }).fix), expected);
    assert.deepEqual([serial({ altitude: 12.5 }).alt.text, serial({ nmeaRate: 1 }).rate.text], ['13 m', '1.0']);
    assert.equal(rowsFor({}, { ...idle, nmeaRate: 4 }).rate.text, '--', 'no rate without an active receiver');
  });
});

describe('link rows', suiteLimit, () => {
  test('connection, detected ports and the error name', testLimit, () => {
    const connections = [
      [{ active: true, port: '/dev/ttyUSB0' }, 'Connected on /dev/ttyUSB0'],
      [{ active: true, port: null }, 'Connected'],
      [{ active: false, port: 'COM3', available: true }, 'Disconnected (configured: COM3)'],
      [{ active: false, port: null, available: true }, 'Not configured for this truck'],
      [{ active: false, port: null, available: false }, 'Not available on this device'],
    ];
    for (const [input, text] of connections) assert.equal(connectionText(input), text);
    const ports = [{ name: '/dev/ttyS0' }, { name: '/dev/ttyUSB0' }];
    const detected = [
      [ports, '/dev/ttyUSB0', ['/dev/ttyS0, /dev/ttyUSB0', 'gps-val-ok']],
      [ports, '/dev/ttyACM0', ['/dev/ttyS0, /dev/ttyUSB0', 'gps-val-bad']],
      [ports, null, ['/dev/ttyS0, /dev/ttyUSB0', '']],
      [[], '/dev/ttyACM0', ['(none detected)', 'gps-val-bad']],
      [[], null, ['(none detected)', '']],
      [null, null, ['(none detected)', '']],
    ];
    for (const [list, stored, expected] of detected) assert.deepEqual(view(detectedPortsView(list, stored)), expected);
    const names = [
      [1, 'denied', 'PERMISSION_DENIED: denied'],
      [2, 'x', 'POSITION_UNAVAILABLE: x'],
      [3, 'slow', 'TIMEOUT: slow'],
      [9, 'Unknown', 'CODE_9: Unknown'],
    ];
    for (const [code, message, text] of names) assert.equal(geolocationErrorText(code, message), text);
  });

  test('sentence rate over at least two seconds', testLimit, () => {
    assert.equal(nmeaRateTick({ nmeaCount: 5, nmeaRateTs: NOW - 1999 }, NOW), null);
    assert.deepEqual(nmeaRateTick({ nmeaCount: 5, nmeaRateTs: NOW - 2000 }, NOW), { nmeaRate: 2.5, nmeaCount: 0, nmeaRateTs: NOW });
    assert.deepEqual(nmeaRateTick({ nmeaCount: 7, nmeaRateTs: NOW - 3000 }, NOW).nmeaRate, 2.3);
    assert.deepEqual(nmeaRateTick({ nmeaCount: 0, nmeaRateTs: NOW - 2500 }, NOW).nmeaRate, 0);
  });
});
