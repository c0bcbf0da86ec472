// The route workbook reader over real workbooks written and read back with SheetJS:
// several sheets, one without customers, date headers, blank rows, a footer with more
// customers after it, markers, statuses, prices as text, number and formula, a sheet
// whose used range starts at column F, dates and formatted numbers in text columns; CSV
// files in UTF-8, with and without a byte-order mark, Windows-1252 and UTF-16, with
// commas and semicolons, read as the text they hold.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import XLSX from '@e965/xlsx';
import { fileLimit, suiteLimit, testLimit } from '../support/limits.js';
import {
  buildImportReview,
  importBaseName,
  parseSheetCustomers,
  pickImportCell,
  pickImportPrice,
  readImportWorkbook,
  sheetRows,
} from '../../desktop-dist/admin/import-sheet.js';
import { decodeCsvText, isCsvUpload } from '../../desktop-dist/admin/import-csv.js';

fileLimit(import.meta);

const blank5 = ['', '', '', '', ''];
// A customer's two rows: status words, then columns F to J of each row.
const customer = (status, row1, row2 = []) => [[status, '', '', '', '', ...row1], ['', '', '', '', '', ...row2]];

// `origin` moves the rows and the sheet's used range, as a program that never wrote
// the first columns leaves it.
function sheetOf(rows, origin = 'A1') {
  const ws = {};
  XLSX.utils.sheet_add_aoa(ws, rows, { origin });
  const range = XLSX.utils.decode_range(ws['!ref']);
  range.s = XLSX.utils.decode_cell(origin);
  ws['!ref'] = XLSX.utils.encode_range(range);
  return ws;
}

// Written to xlsx bytes and read back, as the console reads an uploaded file.
function roundTrip(sheets) {
  const wb = XLSX.utils.book_new();
  for (const [name, ws] of sheets) XLSX.utils.book_append_sheet(wb, ws, name);
  return XLSX.read(XLSX.write(wb, { type: 'buffer', bookType: 'xlsx' }), { type: 'buffer' });
}

function annSheet() {
  const ws = sheetOf([
    [46027, 46034, 46041],
    ...customer('Skip', ['Bob Smith/Email & Mail', '12 Elm St', '555-1234', '$45'], ['Blue bin', 'gate code 4', '', '', '2-95 GAL weekly']),
    [],
    ...customer('has not paid', ['Cara Jones /CCB', '14 Oak Ave', 'cell', 45], ['', '', '555-222-3333', 'bi-wkly']),
    ...customer('Done f/ season', ['Dan Ray/mail', '16 Pine Rd', '', 'n/a', 0]),
    ...customer('', ['No Address Co', '']),
    [...blank5, 'Tonnage', 12.5],
    ...customer('', ['After Footer', '99 Late Rd']),
  ]);
  // The price of Dan Ray is a formula; its cached value is what the sheet shows.
  ws.J7 = { t: 'n', v: 45, f: '40+5' };
  return ws;
}

function beaSheet() {
  return sheetOf([
    ['1/6', '1/13'],
    ...customer('owes', ['Eve Long/Email&Mail', '20 Birch Ln', '', '$12.50']),
    ...customer('done for season', ['Fay Moss', '22 Cedar Ct', '(555)', ''], ['yard waste', '', '', '', 'monthly']),
  ]);
}

// No status words and no date header: the used range starts at F.
function cySheet() {
  return sheetOf(
    [
      ['Gil Hart', '30 Ash Way', '555.8765', 'on call'],
      ['side gate', '', '', '', '1 yd'],
      ['Gil Hart', '32 Ash Way', '', '60'],
      [],
    ],
    'F1',
  );
}

const emptySheet = () => sheetOf([['1/6'], [...blank5, 'mileage']]);

describe('reading route workbooks', suiteLimit, () => {
  test('several sheets: customers, markers, statuses, prices, notes and services', testLimit, () => {
    const wb = roundTrip([['Ann ', annSheet()], ['Empty', emptySheet()], ['Bea', beaSheet()], ['Cy', cySheet()]]);
    const review = buildImportReview(XLSX, wb, 'Route Book.xlsx', (a) => `q:${a}`);
    assert.equal(review.fileName, 'Route Book.xlsx');
    assert.deepEqual(
      review.routes.map((r) => [r.sheetName, r.routeName, r.stops.length]),
      [
        ['Ann', 'Route Book - Ann', 3],
        ['Bea', 'Route Book - Bea', 2],
        ['Cy', 'Route Book - Cy', 2],
      ],
    );
    const pick = (s) => [s.clientName, s.address, s.phone, s.price, s.notes, s.serviceType, s.status];
    assert.deepEqual(review.stops.map(pick), [
      ['Bob Smith', '12 Elm St', '555-1234', 45, 'Blue bin — gate code 4', '2-95 GAL weekly', 'active'],
      ['Cara Jones', '14 Oak Ave', '555-222-3333', 45, '', 'bi-wkly', 'inactive'],
      ['Dan Ray', '16 Pine Rd', '', 45, '', '', 'seasonal'],
      ['Eve Long', '20 Birch Ln', '', 12.5, '', '', 'inactive'],
      ['Fay Moss', '22 Cedar Ct', '(555)', null, 'yard waste', 'monthly', 'seasonal'],
      ['Gil Hart', '30 Ash Way', '555.8765', null, 'side gate', '1 yd', 'active'],
      ['Gil Hart', '32 Ash Way', '', 60, '', '', 'active'],
    ]);
    assert.deepEqual(review.stops.map((s) => s.id), ['imp-0', 'imp-1', 'imp-2', 'imp-3', 'imp-4', 'imp-5', 'imp-6']);
    const first = review.stops[0];
    assert.deepEqual(
      [first.routeName, first.query, first.resolution, first.accepted, first.skipped, first.editedAddress],
      ['Route Book - Ann', 'q:12 Elm St', null, false, false, null],
    );
  });

  test('a workbook of one sheet is named after the file alone', testLimit, () => {
    const review = buildImportReview(XLSX, roundTrip([['Bea', beaSheet()]]), ' Spring Run.XLSX', (a) => a);
    assert.deepEqual(review.routes.map((r) => r.routeName), ['Spring Run']);
  });

  test('a used range starting at F still reads column F as the name', testLimit, () => {
    const ws = roundTrip([['Cy', cySheet()]]).Sheets.Cy;
    assert.match(ws['!ref'], /^F1:/);
    assert.equal(sheetRows(XLSX, ws)[0][5], 'Gil Hart');
  });

  test('no sheets and no customers are refused with their texts', testLimit, () => {
    assert.throws(() => buildImportReview(XLSX, { SheetNames: [], Sheets: {} }, 'x.xlsx', (a) => a), { message: 'No sheets found in file.' });
    assert.throws(() => buildImportReview(XLSX, roundTrip([['Empty', emptySheet()]]), 'x.xlsx', (a) => a), {
      message: 'No customer data found in file.',
    });
  });

  test('a date header is skipped only when its first cell is a number or starts with a digit', testLimit, () => {
    const rows = (first) => [[first, '', '', '', '', 'Header Name', 'Header Address'], ...customer('', ['Hal', '1 Elm St'])];
    assert.deepEqual(parseSheetCustomers(rows(46027)).map((c) => c.clientName), ['Hal']);
    assert.deepEqual(parseSheetCustomers(rows('1/6')).map((c) => c.clientName), ['Hal']);
    // Not a date header: it is read as a customer, and Hal's first row as its second.
    assert.deepEqual(parseSheetCustomers(rows('Week')).map((c) => c.clientName), ['Header Name']);
    assert.deepEqual(parseSheetCustomers([]), []);
  });
});

describe('cells', suiteLimit, () => {
  const row = ['', '', '', '', '', 'Name', ' 12 Elm ', 'abc', ' 555-1234 ', 30, '$7.25', 'x'];
  test('the first matching cell', testLimit, () => {
    assert.equal(pickImportCell(row, [7, 8], /\d{3}-\d{4}/), '555-1234');
    assert.equal(pickImportCell(row, [6], () => true), '12 Elm');
    assert.equal(pickImportCell(row, [7], /\d/), '');
    assert.equal(pickImportCell(undefined, [1], /./), '');
  });
  const prices = [
    [[7, 8], null],
    [[9, 10], 30],
    [[10, 9], 7.25],
    [[11], null],
  ];
  for (const [columns, expected] of prices) {
    test(`price of columns ${columns}`, testLimit, () => assert.equal(pickImportPrice(row, columns), expected));
  }
  test('base names', testLimit, () => {
    assert.deepEqual(['a.xlsx', 'B.XLS', 'c.csv', 'd.xlsx.xlsx', 'e.ods'].map(importBaseName), ['a', 'B', 'c', 'd.xlsx', 'e.ods']);
  });
});

describe('CSV text', suiteLimit, () => {
  const bytes = (...parts) => Uint8Array.from(parts.flatMap((p) => (typeof p === 'string' ? [...Buffer.from(p, 'utf8')] : p)));
  const cases = [
    ['UTF-8', bytes('Émile Zola-Séck, Café'), 'Émile Zola-Séck, Café'],
    ['UTF-8 with its mark', bytes([0xef, 0xbb, 0xbf], 'Łódź €5'), 'Łódź €5'],
    ['Windows-1252: euro, dashes and quotes', [0x80, 0x20, 0xe9, 0x96, 0x93, 0x94, 0x9c], '€ é–“”œ'],
    ['Latin-1 letters', [0x43, 0x61, 0x66, 0xe9, 0x20, 0xc9, 0xff], 'Café Éÿ'],
    ['the bytes Windows-1252 leaves undefined', [0x81, 0x8d, 0x8f, 0x90, 0x9d], '\u0081\u008d\u008f\u0090\u009d'],
    ['UTF-8 cut short in a letter', [0x41, 0xc3], 'AÃ'],
    ['UTF-16 little-endian with its mark', [0xff, 0xfe, 0xc9, 0x00, 0x2c, 0x00], 'É,'],
    ['UTF-16 big-endian with its mark', [0xfe, 0xff, 0x00, 0xc9, 0x00, 0x2c], 'É,'],
    ['nothing', [], ''],
  ];
  for (const [name, input, expected] of cases) {
    test(`decoded: ${name}`, testLimit, () => assert.equal(decodeCsvText(Uint8Array.from(input)), expected));
  }
  test('a long Windows-1252 file is decoded whole', testLimit, () => {
    assert.equal(decodeCsvText(new Uint8Array(100000).fill(0xe9)), 'é'.repeat(100000));
  });

  test('read as CSV: named .csv and not a workbook renamed', testLimit, () => {
    const text = bytes('a,b');
    assert.deepEqual(
      [
        ['Route.csv', text],
        [' ROUTE.CSV ', text],
        ['Route.xlsx', text],
        ['Route.xls', text],
        ['Route.csv', bytes([0x50, 0x4b, 0x03, 0x04])],
        ['Route.csv', bytes([0xd0, 0xcf, 0x11, 0xe0])],
      ].map(([name, data]) => isCsvUpload(name, data)),
      [true, true, false, false, false, false],
    );
  });

  // One list as offices write it: accents, a decimal-comma price, a plain price, a note
  // "007" and a date in a note, two phones, a service descriptor.
  const list = [
    ['12/21', '', '', '', '', '', ''],
    ['', '', '', '', '', 'Émile Zola-Séck', '4 Rue de la Paix', '555-1234', '45,5', ''],
    ['', '', '', '', '', '007', 'start 2026-12-21', '', '2-95 GAL weekly', ''],
    ['Skip', '', '', '', '', 'Café de Paris/CCB', '9 Place Vendôme', '', '$45', ''],
    ['', '', '', '', '', 'côté cour', '5 €', '555-222-3333', '', '1.234,50'],
  ];
  const quote = (cell, sep) => (cell.includes(sep) || cell.includes('"') ? `"${cell.replaceAll('"', '""')}"` : cell);
  const csv = (sep) => list.map((row) => row.map((c) => quote(c, sep)).join(sep)).join('\r\n');
  const encodings = {
    'UTF-8': (text) => bytes(text),
    'UTF-8 with its mark': (text) => bytes([0xef, 0xbb, 0xbf], text),
    'Windows-1252': (text) => Uint8Array.from(text, (ch) => (ch === '€' ? 0x80 : ch.charCodeAt(0))),
  };
  const expected = [
    ['Émile Zola-Séck', '4 Rue de la Paix', '555-1234', null, '007 — start 2026-12-21', '2-95 GAL weekly', 'active'],
    ['Café de Paris', '9 Place Vendôme', '555-222-3333', 45, 'côté cour — 5 €', '', 'active'],
  ];
  for (const [encoding, encode] of Object.entries(encodings)) {
    for (const sep of [',', ';']) {
      test(`a CSV list in ${encoding} with "${sep}": the text it holds`, testLimit, () => {
        const data = encode(csv(sep));
        const review = buildImportReview(XLSX, readImportWorkbook(XLSX, 'Tournée.csv', data), 'Tournée.csv', (a) => a);
        assert.deepEqual(review.routes.map((r) => r.routeName), ['Tournée']);
        assert.deepEqual(review.stops.map((s) => [s.clientName, s.address, s.phone, s.price, s.notes, s.serviceType, s.status]), expected);
      });
    }
  }
});

describe('text columns read what the sheet shows', suiteLimit, () => {
  // A date typed into a note, a number kept as "007" by its format, a price cell in a
  // currency format and one of 0.1 + 0.2, each in every workbook format the office uses.
  function formattedSheet() {
    const ws = XLSX.utils.aoa_to_sheet(
      [
        ['1/6'],
        ['', '', '', '', '', 'Ida Roe', '5 Elm St', '555-1234', 45, ''],
        ['', '', '', '', '', 'start', new Date(Date.UTC(2026, 11, 21)), '', '1x96 gal', ''],
        ['', '', '', '', '', 'Jo Fay', '6 Elm St', '', '', 0.1 + 0.2],
        ['', '', '', '', '', 'bin', 7, '', '', ''],
      ],
      { cellDates: true },
    );
    ws.I2.z = '"$"#,##0.00';
    ws.G5.z = '000';
    ws.G3.z = 'yyyy-mm-dd';
    return ws;
  }
  const formats = [
    ['xlsx', ['start — 2026-12-21', 'bin — 007']],
    ['xls', ['start — 2026-12-21', 'bin — 007']],
    // An ods written here keeps no number formats: the date shows in the default one.
    ['ods', ['start — 12/21/26', 'bin — 7']],
  ];
  for (const [bookType, notes] of formats) {
    test(`${bookType}: dates and formatted numbers in text columns as shown, prices as numbers`, testLimit, () => {
      const wb = XLSX.utils.book_new();
      XLSX.utils.book_append_sheet(wb, formattedSheet(), 'Ida');
      const data = new Uint8Array(XLSX.write(wb, { type: 'array', bookType }));
      const review = buildImportReview(XLSX, readImportWorkbook(XLSX, `Book.${bookType}`, data), `Book.${bookType}`, (a) => a);
      assert.deepEqual(review.stops.map((s) => s.notes), notes);
      assert.deepEqual(review.stops.map((s) => s.price), [45, 0.1 + 0.2]);
    });
  }

  test('a shown number: the text for text columns, the number for the price and the date header', testLimit, () => {
    const shown = (value, text) => ({ value, text });
    const rows = [
      [shown(46027, 'Jan 6'), '', '', '', '', 'Head', 'Row'],
      ['', '', '', '', '', shown(7, 'Kai 007'), shown(46377, '21.12.2026'), shown(5551234, '555-1234'), shown(45, '$45.00'), ''],
      ['', '', '', '', '', shown(3, 'x3'), '', '', shown(2, '2-95 GAL'), ''],
    ];
    assert.deepEqual(parseSheetCustomers(rows), [
      { clientName: 'Kai 007', address: '21.12.2026', phone: '555-1234', price: 45, notes: 'x3', serviceType: '2-95 GAL', status: 'active' },
    ]);
  });
});
