// NMEA 0183 lines to GPS fixes for pages that read a receiver themselves (the browser's
// serial interface). The rules are those of the native reader in the shell, byte for
// byte, so a receiver gives the same fixes whichever side reads it: only an RMC with
// status "A" and two readable coordinates makes a fix; a GGA only refreshes the quality
// values the following fixes carry; every other line is dropped silently.

export const KNOTS_TO_MPS = 0.514444;
export const HDOP_ACCURACY_FACTOR = 4.0;
export const DEFAULT_ACCURACY_M = 10.0;

const DECIMAL = /^[+-]?(?:(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?|inf|infinity|nan)$/i;
const UNSIGNED = /^\+?\d+$/;
const HEX_BYTE = /^\+?[0-9A-Fa-f]+$/;

// A decimal field, or null when it does not read as one as a whole (JavaScript's own
// readers take '' as 0 and '1x' as 1; a receiver's damaged field must not).
export function readDecimal(text) {
  if (typeof text !== 'string' || !DECIMAL.test(text)) return null;
  const body = text.replace(/^[+-]/, '').toLowerCase();
  const negative = text.startsWith('-');
  if (body === 'nan') return NaN;
  if (body === 'inf' || body === 'infinity') return negative ? -Infinity : Infinity;
  return Number(text);
}

export function readUnsigned(text) {
  if (typeof text !== 'string' || !UNSIGNED.test(text)) return null;
  const value = Number(text);
  return value <= 4294967295 ? value : null;
}

// Checksum of a sentence beginning with "$": none at all passes; unreadable hex counts
// as 0, so it passes only when the XOR is 0 too.
export function nmeaChecksumOk(sentence) {
  const star = sentence.indexOf('*');
  if (star < 0) return true;
  let xor = 0;
  for (let i = 1; i < star; i++) xor ^= sentence.charCodeAt(i) & 0xff;
  const hex = sentence.slice(star + 1).trim();
  let expected = 0;
  if (HEX_BYTE.test(hex)) {
    const value = Number.parseInt(hex.replace(/^\+/, ''), 16);
    if (value <= 0xff) expected = value;
  }
  return xor === expected;
}

// ddmm.mmmm / dddmm.mmmm with its hemisphere to signed decimal degrees, or null.
export function parseNmeaCoordinate(value, hemisphere) {
  if (!value || !hemisphere) return null;
  const point = value.indexOf('.');
  if (point < 3) return null;
  const degrees = readDecimal(value.slice(0, point - 2));
  const minutes = readDecimal(value.slice(point - 2));
  if (degrees === null || minutes === null) return null;
  const result = degrees + minutes / 60.0;
  return hemisphere === 'S' || hemisphere === 'W' ? -result : result;
}

export function createGgaValues() {
  return { fix_quality: null, sats: null, hdop: null, altitude: null };
}

// One received line with the reader's kept GGA values (updated in place): the fix of an
// accepted RMC, otherwise null.
export function processNmeaLine(line, kept) {
  // Non-ASCII bytes can never be part of a valid sentence's numbers; the XOR reads the
  // text's UTF-16 code units, which equal the bytes for every ASCII sentence.
  const trimmed = String(line ?? '').trim();
  if (!trimmed.startsWith('$')) return null;
  if (!nmeaChecksumOk(trimmed)) return null;
  const star = trimmed.indexOf('*');
  const fields = (star < 0 ? trimmed : trimmed.slice(0, star)).split(',');
  const address = fields[0];
  const type = address.length >= 3 ? address.slice(-3) : '';
  if (type === 'GGA') {
    if (fields.length < 10) return null;
    kept.fix_quality = readUnsigned(fields[6]);
    kept.sats = readUnsigned(fields[7]);
    kept.hdop = readDecimal(fields[8]);
    kept.altitude = readDecimal(fields[9]);
    return null;
  }
  if (type !== 'RMC' || fields.length < 9 || fields[2] !== 'A') return null;
  const lat = parseNmeaCoordinate(fields[3], fields[4]);
  const lon = parseNmeaCoordinate(fields[5], fields[6]);
  if (lat === null || lon === null) return null;
  const knots = readDecimal(fields[7]);
  return {
    lat,
    lon,
    speed_mps: knots === null ? null : knots * KNOTS_TO_MPS,
    heading: readDecimal(fields[8]),
    accuracy: kept.hdop === null ? DEFAULT_ACCURACY_M : kept.hdop * HDOP_ACCURACY_FACTOR,
    altitude: kept.altitude,
    sats: kept.sats,
    hdop: kept.hdop,
    fix_quality: kept.fix_quality,
  };
}

// A serial byte stream's text cut into lines: `push` answers the complete lines of a
// chunk (the unended tail waits for the next chunk).
export function createLineSplitter() {
  let buf = '';
  return {
    push(text) {
      buf += text;
      const pieces = buf.split('\n');
      buf = pieces.pop();
      return pieces;
    },
    get pending() {
      return buf;
    },
    reset() {
      buf = '';
    },
  };
}
