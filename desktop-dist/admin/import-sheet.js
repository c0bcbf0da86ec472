// Reading the office's route workbooks: one sheet per route (named after its driver),
// two rows per customer, status words in A to E, name, address, phones, price and
// service in F to J, a footer that ends the list. Pure over rows of cells; the only
// SheetJS calls are `readImportWorkbook` and `sheetRows`, which are handed the library.
//
// A cell is a text, a number, or a shown number: `{ value, text }` for a number cell
// whose text on the sheet is not its value's own (a date, "007" kept by a format, a
// currency). Text columns read the text the sheet shows; the price reads the number.
import { decodeCsvText, isCsvUpload } from './import-csv.js';

export const FOOTER_LABELS = Object.freeze([
  'start:',
  'finish:',
  'tonnage',
  'tonnage $',
  'recyclables',
  'fuel - gallon',
  'fuel $',
  'truck #',
  'mileage',
]);
export const IMPORT_PHONE_RE = /(\d{3}[-.\s]\d{4}|\d{3}[-.\s]\d{3}[-.\s]\d{4}|\(\d{3}\))/;
export const IMPORT_SERVICE_RE = /(gal|yd|yard|wkly|weekly|bi-?wkly|biweekly|monthly|on\s*call)/i;
const PRICE_TEXT_RE = /^\$?(\d+(?:\.\d+)?)$/;
// The combined marker goes first so that it is removed whole.
const MARKER_RE = /\/(?:Email\s*&\s*Mail|CCB|CCM|CCE|Email|Mail)\s*/gi;
const COL = { F: 5, G: 6, H: 7, I: 8, J: 9 };

const isShownNumber = (cell) => typeof cell === 'object' && cell !== null && typeof cell.value === 'number';

function cellText(cell) {
  if (cell === null || cell === undefined) return '';
  return String(isShownNumber(cell) ? cell.text : cell).trim();
}

const cellNumber = (cell) => (isShownNumber(cell) ? cell.value : cell);

// The first non-empty trimmed cell text of `columns` that passes `test`, else "".
export function pickImportCell(row, columns, test = () => true) {
  for (const c of columns) {
    const text = cellText(row?.[c]);
    if (text && (typeof test === 'function' ? test(text) : test.test(text))) return text;
  }
  return '';
}

// The first price of `columns`: a number cell, or a text such as "45" or "$45.50".
export function pickImportPrice(row, columns) {
  for (const c of columns) {
    const value = cellNumber(row?.[c]);
    if (typeof value === 'number' && Number.isFinite(value)) return value;
    const m = PRICE_TEXT_RE.exec(cellText(row?.[c]));
    if (m) return Number(m[1]);
  }
  return null;
}

function statusOf(words) {
  if (/cancel|has not paid|owes/i.test(words)) return 'inactive';
  if (/done\s*(f\/|for)\s*season/i.test(words)) return 'seasonal';
  return 'active';
}

function isDateHeader(first) {
  return typeof cellNumber(first) === 'number' || /^\d/.test(cellText(first));
}

// Rows of one sheet (arrays indexed from column A) → its customers in sheet order.
export function parseSheetCustomers(rows) {
  const list = Array.isArray(rows) ? rows : [];
  const customers = [];
  let i = list.length && isDateHeader(list[0]?.[0]) ? 1 : 0;
  while (i < list.length) {
    const row1 = list[i] ?? [];
    const row2 = list[i + 1] ?? [];
    const nameCell = cellText(row1[COL.F]);
    if (!nameCell) {
      i += 1;
      continue;
    }
    if (FOOTER_LABELS.includes(nameCell.toLowerCase())) break;
    const words = [0, 1, 2, 3, 4].map((c) => cellText(row1[c])).filter(Boolean).join(' ');
    const clientName = nameCell.replace(MARKER_RE, '').trim();
    const address = cellText(row1[COL.G]);
    const phone = pickImportCell(row1, [COL.H, COL.I], IMPORT_PHONE_RE) || pickImportCell(row2, [COL.H, COL.I], IMPORT_PHONE_RE);
    const notes = [cellText(row2[COL.F]), cellText(row2[COL.G])].filter(Boolean).join(' — ');
    if (clientName && address) {
      customers.push({
        clientName,
        address,
        phone,
        price: pickImportPrice(row1, [COL.I, COL.J]),
        notes,
        serviceType: pickImportCell(row2, [COL.I, COL.J], IMPORT_SERVICE_RE),
        status: statusOf(words),
      });
    }
    i += 2;
  }
  return customers;
}

// A sheet's rows from column A and row 1 whatever its used range says (a sheet whose
// first columns are empty would otherwise read column F as index 0), blank rows kept so
// a customer's two rows stay a pair. Formula cells give their cached values. Text cells
// stay texts, number cells numbers unless the sheet shows them otherwise, and dates and
// other cells give the text the sheet shows (never a serial number or a date object).
export function sheetRows(XLSX, sheet) {
  const ref = sheet?.['!ref'];
  if (!ref) return [];
  const range = XLSX.utils.decode_range(ref);
  range.s.r = 0;
  range.s.c = 0;
  const options = { header: 1, range, defval: '', blankrows: true };
  const values = XLSX.utils.sheet_to_json(sheet, { ...options, raw: true });
  const texts = XLSX.utils.sheet_to_json(sheet, { ...options, raw: false });
  return values.map((row, r) => row.map((value, c) => sheetCell(value, texts[r]?.[c])));
}

function sheetCell(value, shown) {
  if (typeof value === 'string') return value;
  const text = shown === undefined || shown === null ? String(value ?? '') : String(shown);
  if (typeof value !== 'number') return text;
  return text === String(value) ? value : { value, text };
}

// The workbook of an uploaded file's bytes. A CSV is decoded to text first (SheetJS
// would take its bytes one character each unless a mark says UTF-8) and its cells are
// kept as the text they hold: "45,5", "007" and "2026-12-21" are not numbers or dates
// to the office that wrote them.
export function readImportWorkbook(XLSX, fileName, bytes) {
  if (isCsvUpload(fileName, bytes)) return XLSX.read(decodeCsvText(bytes), { type: 'string', raw: true });
  return XLSX.read(bytes, { type: 'array' });
}

export function importBaseName(fileName) {
  return String(fileName ?? '').replace(/\.(xlsx|xls|csv)$/i, '').trim();
}

// The review record of a workbook: its routes (sheets with customers) and every stop of
// the file in sheet order. `normalize` turns an address into its query. Throws the
// texts the import shows for a file without sheets or without customers.
export function buildImportReview(XLSX, workbook, fileName, normalize) {
  const names = workbook?.SheetNames ?? [];
  if (!names.length) throw new Error('No sheets found in file.');
  const base = importBaseName(fileName);
  const routes = [];
  const stops = [];
  for (const name of names) {
    const customers = parseSheetCustomers(sheetRows(XLSX, workbook.Sheets[name]));
    if (!customers.length) continue;
    const sheetName = String(name).trim();
    const routeName = names.length > 1 ? `${base} - ${sheetName}` : base;
    const route = { sheetName, routeName, stops: [] };
    for (const customer of customers) {
      const stop = {
        ...customer,
        id: `imp-${stops.length}`,
        routeName,
        query: normalize(customer.address),
        resolution: null,
        accepted: false,
        skipped: false,
        editedAddress: null,
      };
      route.stops.push(stop);
      stops.push(stop);
    }
    routes.push(route);
  }
  if (!stops.length) throw new Error('No customer data found in file.');
  return { fileName: String(fileName ?? ''), routes, stops };
}
