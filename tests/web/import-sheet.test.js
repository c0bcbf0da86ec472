// The route workbook reader over real workbooks written and read back with SheetJS:
// several sheets, one without customers, date headers, blank rows, a footer with more
// customers after it, markers, statuses, prices as text, number and formula, and a
// sheet whose used range starts at column F.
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
  sheetRows,
} from '../../desktop-dist/admin/import-sheet.js';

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
