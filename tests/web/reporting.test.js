// Run reporting rules: status, trace distance, planned stops, stop labels, the trip
// map's geometry, truck colours, path splitting, the dashboard's figures and sorting,
// and the console's report formats.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { fileLimit, suiteLimit, testLimit } from '../support/limits.js';
import {
  deriveSessionStatus, formatStopsServiced, pathDistanceMeters, plannedCustomerStops, withLiveSessionMetrics,
} from '../../desktop-dist/shared/reporting.js';
import {
  boundsForPoints, chooseMercatorZoom, formatScaleBarLabel, labelRouteStops, mercatorViewport, padBounds,
  pickScaleBarMiles, projectLatLonMercator, tileRangeForViewport, tileDrawRect,
} from '../../desktop-dist/shared/report-map.js';
import { TRUCK_COLORS, colorForTruck, drawablePathSegments, splitPathAtJumps, stopTableColumnStyles, tileUrl } from '../../desktop-dist/shared/report-pdf.js';
import {
  buildDashboardKpis, compareSortValues, countLiveTrucks, countPickupOutcomes, formatKpiNumber, isIsoInWindow,
  nextSortState, sortRows, upcomingRouteDays,
} from '../../desktop-dist/shared/dashboard.js';
import {
  csvCell, csvTextCell, formatDuration, formatExtraCansLabel, formatExtrasCell, formatSpeed, localDayBoundIso, reportFileName,
} from '../../desktop-dist/admin/report-format.js';

fileLimit(import.meta);

const NOW = Date.parse('2026-06-10T12:00:00Z');
const ago = (min) => new Date(NOW - min * 60000).toISOString();
// Points along a meridian: 0.0009 degrees of latitude is about 100 m.
const north = (lat0, n, step = 0.0009) => Array.from({ length: n }, (_, i) => ({ lat: lat0 + i * step, lon: 7.4 }));

describe('run status', suiteLimit, () => {
  test('the first rule that applies wins, ages at the window edge', testLimit, () => {
    const closed = { ended_at: ago(30), end_reason: 'completed', started_at: ago(90) };
    const cases = [
      [null, {}, 'Unknown', 'muted'],
      // A stored end is final, however fresh the run's last fix.
      [closed, { lastFixAt: ago(3) }, 'Completed', 'ok'],
      [closed, { lastFixAt: ago(11) }, 'Completed', 'ok'],
      [{ started_at: ago(60), ended_at: ago(5) }, { lastFixAt: ago(1) }, 'Ended', 'muted'],
      [{ ...closed, end_reason: 'auto_closed' }, { lastFixAt: ago(2) }, 'Ended (idle)', 'muted'],
      // An open row started long ago is running while its fixes are fresh.
      [{ started_at: ago(90) }, { lastFixAt: ago(3) }, 'In progress', 'live'],
      [{ started_at: ago(90) }, { lastFixAt: ago(10) }, 'Abandoned', 'warn'],
      [{ ...closed, end_reason: 'abandoned' }, {}, 'Abandoned', 'warn'],
      [{ ...closed, end_reason: 'auto_closed' }, {}, 'Ended (idle)', 'muted'],
      [{ ...closed, end_reason: 'split' }, {}, 'Recovered', 'ok'],
      [{ ...closed, end_reason: 'backfilled' }, {}, 'Backfilled', 'muted'],
      [{ started_at: ago(5) }, {}, 'In progress', 'live'],
      [{ started_at: ago(10) }, {}, 'Abandoned', 'warn'],
      [{ started_at: null }, {}, 'Abandoned', 'warn'],
      [{ started_at: 'garbage' }, { lastFixAt: 'garbage' }, 'Abandoned', 'warn'],
      [{ started_at: ago(60), ended_at: ago(5) }, {}, 'Ended', 'muted'],
    ];
    for (const [run, opts, label, cls] of cases) {
      assert.deepEqual(deriveSessionStatus(run, { ...opts, now: NOW }), { label, cls }, JSON.stringify([run, opts]));
    }
  });
});

describe('trace figures', suiteLimit, () => {
  test('jumps above the limit are left out of the distance', testLimit, () => {
    const a = north(43, 2); // ~100 m
    const b = north(43.09, 2); // 9 km further, then ~100 m
    const trace = [...a, ...b];
    assert.equal(pathDistanceMeters(trace, 1500), 200);
    assert.ok(pathDistanceMeters(trace, 10000) > 9000);
    const mid = [...north(43, 2), ...north(43.0009 + 0.012, 2)]; // a 1.3 km leg: counted by 8000, not by 1500
    assert.ok(pathDistanceMeters(mid) > 1300);
    assert.equal(pathDistanceMeters(mid, 1500) > 1300, true);
    assert.equal(pathDistanceMeters([]), 0);
    assert.equal(pathDistanceMeters([{ lat: null, lon: 1 }, { lat: 43, lon: 7 }]), 0);
  });

  test('live metrics: open runs take the child rows, a cut trace keeps the stored figures', testLimit, () => {
    const fixes = north(43, 11);
    const pickups = [{ extra_gallons: 10 }, { extra_gallons: null }, {}];
    const open = withLiveSessionMetrics({ started_at: ago(30), distance_meters: 9, gps_fix_count: 2, stops_serviced: 0 }, pickups, fixes);
    assert.deepEqual([open.distance_meters, open.gps_fix_count, open.stops_serviced, open.total_extra_gallons], [1001, 11, 3, 10]);
    const ended = withLiveSessionMetrics({ ended_at: ago(1), stops_serviced: 7, distance_meters: 9 }, pickups, []);
    assert.deepEqual([ended.distance_meters, ended.stops_serviced], [9, 7]);
    const cut = withLiveSessionMetrics({ started_at: ago(30), distance_meters: 250000, gps_fix_count: 20500 }, pickups, fixes, { traceCut: true });
    assert.deepEqual([cut.distance_meters, cut.gps_fix_count, cut.stops_serviced], [250000, 20500, 3]);
  });

  test('planned stops', testLimit, () => {
    const home = { id: 'h', is_home: true };
    const tenAndHome = [home, ...Array.from({ length: 10 }, (_, i) => ({ id: `s${i}` }))];
    const cases = [
      [{ route_number: null, total_stops_planned: 4 }, tenAndHome, 4],
      [{ route_number: 1 }, [], null],
      [{ route_number: 1, total_stops_planned: 6 }, [], 6],
      [{ route_number: 1, total_stops_planned: 3 }, tenAndHome, 10],
      [{ route_number: 1, total_stops_planned: 1 }, [home], 0],
      [{ route_number: 1, total_stops_planned: 5 }, [{ isHome: true }], 5],
    ];
    for (const [run, stops, want] of cases) assert.equal(plannedCustomerStops(run, stops), want, JSON.stringify(run));
    assert.equal(formatStopsServiced(3, 10), '3 / 10');
    assert.equal(formatStopsServiced(null, null), '0');
  });
});

describe('trip map geometry', suiteLimit, () => {
  test('labels skip unusable stops', testLimit, () => {
    const labels = labelRouteStops([
      { id: 'h', is_home: true, lat: 43, lon: 7, label: 'Yard' },
      { id: 'a', lat: 43.1, lon: 7.1, label: ' Acme ' },
      { id: 'b', lat: null, lon: 7.1 },
      { id: 'z', lat: 0, lon: 0 },
      { id: 'c', lat: 43.2, lon: 7.2, label: '', address: '1 Main St' },
    ]);
    assert.deepEqual(labels.map((l) => [l.waypointId, l.label, l.name]), [['h', 'H', 'Yard'], ['a', '1', 'Acme'], ['c', '2', '1 Main St']]);
  });

  test('scale bar picks and labels', testLimit, () => {
    const mppFor = (miles) => (miles * 1609.344) / 100;
    assert.equal(pickScaleBarMiles(mppFor(0.3)), 0.2);
    assert.equal(pickScaleBarMiles(mppFor(0.45)), 0.5);
    assert.equal(pickScaleBarMiles(mppFor(0.01)), 0.05);
    assert.equal(pickScaleBarMiles(mppFor(10000)), 500);
    assert.deepEqual([0.5, 1, 2, 1.5, 0.05].map(formatScaleBarLabel), ['2640 ft', '1 mi', '2 mi', '1.5 mi', '264 ft']);
  });

  test('zoom and viewport fit the padded image', testLimit, () => {
    const box = padBounds(boundsForPoints([{ lat: 43.72, lon: 7.40 }, { lat: 43.75, lon: 7.44 }]));
    const vp = mercatorViewport(box, 1200, 420);
    assert.equal(vp.zoom, chooseMercatorZoom(box, 1200, 420));
    const corners = [projectLatLonMercator(vp, box.maxLat, box.minLon), projectLatLonMercator(vp, box.minLat, box.maxLon)];
    for (const p of corners) {
      assert.ok(p.x >= 16 - 1e-6 && p.x <= 1184 + 1e-6 && p.y >= 16 - 1e-6 && p.y <= 404 + 1e-6, JSON.stringify(p));
    }
    // One side touches the padding: the fit is as tight as the aspect allows.
    assert.ok(Math.abs(corners[0].y - 16) < 1e-6 || Math.abs(corners[0].x - 16) < 1e-6);
    assert.ok(vp.scale >= 1 && vp.scale < 2);
    const range = tileRangeForViewport(vp);
    const first = tileDrawRect(vp, range.minX, range.minY);
    const last = tileDrawRect(vp, range.maxX, range.maxY);
    // The tiles cover the whole image, margins included.
    assert.ok(first.x <= 0 && first.y <= 0, JSON.stringify(first));
    assert.ok(last.x + last.size >= 1200 && last.y + last.size >= 420, JSON.stringify(last));
    assert.equal(chooseMercatorZoom(boundsForPoints([{ lat: -60, lon: -170 }, { lat: 70, lon: 170 }]), 1200, 420), 5);
  });

  test('tile template with the host letter anywhere', testLimit, () => {
    assert.equal(tileUrl('http://127.0.0.1:9/t/{s}/{z}/{x}/{y}.png', 3, 4, 5, 1), 'http://127.0.0.1:9/t/b/3/4/5.png');
    assert.equal(tileUrl('https://{s}.tile.test/{z}/{x}/{y}.png', 1, 0, 0, 5), 'https://c.tile.test/1/0/0.png');
  });
});

describe('drawing rules', suiteLimit, () => {
  test('truck colours are stable and spread over the eight', testLimit, () => {
    const seen = new Set();
    for (let i = 0; i < 200; i += 1) {
      const id = `truck-${i}`;
      assert.equal(colorForTruck(id), colorForTruck(id));
      seen.add(colorForTruck(id));
    }
    assert.equal(seen.size, 8);
    assert.equal(colorForTruck('a'), TRUCK_COLORS[97 % 8]);
    assert.equal(colorForTruck(null), '#64748b');
  });

  test('splitting at jumps', testLimit, () => {
    const a = north(43, 3);
    const b = north(43.1, 3);
    assert.deepEqual(splitPathAtJumps([...a, ...b], 1500).map((s) => s.length), [3, 3]);
    assert.deepEqual(splitPathAtJumps([a[0], ...b], 1500).map((s) => s.length), [3]);
    assert.deepEqual(splitPathAtJumps([a[0]], 1500).map((s) => s.length), [1]);
    assert.deepEqual(drawablePathSegments([a[0]]), []);
    assert.deepEqual(splitPathAtJumps([...a, b[0]], 1500).map((s) => s.length), [3]);
    // A 5 km simulator jump hides for a simulation only.
    const jump = [...north(43, 3), ...north(43.045, 3)];
    assert.equal(drawablePathSegments(jump, true).length, 2);
    assert.equal(drawablePathSegments(jump, false).length, 1);
  });

  test('the stop table fills the content width', testLimit, () => {
    const styles = stopTableColumnStyles(720);
    assert.equal(Object.values(styles).reduce((w, c) => w + c.cellWidth, 0), 720);
    assert.equal(stopTableColumnStyles(300)[3].cellWidth, 100);
  });
});

describe('dashboard', suiteLimit, () => {
  const runs = [
    { id: 'r1', truck_id: 't1', started_at: ago(60 * 24 * 2), ended_at: ago(60 * 24 * 2 - 60), stops_serviced: 5 },
    { id: 'r2', truck_id: 't1', started_at: ago(30), ended_at: null, stops_serviced: 2 },
    { id: 'r3', truck_id: 't2', started_at: ago(60), ended_at: ago(2), stops_serviced: 4 },
    { id: 'r4', truck_id: 't3', started_at: ago(60 * 24 * 20), ended_at: ago(60 * 24 * 20 - 30), stops_serviced: 9 },
    { id: 'r5', truck_id: 't4', started_at: ago(60), ended_at: ago(1), is_simulation: true },
    { id: 'r6', started_at: ago(60 * 24 * 8), ended_at: ago(60 * 24 * 8 - 5), session_type: 'order_capture' },
  ];
  const live = [
    { truck_id: 't1', recorded_at: ago(9) },
    { truck_id: 't2', recorded_at: ago(1) },
    { truck_id: 't9', recorded_at: ago(2) },
    { truck_id: 't8', recorded_at: ago(11) },
    { truck_id: null, recorded_at: ago(1) },
  ];

  test('windows, figures and their sources', testLimit, () => {
    assert.equal(isIsoInWindow(ago(5), ago(10), ago(0)), true);
    assert.equal(isIsoInWindow(ago(10), ago(10)), true);
    assert.equal(isIsoInWindow(ago(11), ago(10)), false);
    assert.equal(isIsoInWindow(null), false);
    assert.equal(isIsoInWindow('nope'), false);
    const pickups = [{ pickup_outcome: 'nothing_out' }, { pickup_outcome: null }, { pickup_outcome: '' }, { pickup_outcome: 'collected' }, { pickup_outcome: 'odd' }];
    const upcoming = [{ isToday: true }, { isToday: true }, { isToday: false }];
    const k = buildDashboardKpis({ sessions: runs, pickups, liveRows: live, upcoming, now: NOW });
    assert.deepEqual([k.runs7d, k.runs30d, k.stops7d, k.stops7dSource, k.liveTrucks, k.routesDueToday], [2, 3, 5, 'pickups', 2, 2]);
    assert.deepEqual(k.pickupOutcomes, { collected: 3, nothingOut: 1, other: 1, total: 5 });
    const fallback = buildDashboardKpis({ sessions: runs, pickupsAvailable: false, now: NOW });
    assert.deepEqual([fallback.stops7d, fallback.stops7dSource, fallback.stops30dFromSessions], [11, 'sessions', 20]);
    const none = buildDashboardKpis({ sessions: [], pickupsAvailable: false, now: NOW });
    assert.deepEqual([none.stops7d, none.stops7dSource, formatKpiNumber(none.stops7d), formatKpiNumber(0)], [null, 'unavailable', '—', '0']);
    assert.deepEqual(countPickupOutcomes([]), { collected: 0, nothingOut: 0, other: 0, total: 0 });
  });

  test('a truck whose latest run ended is not live', testLimit, () => {
    // t1: latest run r2 open; t2: latest r3 ended; t9 without a run; t8 stale.
    assert.equal(countLiveTrucks(live, runs, NOW), 2);
    assert.equal(countLiveTrucks(live, [...runs, { id: 'r7', truck_id: 't1', started_at: ago(5), ended_at: ago(1) }], NOW), 1);
  });

  test('upcoming days by weekday, inactive and unscheduled routes left out', testLimit, () => {
    const routes = [
      { route_number: 1, name: 'North', weekdays: ['Mon', 'Wed'] },
      { route_number: 2, name: ' ', weekdays: ['Wed'] },
      { route_number: 3, name: 'Off', weekdays: ['Wed'], is_active: false },
      { route_number: 4, name: 'None', weekdays: [] },
    ];
    // 10 June 2026 is a Wednesday.
    const rows = upcomingRouteDays(routes, '2026-06-10', 7, '2026-06-10');
    assert.deepEqual(rows.map((r) => [r.date, r.weekday, r.route_number, r.name, r.isToday]), [
      ['2026-06-10', 'Wed', 1, 'North', true],
      ['2026-06-10', 'Wed', 2, 'Route 2', true],
      ['2026-06-15', 'Mon', 1, 'North', false],
    ]);
  });

  test('sorting: missing last both ways, numbers inside text, direction of a new column', testLimit, () => {
    const rows = [{ r: 3 }, { r: null }, { r: 10 }, { r: '' }, { r: 'x' }, { r: 1 }];
    const by = (dir) => sortRows(rows, { key: 'r', type: 'number', dir }).map((x) => x.r);
    assert.deepEqual(by('asc'), [1, 3, 10, 'x', null, '']);
    assert.deepEqual(by('desc'), [10, 3, 1, 'x', null, '']);
    const names = ['Truck 10', 'truck 2', 'Élan', 'alpha', null];
    const sorted = sortRows(names.map((n) => ({ n })), { key: 'n', type: 'text', dir: 'asc' }).map((x) => x.n);
    assert.deepEqual(sorted, ['alpha', 'Élan', 'truck 2', 'Truck 10', null]);
    assert.ok(compareSortValues('2026-01-02', 'nope', 'date', 'desc') < 0);
    assert.deepEqual(nextSortState({ key: 'a', dir: 'asc' }, 'b', 'number'), { key: 'b', type: 'number', dir: 'desc' });
    assert.deepEqual(nextSortState({ key: 'a', dir: 'asc' }, 'b', 'text'), { key: 'b', type: 'text', dir: 'asc' });
    assert.deepEqual(nextSortState({ key: 'b', dir: 'desc' }, 'b', 'date'), { key: 'b', type: 'date', dir: 'asc' });
  });
});

describe('report formats', suiteLimit, () => {
  test('durations, speeds, extras', testLimit, () => {
    assert.equal(formatDuration(ago(65), ago(0)), '1h 5m');
    assert.equal(formatDuration(ago(59), ago(0)), '59m');
    assert.equal(formatDuration(ago(0), ago(0)), '—');
    assert.equal(formatDuration(ago(5), null), '—');
    assert.deepEqual([10, 0, -1, null, 'x'].map(formatSpeed), ['22 mph', '0 mph', '— mph', '— mph', '— mph']);
    assert.deepEqual([0.25, 1.5, 3, 0, 0.1, -2].map(formatExtraCansLabel), ['¼', '1½', '3', '0', '0', '0']);
    assert.equal(formatExtrasCell({ outcome: 'collected', extraCans: 0.5, extraGallons: 15 }), '½ can (15 gal)');
    assert.equal(formatExtrasCell({ outcome: 'collected', extraCans: 2, extraGallons: 60 }), '2 cans (60 gal)');
    assert.equal(formatExtrasCell({ outcome: 'collected', extraCans: 0, extraGallons: 0 }), '0');
    assert.equal(formatExtrasCell({ outcome: 'nothing_out', extraCans: 1, extraGallons: 30 }), '—');
  });

  test('CSV cells: quoting and the formula rule', testLimit, () => {
    const cases = [
      [null, ''], [0, '0'], ['plain', 'plain'], ['a,b', '"a,b"'], ['say "hi"', '"say ""hi"""'], ['two\nlines', '"two\nlines"'], ['cr\rx', '"cr\rx"'],
    ];
    for (const [value, want] of cases) assert.equal(csvCell(value), want);
    const text = [
      ['=SUM(A1)', "'=SUM(A1)"], ['+1', "'+1"], ['-x', "'-x"], ['@me', "'@me"], ['\tx', "'\tx"], ['=a,b', `"'=a,b"`], ['a=b', 'a=b'], [null, ''],
    ];
    for (const [value, want] of text) assert.equal(csvTextCell(value), want, JSON.stringify(value));
  });

  test('file names', testLimit, () => {
    assert.equal(reportFileName({ started_at: '2026-06-10T08:00:00Z', route_number: 4 }, 'Big Blue #2 (Old)', 'csv'), 'trip-2026-06-10-big-blue-2-old--rt4.csv');
    assert.equal(reportFileName({}, '', 'pdf'), 'trip-run-truck-rtx.pdf');
  });

  test('local day bounds as instants', testLimit, () => {
    const start = new Date(localDayBoundIso('2026-03-08'));
    const end = new Date(localDayBoundIso('2026-03-08', true));
    assert.deepEqual([start.getDate(), start.getHours(), start.getMinutes()], [8, 0, 0]);
    assert.deepEqual([end.getDate(), end.getHours(), end.getMinutes(), end.getMilliseconds()], [8, 23, 59, 999]);
    assert.equal(localDayBoundIso(''), null);
  });
});
