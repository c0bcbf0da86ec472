// The admin console's pure rules: markup helpers, stop and route helpers, the gate,
// the load, the backup's sheet plan and the weekday save queue.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import XLSX from '@e965/xlsx';
import { fileLimit, suiteLimit, testLimit } from '../support/limits.js';
import {
  buildMarkerBackground,
  describeWaypointSaveError,
  escapeHtml,
  formatVisibleWaypointCount,
  generateServiceColor,
} from '../../desktop-dist/admin/markup.js';
import {
  _formatStopsServiced,
  _sessionPlannedStops,
  countCurrentlyActive,
  formatWeekdaysShort,
  getPrimaryCadenceForWaypoint,
  getRouteNumbersForWaypoint,
  getRouteStops,
  hasUsableWaypointCoords,
  inferWeekdaysFromRouteName,
  isWaypointCurrentlyActive,
} from '../../desktop-dist/admin/route-rules.js';
import {
  isAdministrator,
  parseUnlocks,
  passwordInputProblem,
  pickerLayout,
  userRoleFormRule,
} from '../../desktop-dist/admin/gate-rules.js';
import {
  createLoadSequencer,
  createSerialRunner,
  missingBaseRecords,
  replaceSlices,
} from '../../desktop-dist/admin/load-rules.js';
import { createState } from '../../desktop-dist/admin/state.js';
import {
  BACKUP_SHEETS,
  CELL_TEXT_LIMIT,
  backupFileName,
  buildSheet,
  isCredentialColumn,
  sheetName,
  toCell,
} from '../../desktop-dist/admin/backup-plan.js';
import { createWeekdaySaveQueue } from '../../desktop-dist/admin/weekday-queue.js';
import { renderReportHtml } from '../../desktop-dist/admin/report-view.js';

fileLimit(import.meta);

describe('markup helpers', suiteLimit, () => {
  test('escapeHtml: every special character, and empty values (0 included) give ""', () => {
    assert.equal(escapeHtml(`<a href="x">Tom & 'Jerry'</a><`), '&lt;a href=&quot;x&quot;&gt;Tom &amp; &#39;Jerry&#39;&lt;/a&gt;&lt;');
    for (const empty of ['', null, undefined, false, 0]) assert.equal(escapeHtml(empty), '');
    assert.equal(escapeHtml(String(0)), '0');
    assert.equal(escapeHtml(12), '12');
  });

  test('marker background: none, one, several bands; a colour that is not #rrggbb takes the default', () => {
    assert.equal(buildMarkerBackground([]), '#8f8b83');
    assert.equal(buildMarkerBackground(['#111111']), '#111111');
    assert.equal(
      buildMarkerBackground(['#aaaaaa', '#BBBBBB', '#cccccc']),
      'linear-gradient(135deg, #aaaaaa 0% 33%, #BBBBBB 33% 67%, #cccccc 67% 100%)',
    );
    assert.equal(buildMarkerBackground(['red;background:url(x)']), '#3b82f6');
    assert.equal(buildMarkerBackground(['#12345']), '#3b82f6');
  });

  test('service colour: first unused of the palette, else the fallback', () => {
    assert.equal(generateServiceColor([{ color: '#EF4444' }, { color: '#f59e0b' }]), '#a855f7');
    const all = ['#ef4444', '#f59e0b', '#a855f7', '#14b8a6', '#ec4899', '#6366f1', '#06b6d4', '#84cc16'];
    assert.equal(generateServiceColor(all.map((color) => ({ color }))), '#7c3aed');
  });

  test('visible waypoint count with hidden stops and labels', () => {
    const june = '2026-06-10';
    const stops = [{}, { is_inactive: true }, { seasonal_start_month: 11, seasonal_end_month: 3 }];
    assert.equal(formatVisibleWaypointCount(stops, { date: june }), '1 stop (+2 hidden)');
    assert.equal(formatVisibleWaypointCount([{}, {}], { singular: 'waypoint' }), '2 waypoints');
    assert.equal(formatVisibleWaypointCount([]), 'No stops');
    assert.equal(formatVisibleWaypointCount([], { emptyLabel: 'Empty' }), 'Empty');
  });

  test('waypoint save errors', () => {
    const cases = [
      [null, 'Save failed.'],
      [{ code: '23505', message: 'dup' }, 'This customer already has a waypoint at this address.'],
      [{ code: '23503' }, 'Save failed: the customer record no longer exists.'],
      [{ code: 'XX', message: 'boom' }, 'Save failed: boom'],
      [{}, 'Save failed.'],
    ];
    for (const [error, text] of cases) assert.equal(describeWaypointSaveError(error), text);
  });
});

describe('stop and route helpers', suiteLimit, () => {
  test('seasons, wrapping past the new year', () => {
    const cases = [
      [{ seasonal_start_month: 11, seasonal_end_month: 3 }, '2027-01-15', true],
      [{ seasonal_start_month: 11, seasonal_end_month: 3 }, '2026-06-15', false],
      [{ seasonal_start_month: 11, seasonal_end_month: 3 }, '2026-11-01', true],
      [{ seasonal_start_month: 11, seasonal_end_month: 3 }, '2026-03-31', true],
      [{ seasonal_start_month: 5, seasonal_end_month: 9 }, '2026-04-30', false],
      [{ seasonal_start_month: 5, seasonal_end_month: 9 }, '2026-09-30', true],
      [{ seasonal_start_month: 5 }, '2026-01-01', true],
      [{ seasonal_start_month: 'x', seasonal_end_month: 9 }, '2026-01-01', true],
      [{ needs_geocode: true }, '2026-06-01', false],
      [{ is_inactive: true }, '2026-06-01', false],
      [null, '2026-06-01', false],
    ];
    for (const [wp, date, want] of cases) assert.equal(isWaypointCurrentlyActive(wp, date), want, `${JSON.stringify(wp)} ${date}`);
    assert.equal(isWaypointCurrentlyActive({ seasonal_start_month: 12, seasonal_end_month: 1 }, new Date(2026, 11, 31)), true);
    // Counting a list gives the number of stops that count one by one, for every date.
    const stops = cases.map(([wp]) => wp);
    for (const date of [...new Set(cases.map(([, d]) => d)), new Date(2026, 6, 1)]) {
      const each = stops.filter((wp) => isWaypointCurrentlyActive(wp, date)).length;
      assert.equal(countCurrentlyActive(stops, date), each, String(date));
    }
  });

  test('weekdays from route names', () => {
    const cases = [
      ['Tues/Thurs pickup', ['Tue', 'Thu']],
      ['Mondays North', ['Mon']],
      ['everymonday', ['Mon']],
      ['Fri & sat run', ['Fri', 'Sat']],
      ['Sunday', ['Sun']],
      ['Wed-Thur loop', ['Wed', 'Thu']],
      ['Month end', []],
      ['Saturn street', []],
      ['Route 7', []],
      [null, []],
    ];
    for (const [name, want] of cases) assert.deepEqual(inferWeekdaysFromRouteName(name), want, String(name));
    assert.equal(formatWeekdaysShort(['Fri', 'Mon', 'x']), 'Mon·Fri');
    assert.equal(formatWeekdaysShort([]), 'No days set');
  });

  test('route stops, route numbers, names and coordinates', () => {
    const waypoints = [{ id: 'a' }, { id: 'b' }];
    const links = [
      { route_number: 2, waypoint_id: 'b', sort_order: 1 },
      { route_number: 2, waypoint_id: 'gone', sort_order: 0 },
      { route_number: 2, waypoint_id: 'a', sort_order: 2 },
      { route_number: 1, waypoint_id: 'a', sort_order: 0 },
      { route_number: 2, waypoint_id: 'a', sort_order: 3 },
    ];
    assert.deepEqual(getRouteStops(2, links, waypoints).map((wp) => wp.id), ['b', 'a', 'a']);
    assert.deepEqual(getRouteNumbersForWaypoint(links, 'a'), [1, 2]);
    assert.equal(hasUsableWaypointCoords({ lat: 0, lon: 0 }), false);
    assert.equal(hasUsableWaypointCoords({ lat: 0, lon: 1 }), true);
    assert.equal(hasUsableWaypointCoords({ lat: null, lon: 1 }), false);
  });

  test('primary service entry prefers Garbage in any case', () => {
    const services = [{ id: 's1', name: 'Recycling' }, { id: 's2', name: 'GARBAGE' }];
    const entries = [{ waypoint_id: 'w', service_id: 's1' }, { waypoint_id: 'w', service_id: 's2' }];
    assert.equal(getPrimaryCadenceForWaypoint('w', entries, services).service_id, 's2');
    assert.equal(getPrimaryCadenceForWaypoint('w', entries.slice(0, 1), services).service_id, 's1');
    assert.equal(getPrimaryCadenceForWaypoint('x', entries, services), null);
  });

  test('planned stops of a run and the serviced text', () => {
    const stops = (customer, home = 0) => [
      ...Array.from({ length: customer }, () => ({})),
      ...Array.from({ length: home }, () => ({ is_home: true })),
    ];
    const cases = [
      [{ total_stops_planned: 9 }, stops(3), 9],
      [{ route_number: 1, total_stops_planned: 7 }, [], 7],
      [{ route_number: 1, total_stops_planned: 30 }, stops(12), 12],
      [{ route_number: 1, total_stops_planned: 1 }, stops(0, 1), 0],
      [{ route_number: 1, total_stops_planned: 4 }, stops(0, 1), 4],
      [{ route_number: 1 }, [], null],
    ];
    for (const [session, route, want] of cases) assert.equal(_sessionPlannedStops(session, route), want);
    assert.equal(_formatStopsServiced(3, 12), '3 / 12');
    assert.equal(_formatStopsServiced(undefined, null), '0');
  });
});

describe('gate rules', suiteLimit, () => {
  test('who counts as an administrator', () => {
    const cases = [
      [{ role: 'administrator' }, true],
      [{ role: 'office_staff', is_admin: true }, true],
      [{ role: 'office_staff', is_admin: false }, false],
      [{ role: 'administrator', active: false }, false],
      [{ role: 'driver' }, false],
      [null, false],
    ];
    for (const [user, want] of cases) assert.equal(isAdministrator(user), want, JSON.stringify(user));
  });

  test('picker layout: columns, initials, captions', () => {
    const five = ['ann', 'Bo', ' cy', '', 'Dee'].map((name, i) => ({ id: i + 1, name }));
    const layout = pickerLayout(five);
    assert.equal(layout.columns, 4);
    assert.deepEqual(layout.cards.map((c) => c.initial), ['A', 'B', 'C', '?', 'D']);
    assert.equal(layout.cards[3].caption, 'Unnamed');
    assert.equal(layout.cards[0].ariaLabel, 'Sign in as ann');
    assert.equal(layout.cards[0].id, '1');
    assert.equal(pickerLayout(five.slice(0, 2)).columns, 2);
    assert.deepEqual(pickerLayout([]), { bootstrap: true, columns: 1, cards: [] });
  });

  test('unlock list text', () => {
    assert.deepEqual(parseUnlocks('["a", 2]'), ['a', '2']);
    for (const bad of [null, '', 'nope', '{"a":1}', '"x"']) assert.deepEqual(parseUnlocks(bad), []);
  });

  test('passwords are taken as typed; only blanks are refused', () => {
    for (const blank of ['', '   ', '\t\n', null]) assert.equal(passwordInputProblem(blank), 'Enter a password.');
    for (const typed of [' secret ', 'x', ' a b ']) assert.equal(passwordInputProblem(typed), null);
  });

  test('the user form role rule', () => {
    const cases = [
      ['driver', true, { showDriverFields: true, showAdminToggle: false, isAdmin: false }],
      ['office_staff', true, { showDriverFields: false, showAdminToggle: true, isAdmin: true }],
      ['office_staff', false, { showDriverFields: false, showAdminToggle: true, isAdmin: false }],
      ['administrator', false, { showDriverFields: false, showAdminToggle: false, isAdmin: true }],
    ];
    for (const [role, checked, want] of cases) assert.deepEqual(userRoleFormRule(role, checked), want, `${role} ${checked}`);
  });
});

describe('load rules', suiteLimit, () => {
  test('missing base records', () => {
    const names = (list) => missingBaseRecords([{}], list).services.map((s) => s.name);
    assert.deepEqual(names([]), ['Garbage', 'Recycling']);
    assert.deepEqual(names(['recycling']), ['Garbage']);
    assert.deepEqual(names(['GARBAGE', ' Recycling ']), []);
    assert.deepEqual(names(['Trash']), ['Garbage', 'Recycling']);
    assert.deepEqual(missingBaseRecords([], []).home, { name: 'Home', address: '', lat: null, lon: null, notes: '' });
    assert.equal(missingBaseRecords([{ id: 'h' }], []).home, null);
    assert.deepEqual(missingBaseRecords([], [])
      .services.find((s) => s.name === 'Recycling'), { name: 'Recycling', color: '#22c55e' });
  });

  test('slice replacement: simulators apart, entries of loaded waypoints, selections repaired', () => {
    const current = {
      ...createState(),
      selectedRouteNumber: 5,
      routeDraftWaypointIds: ['w1', 'gone'],
      selectedClientId: 'new',
      selectedServiceId: 'deleted',
      selectedDriverId: 'u1',
      selectedTruckId: 'sim-truck',
    };
    const loaded = {
      waypoints: [{ id: 'w1' }, { id: 'w2' }],
      waypointServices: [{ waypoint_id: 'w1' }, { waypoint_id: 'orphan' }],
      users: [{ id: 'u1' }, { id: 'sim', is_simulator: true }, { id: 'sim2', is_simulator: true }],
      trucks: [{ id: 't1' }, { id: 'sim-truck', is_simulator: true }],
      routes: [{ route_number: 5 }],
      routeWaypoints: [{ route_number: 5, waypoint_id: 'w2', sort_order: 0 }],
      services: [{ id: 's' }],
      home: null,
    };
    const next = replaceSlices(current, loaded);
    assert.deepEqual(next.drivers.map((u) => u.id), ['u1']);
    assert.equal(next.simulatorDriver.id, 'sim');
    assert.deepEqual(next.trucks.map((t) => t.id), ['t1']);
    assert.equal(next.simulatorTruck.id, 'sim-truck');
    assert.deepEqual(next.waypointServices, [{ waypoint_id: 'w1' }]);
    assert.equal(next.home.name, 'Home');
    assert.deepEqual(next.routeDraftWaypointIds, ['w1']);
    assert.equal(next.selectedRouteNumber, 5);
    assert.equal(next.selectedClientId, 'new');
    assert.equal(next.selectedServiceId, null);
    assert.equal(next.selectedDriverId, 'u1');
    assert.equal(next.selectedTruckId, null, 'a simulator truck cannot stay selected');

    // An emptied draft is filled again from the saved stops; a deleted route closes.
    const refilled = replaceSlices({ ...current, routeDraftWaypointIds: ['gone'] }, loaded);
    assert.deepEqual(refilled.routeDraftWaypointIds, ['w2']);
    const closed = replaceSlices(current, { ...loaded, routes: [] });
    assert.equal(closed.selectedRouteNumber, null);
  });

  test('overlapping loads: a later-started load is never replaced by an earlier one', () => {
    const cases = [
      // start order 1, 2; finish order -> which claims succeed
      [[1, 2], [true, true]],
      [[2, 1], [true, false]],
    ];
    for (const [finish, want] of cases) {
      const loads = createLoadSequencer();
      const tickets = [loads.begin(), loads.begin()];
      assert.deepEqual(finish.map((n) => loads.claim(tickets[n - 1])), want);
    }
  });

  test('serial runner runs one task at a time, in order, failures included', async () => {
    const run = createSerialRunner();
    const log = [];
    let active = 0;
    const task = (name, fail) => async () => {
      active += 1;
      assert.equal(active, 1);
      log.push(`${name}+`);
      await new Promise((r) => setTimeout(r, 5));
      log.push(`${name}-`);
      active -= 1;
      if (fail) throw new Error(name);
      return name;
    };
    const results = await Promise.allSettled([run(task('a')), run(task('b', true)), run(task('c'))]);
    assert.deepEqual(log, ['a+', 'a-', 'b+', 'b-', 'c+', 'c-']);
    assert.deepEqual(results.map((r) => r.status), ['fulfilled', 'rejected', 'fulfilled']);
  });
});

describe('backup sheet plan', suiteLimit, () => {
  test('sheets in order, names within 31 characters, no credential column anywhere', () => {
    assert.deepEqual(BACKUP_SHEETS.map((s) => s.sheet), [
      'Routes', 'Waypoints', 'Published Waypoints', 'Route Waypoints', 'Customers', 'Services',
      'Users', 'Trucks', 'Driver Routes', 'Driver Trucks', 'Home Settings', 'Waypoint Services',
    ]);
    for (const plan of BACKUP_SHEETS) {
      assert.ok(plan.columns.every((c) => !isCredentialColumn(c)), plan.sheet);
      assert.ok(plan.order.every((c) => plan.columns.includes(c)), plan.sheet);
    }
    const routes = BACKUP_SHEETS[0];
    assert.ok(!routes.columns.includes('osrm_response') && !routes.columns.includes('polyline_coords'));
    for (const name of ['pin_hash', 'pin_salt', 'password_hash', 'password_salt', 'api_key_hash', 'SALT'])
      assert.equal(isCredentialColumn(name), true, name);
    for (const name of ['hashtag', 'salted_name', 'has_password']) assert.equal(isCredentialColumn(name), false, name);
    assert.equal(sheetName('x'.repeat(40)).length, 31);
  });

  test('cells: lists and objects as JSON text, long text cut', () => {
    const cases = [
      [['Mon', 'Thu'], '["Mon","Thu"]'],
      [{ west: 1, south: 2 }, '{"west":1,"south":2}'],
      [null, null],
      [0, 0],
      [false, false],
      ['text', 'text'],
    ];
    for (const [value, want] of cases) assert.deepEqual(toCell(value), { value: want, cut: false });
    const long = toCell('y'.repeat(CELL_TEXT_LIMIT + 5));
    assert.equal(long.value.length, CELL_TEXT_LIMIT);
    assert.equal(long.cut, true);
    assert.equal(toCell('z'.repeat(CELL_TEXT_LIMIT)).cut, false);
  });

  test('a sheet keeps the plan order, drops unknown and credential fields, reports cuts, and writes as from row objects', () => {
    const plan = BACKUP_SHEETS.find((s) => s.sheet === 'Users');
    const records = () => [
      { pin_hash: 'h', name: 'Ann', id: 'u1', notes: 'n'.repeat(CELL_TEXT_LIMIT + 1), password_salt: 's', extra: 1, is_admin: true },
      { id: 'u2', name: '', role: 'driver', is_admin: false, active: null, phone: 0 },
      { id: 'u3', name: 'Cy', notes: ['a', { b: 1 }], phone: 5.25 },
    ];
    const held = records();
    const { sheet, cuts } = buildSheet(XLSX, plan, held);
    assert.deepEqual(cuts, [{ row: 0, column: 'notes' }]);
    assert.ok(held.every((r) => r === undefined), 'each record gives way to its row');
    const cells = XLSX.utils.sheet_to_json(sheet, { header: 1, defval: null });
    assert.deepEqual(cells, [
      ['id', 'name', 'phone', 'notes', 'role', 'is_admin', 'active'],
      ['u1', 'Ann', null, 'n'.repeat(CELL_TEXT_LIMIT), null, true, null],
      ['u2', '', 0, null, 'driver', false, null],
      ['u3', 'Cy', 5.25, '["a",{"b":1}]', null, null, null],
    ]);

    // The file is the one SheetJS writes from the same records as row objects.
    const header = cells[0];
    const rows = records().map((r) => Object.fromEntries(header.map((c) => [c, toCell(r[c]).value])));
    const file = (ws) => {
      const workbook = XLSX.utils.book_new();
      XLSX.utils.book_append_sheet(workbook, ws, 'Users');
      return XLSX.write(workbook, { type: 'buffer', bookType: 'xlsx' });
    };
    assert.ok(file(sheet).equals(file(XLSX.utils.json_to_sheet(rows, { header, dense: true }))));
    const empty = buildSheet(XLSX, plan, []);
    assert.deepEqual(empty.cuts, []);
    assert.ok(file(empty.sheet).equals(file(XLSX.utils.aoa_to_sheet([]))));
  });

  test('file name carries the local date as eight digits', () => {
    assert.equal(backupFileName(new Date(2026, 2, 5, 23, 59)), 'quorvanel-backup-20260305.xlsx');
    assert.equal(backupFileName(new Date(2026, 11, 31, 0, 1)), 'quorvanel-backup-20261231.xlsx');
  });
});

describe('weekday save queue', suiteLimit, () => {
  test('quick toggles of one route run in turn and keep each other', async () => {
    const saved = [];
    let release;
    const gate = new Promise((r) => { release = r; });
    const queue = createWeekdaySaveQueue(async (route, days) => {
      if (saved.length === 0) await gate;
      saved.push([route, days]);
      return { error: null };
    });
    const first = queue.toggle(7, 'Mon', []);
    const second = queue.toggle(7, 'Thu', []);
    const other = queue.toggle(8, 'Fri', ['Mon']);
    assert.deepEqual(queue.wanted(7), ['Mon', 'Thu']);
    release();
    await Promise.all([first, second, other]);
    const route7 = saved.filter(([route]) => route === 7).map(([, days]) => days);
    assert.deepEqual(route7, [['Mon'], ['Mon', 'Thu']]);
    assert.deepEqual(saved.find(([route]) => route === 8)[1], ['Mon', 'Fri']);
    // Once the queue is idle, the next toggle starts from the saved row again.
    assert.equal(queue.wanted(7), null);
    await queue.toggle(7, 'Mon', ['Mon', 'Thu']);
    assert.deepEqual(saved.at(-1), [7, ['Thu']]);
  });

  test('a failed save does not stop the next one', async () => {
    const calls = [];
    const queue = createWeekdaySaveQueue(async (route, days) => {
      calls.push(days);
      if (calls.length === 1) throw new Error('offline');
      return { error: null };
    });
    const results = await Promise.allSettled([queue.toggle(1, 'Tue', []), queue.toggle(1, 'Wed', [])]);
    assert.deepEqual(results.map((r) => r.status), ['rejected', 'fulfilled']);
    assert.deepEqual(calls, [['Tue'], ['Tue', 'Wed']]);
  });
});

test('the test report view escapes the document and opens groups with failures', testLimit, () => {
  const html = renderReportHtml({
    totals: { total: 2, passed: 1, failed: 1, skipped: 0, files: 1 },
    success: false,
    version: '4.184',
    generated_at: 'not a date',
    groups: [
      { title: '<b>web</b>', counts: { passed: 1, failed: 1, skipped: 0 }, module: 'x.test.js', suites: [
        { name: 'suite', cases: [
          { name: '<img src=x onerror=alert(1)>', state: 'failed', duration_ms: 3.4, messages: ['a < b'] },
          { name: 'fine', state: 'passed', duration_ms: 0 },
        ] },
      ] },
      { title: 'quiet', counts: { passed: 3, failed: 0 }, suites: [] },
    ],
  });
  assert.ok(!html.includes('<img') && !html.includes('<b>web'));
  assert.ok(html.includes('&lt;img src=x onerror=alert(1)&gt;') && html.includes('a &lt; b'));
  assert.match(html, /is-fail/);
  assert.match(html, /unknown/);
  assert.equal((html.match(/<details class="report-group" open>/g) ?? []).length, 1);
  assert.match(renderReportHtml({ success: true, totals: { failed: 0 } }), /is-pass/);
});
