// The trip report PDF's typeface. The PDF's built-in fonts know only Latin-1, so a
// driver named Łukasz or a customer in Greek or Cyrillic prints as stray symbols; the
// report embeds DejaVu Sans (regular and bold, copied with the vendor files) instead.
// DejaVu Sans has no CJK glyphs: such characters print as the replacement mark U+FFFD,
// never as another letter.
const FAMILY = 'DejaVuSans';
const FILES = [
  ['normal', 'DejaVuSans.ttf'],
  ['bold', 'DejaVuSans-Bold.ttf'],
];
const MISSING = '\uFFFD';

let loading = null;

// jsPDF's file store takes a binary string: one character per byte.
function binaryString(buffer) {
  const bytes = new Uint8Array(buffer);
  const parts = [];
  for (let i = 0; i < bytes.length; i += 0x8000) parts.push(String.fromCharCode(...bytes.subarray(i, i + 0x8000)));
  return parts.join('');
}

async function readFonts() {
  return Promise.all(FILES.map(async ([style, file]) => {
    const response = await fetch(new URL(`./vendor/fonts/${file}`, import.meta.url));
    if (!response.ok) throw new Error(`font ${file} not available (HTTP ${response.status})`);
    return { style, file, data: binaryString(await response.arrayBuffer()) };
  }));
}

// Registers the typeface on `doc` and selects it. Answers { family, fit }: the family
// name for the tables' styles, and `fit(value)`, the text of a value with every
// character that a face lacks (or that lies outside the plane jsPDF encodes) replaced
// by the replacement mark. A file that cannot be read fails the export.
export async function usePdfFont(doc) {
  loading ??= readFonts().catch((error) => {
    loading = null;
    throw error;
  });
  const fonts = await loading;
  const maps = [];
  for (const { style, file, data } of fonts) {
    doc.addFileToVFS(file, data);
    doc.addFont(file, FAMILY, style);
    maps.push(doc.getFont(FAMILY, style).metadata.cmap.unicode.codeMap);
  }
  doc.setFont(FAMILY, 'normal');
  const known = (ch) => {
    const code = ch.codePointAt(0);
    return code <= 0xffff && maps.every((map) => map[code]);
  };
  const fit = (value) => {
    const text = value === null || value === undefined ? '' : String(value);
    let out = '';
    for (const ch of text) out += ch === '\n' || ch === '\r' || known(ch) ? ch : ch === '\t' ? ' ' : MISSING;
    return out;
  };
  return { family: FAMILY, fit };
}
