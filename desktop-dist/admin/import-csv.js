// The text of an uploaded CSV file. A CSV carries no word on its encoding: offices'
// tools write UTF-8 (with or without a byte-order mark), Windows-1252 or Latin-1, and
// UTF-16 with its mark. Bytes that are valid UTF-8 are read as UTF-8, since text in a
// single-byte code page almost never is; anything else is read as Windows-1252, which
// reads Latin-1's letters the same. Pure over bytes.

// Windows-1252's characters at 0x80 to 0x9F, where it differs from Latin-1; the five
// bytes it leaves undefined read as their C1 controls, as browsers read them. Written
// out because Node's "windows-1252" decoder reads this row as Latin-1.
const CP1252_HIGH = [
  0x20ac, 0x81, 0x201a, 0x192, 0x201e, 0x2026, 0x2020, 0x2021, 0x2c6, 0x2030, 0x160, 0x2039, 0x152, 0x8d, 0x17d, 0x8f,
  0x90, 0x2018, 0x2019, 0x201c, 0x201d, 0x2022, 0x2013, 0x2014, 0x2dc, 0x2122, 0x161, 0x203a, 0x153, 0x9d, 0x17e, 0x178,
];

const startsWith = (bytes, prefix) => prefix.every((b, i) => bytes[i] === b);

function decodeWindows1252(bytes) {
  let text = '';
  // In slices, so that a long file never passes too many arguments at once.
  for (let start = 0; start < bytes.length; start += 8192) {
    const codes = Array.from(bytes.subarray(start, start + 8192), (b) => (b >= 0x80 && b <= 0x9f ? CP1252_HIGH[b - 0x80] : b));
    text += String.fromCharCode(...codes);
  }
  return text;
}

// The file's text, without a byte-order mark.
export function decodeCsvText(bytes) {
  const data = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes ?? []);
  if (startsWith(data, [0xff, 0xfe])) return new TextDecoder('utf-16le').decode(data);
  if (startsWith(data, [0xfe, 0xff])) return new TextDecoder('utf-16be').decode(data);
  try {
    return new TextDecoder('utf-8', { fatal: true }).decode(data);
  } catch {
    return decodeWindows1252(data);
  }
}

// Whether an upload is read as CSV text: named ".csv" and not a workbook container (a
// zip as xlsx and ods are, or a compound file as xls is) that was only renamed.
export function isCsvUpload(fileName, bytes) {
  if (!/\.csv$/i.test(String(fileName ?? '').trim())) return false;
  const data = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes ?? []);
  return !startsWith(data, [0x50, 0x4b, 0x03, 0x04]) && !startsWith(data, [0xd0, 0xcf, 0x11, 0xe0]);
}
