// The page's NMEA reader: the sentence rules by table, then the five real receiver
// captures beside the project (QV_NMEA_DIR names another folder): the fix count and
// the first and last fix recorded with them, and every position against the positions
// a GPS daemon decoded from the same capture.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { fileLimit, suiteLimit, testLimit } from '../support/limits.js';
import {
  createGgaValues,
  createLineSplitter,
  nmeaChecksumOk,
  parseNmeaCoordinate,
  processNmeaLine,
} from '../../desktop-dist/shared/nmea.js';

fileLimit(import.meta);

const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const NMEA_DIR = process.env.QV_NMEA_DIR ?? path.join(REPO, 'data/nmea');
const noCaptures = existsSync(path.join(NMEA_DIR, 'PROVENANCE.md'))
  ? false
  : `the receiver captures are not at ${NMEA_DIR} (QV_NMEA_DIR names their folder)`;

function withChecksum(body) {
  let x = 0;
  for (let i = 0; i < body.length; i++) x ^= body.charCodeAt(i);
  return `$${body}*${x.toString(16).toUpperCase().padStart(2, '0')}`;
}
const RMC = withChecksum('GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W');
const GGA = withChecksum('GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,');

describe('sentence rules', suiteLimit, () => {
  test('RMC after a GGA and alone', testLimit, () => {
    const kept = createGgaValues();
    assert.deepEqual(processNmeaLine(RMC, kept), {
      lat: 48.1173, lon: 11.516666666666667, speed_mps: 22.4 * 0.514444, heading: 84.4,
      accuracy: 10, altitude: null, sats: null, hdop: null, fix_quality: null,
    });
    assert.equal(processNmeaLine(GGA, kept), null);
    const fix = processNmeaLine(`${RMC}\r\n`, kept);
    assert.equal(fix.accuracy, 3.6);
    assert.deepEqual([fix.altitude, fix.sats, fix.hdop, fix.fix_quality], [545.4, 8, 0.9, 1]);
  });

  test('lines that make no fix', testLimit, () => {
    const cases = [
      ['status V', withChecksum('GPRMC,1,V,4807.038,N,01131.000,E,1,2,3')],
      ['wrong checksum', RMC.slice(0, -2) + '00'],
      ['no point in the latitude', withChecksum('GPRMC,1,A,480,N,01131.000,E,1,2,3')],
      ['point at position 2', withChecksum('GPRMC,1,A,30.5,N,01131.000,E,1,2,3')],
      ['8 fields', withChecksum('GPRMC,1,A,4807.038,N,01131.000,E,1')],
      ['lower-case type', withChecksum('GPrmc,1,A,4807.038,N,01131.000,E,1,2,3')],
      ['byte before the $', `x${RMC}`],
      ['lower-case status', withChecksum('GPRMC,1,a,4807.038,N,01131.000,E,1,2,3')],
    ];
    for (const [name, line] of cases) assert.equal(processNmeaLine(line, createGgaValues()), null, name);
  });

  test('checksum forms', testLimit, () => {
    const body = RMC.slice(0, RMC.indexOf('*'));
    const hex = RMC.slice(-2);
    for (const ok of [`${body}*${hex.toLowerCase()}`, `${body}*0${hex}`, `${body}*+${hex}`, `${body}* ${hex} `, body])
      assert.ok(nmeaChecksumOk(ok), ok);
    assert.ok(!nmeaChecksumOk(`${body}*`), 'nothing after * reads as 0');
    assert.ok(nmeaChecksumOk('$*'), 'an empty XOR is 0');
    assert.ok(!nmeaChecksumOk(`${body}*1${hex}`), 'above FF');
  });

  test('strict numbers and GGA values', testLimit, () => {
    assert.equal(parseNmeaCoordinate('530.5', 'N'), 5.508333333333333);
    assert.equal(parseNmeaCoordinate('4807.038', 's'), 48.1173);
    assert.equal(parseNmeaCoordinate('4807.038', 'S'), -48.1173);
    assert.equal(parseNmeaCoordinate('48x7.038', 'N'), null);
    assert.equal(parseNmeaCoordinate('4807.038', ''), null);
    const kept = createGgaValues();
    processNmeaLine(withChecksum('GPGGA,1,2,N,3,E,1x,,0,,M'), kept);
    assert.deepEqual(kept, { fix_quality: null, sats: null, hdop: 0, altitude: null });
    assert.equal(processNmeaLine(RMC, kept).accuracy, 0, 'HDOP 0 gives accuracy 0');
    processNmeaLine(withChecksum('GPGGA,1,2,N,3,E,1,08,0.9'), kept);
    assert.equal(kept.hdop, 0, 'a GGA of 9 fields changes nothing');
    const fix = processNmeaLine(withChecksum('GPRMC,1,A,4807.038,N,01131.000,E,,1 2'), kept);
    assert.equal(fix.speed_mps, null);
    assert.equal(fix.heading, null);
    processNmeaLine(withChecksum('GPGGA,1,2,N,3,E,1,8,inf,nan,M'), kept);
    assert.equal(kept.hdop, Infinity);
    assert.ok(Number.isNaN(kept.altitude));
  });

  test('lines cut across chunks', testLimit, () => {
    const split = createLineSplitter();
    assert.deepEqual(split.push('$GPRMC,1'), []);
    assert.deepEqual(split.push(',2\r\n$GPGGA'), ['$GPRMC,1,2\r']);
    assert.deepEqual(split.push(',3\n\n'), ['$GPGGA,3', '']);
    assert.equal(split.pending, '');
  });
});

// The summary table and the recorded first and last fix of each capture.
function provenance() {
  const text = readFileSync(path.join(NMEA_DIR, 'PROVENANCE.md'), 'utf8');
  const counts = new Map();
  for (const m of text.matchAll(/^\| `([^`]+\.log)` \|(?:[^|]*\|){6} (\d+) \|/gm)) counts.set(m[1], Number(m[2]));
  const fixes = new Map();
  for (const section of text.split(/^### /m).slice(1)) {
    const name = section.slice(1, section.indexOf('`', 1));
    const first = section.match(/First fix[^`]*`(\{[^`]+\})`/);
    const last = section.match(/Last fix[^`]*`(\{[^`]+\})`/);
    fixes.set(name, { first: first && JSON.parse(first[1]), last: last && JSON.parse(last[1]) });
  }
  return { counts, fixes };
}

// What a number becomes in the shell's event payload (JSON has no NaN or infinity).
const asJson = (fix) => JSON.parse(JSON.stringify(fix, (k, v) => (typeof v === 'number' && !Number.isFinite(v) ? null : v)));

describe('real receiver captures', { ...suiteLimit, skip: noCaptures }, () => {
  for (const name of ['nmea-rtk.log', 'telit-pls83-w.log', 'rx210.log', 'firefly-II.log', 'holux-gm-210.log']) {
    test(name, testLimit, () => {
      const { counts, fixes: recorded } = provenance();
      const kept = createGgaValues();
      const split = createLineSplitter();
      const bytes = readFileSync(path.join(NMEA_DIR, name), 'latin1');
      const fixes = [];
      // Chunks of 37 bytes cut lines anywhere, as a serial port delivers them.
      for (let i = 0; i < bytes.length; i += 37) {
        for (const line of split.push(bytes.slice(i, i + 37))) {
          const fix = processNmeaLine(line, kept);
          if (fix) fixes.push(asJson(fix));
        }
      }
      const tail = processNmeaLine(split.pending, kept);
      if (tail) fixes.push(asJson(tail));
      assert.equal(fixes.length, counts.get(name), 'fix count');
      const { first, last } = recorded.get(name);
      if (first) assert.deepEqual(fixes[0], first);
      if (last) assert.deepEqual(fixes.at(-1), last);

      const chk = readFileSync(path.join(NMEA_DIR, `${name}.chk`), 'utf8');
      const daemon = [];
      for (const line of chk.split('\n')) {
        if (!line.startsWith('{')) continue;
        const report = JSON.parse(line);
        if (report.class === 'TPV' && typeof report.lat === 'number') daemon.push([report.lat, report.lon]);
      }
      for (const [i, fix] of fixes.entries()) {
        const seen = daemon.some(([lat, lon]) => Math.abs(lat - fix.lat) < 1e-8 && Math.abs(lon - fix.lon) < 1e-8);
        assert.ok(seen, `fix ${i} (${fix.lat}, ${fix.lon}) is among the daemon's positions`);
      }
    });
  }
});
