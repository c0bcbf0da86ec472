import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  stopRecordFromRow,
  stopRecordsFromRows,
  buildDisplayList,
  formatWaypointLabel,
  buildServiceMarkerBackground,
  rowsForRunDate,
} from '../../desktop-dist/apps/quorvanel/webapp/stop-records.js';
import { followPadding, mercatorXY, shortestBearingDelta, smoothedBearing, viewQuadTest } from '../../desktop-dist/apps/quorvanel/webapp/map-rules.js';
import { gpsStatusText, stopHudText, weatherText, weatherRequestUrl } from '../../desktop-dist/apps/quorvanel/webapp/hud-rules.js';
import { escapeHtmlDriver, isCssColor } from '../../desktop-dist/apps/quorvanel/webapp/markup.js';
import { parseRouteNumber, readPageParams } from '../../desktop-dist/apps/quorvanel/webapp/state.js';
import { normalizeAlert, hasAlert } from '../../desktop-dist/shared/waypoint-alerts.js';
import { fileLimit, suiteLimit, testLimit } from '../support/limits.js';

fileLimit(import.meta);

describe('stop records', suiteLimit, () => {
  test('a published row becomes a record', testLimit, () => {
    const record = stopRecordFromRow({
      id: 'p1',
      waypoint_id: 'w1',
      address: '12 Oak St, Springfield',
      lat: 43.7,
      lon: 7.4,
      notes: '  gate code 42  ',
      alert: ' big\n\t dog ',
      service_colors: ['#ff0000'],
      client_name: 'Acme',
      cart_count: '',
      gallons_per_cart: 'x',
      frequency: '  biweekly ',
      photo_status: 'found',
      photo_url: 'https://img/1.jpg',
    });
    assert.deepEqual(
      {
        id: record.id,
        waypointId: record.waypointId,
        customerId: record.customerId,
        name: record.name,
        notes: record.notes,
        alert: record.alert,
        isHome: record.isHome,
        customerName: record.customerName,
        cartCount: record.cartCount,
        gallonsPerCart: record.gallonsPerCart,
        frequency: record.frequency,
        photoUrl: record.photoUrl,
        streetViewStatus: record.streetViewStatus,
        markerBackground: record.markerBackground,
      },
      {
        id: 'p1',
        waypointId: 'w1',
        customerId: null,
        name: '12 Oak St, Springfield',
        notes: 'gate code 42',
        alert: 'big dog',
        isHome: false,
        customerName: 'Acme',
        cartCount: 0,
        gallonsPerCart: null,
        frequency: 'biweekly',
        photoUrl: 'https://img/1.jpg',
        streetViewStatus: 'unknown',
        markerBackground: '#ff0000',
      },
    );
    const bare = stopRecordFromRow({ id: 'p2', photo_status: 'missing', photo_url: 'u', frequency: '  ' });
    assert.deepEqual([bare.cartCount, bare.frequency, bare.photoUrl, bare.serviceColors], [null, null, '', []]);
  });

  test('home: flagged rows, or the first row when none is flagged; the display list', testLimit, () => {
    const rows = [{ id: 'x' }, { id: 'a' }, { id: 'b' }];
    const records = stopRecordsFromRows(rows);
    assert.deepEqual(records.map((r) => r.isHome), [true, false, false]);
    assert.equal(records[0].markerBackground, '#1d4ed8');
    const list = buildDisplayList(records);
    assert.deepEqual(list.map((e) => [e.id, Boolean(e.isReturnHome), Boolean(e.isHome)]), [
      ['a', false, false],
      ['b', false, false],
      ['x', true, true],
    ]);
    assert.deepEqual(buildDisplayList(stopRecordsFromRows([{ id: 'h', is_home: true }])), []);
    assert.deepEqual(buildDisplayList(undefined), []);
  });

  test('labels', testLimit, () => {
    for (const [record, label] of [
      [null, ''],
      [{ isHome: true, nickname: 'Depot' }, 'Home'],
      [{ isReturnHome: true }, 'Home'],
      [{ nickname: ' Blue House ', address: '1 Main St' }, 'Blue House'],
      [{ nickname: '1412', address: '1412, Elm Road, Town' }, '1412 Elm Road'],
      [{ nickname: '', address: ' 9 Pine Ave , Town' }, '9 Pine Ave'],
      [{ nickname: '77', address: ' , , ' }, '77'],
      [{ address: '221' }, '221'],
    ]) {
      assert.equal(formatWaypointLabel(record), label, JSON.stringify(record));
    }
  });

  test('marker background bands, and colours that are not colours', testLimit, () => {
    for (const [colors, expected] of [
      [[], '#8f8b83'],
      [null, '#8f8b83'],
      [['red'], 'red'],
      [['red', 'blue'], 'linear-gradient(135deg, red 0% 50%, blue 50% 100%)'],
      [['#111', '#222', '#333'], 'linear-gradient(135deg, #111 0% 33%, #222 33% 67%, #333 67% 100%)'],
      [['red;background:url(x)', 'rgb(1, 2, 3)'], 'linear-gradient(135deg, #8f8b83 0% 50%, rgb(1, 2, 3) 50% 100%)'],
      [['"><script>'], '#8f8b83'],
    ]) {
      assert.equal(buildServiceMarkerBackground(colors), expected, JSON.stringify(colors));
    }
    assert.equal(isCssColor('url(x)'), false);
  });
});

describe('stops for the day', suiteLimit, () => {
  // Wednesday 2026-03-04. Anchors: a biweekly stop off this week, a monthly one on (first
  // Wednesday), and one not due.
  const rows = [
    { id: 'h', is_home: true },
    { id: 'w', frequency: 'weekly' },
    { id: 'b-off', frequency: 'biweekly', cadence_anchor_date: '2026-02-25' },
    { id: 'm-on', frequency: 'monthly', cadence_anchor_date: '2026-02-04' },
    { id: 'b-on', frequency: 'biweekly', cadence_anchor_date: '2026-02-18' },
  ];
  test('due stops are kept, home always, with the note', testLimit, () => {
    const today = rowsForRunDate(rows, ['Mon', 'Wed'], '2026-03-04');
    assert.deepEqual(today.rows.map((r) => r.id), ['h', 'w', 'm-on', 'b-on']);
    assert.deepEqual([today.dueCount, today.publishedCount, today.dropped], [3, 4, true]);
    assert.equal(today.note, '3/4 stops today (Wed)');
  });
  test('no weekdays keep every row; all due gives no note', testLimit, () => {
    for (const weekdays of [[], null, ['mon'], 'Wed']) {
      const today = rowsForRunDate(rows, weekdays, '2026-03-04');
      assert.equal(today.rows.length, 5);
      assert.equal(today.note, '');
    }
    const all = rowsForRunDate(rows.slice(0, 2), ['Wed'], '2026-03-04');
    assert.deepEqual([all.dropped, all.note], [false, '']);
  });
});

describe('camera, directions bar and markup texts', suiteLimit, () => {
  test('follow padding', testLimit, () => {
    for (const [height, padding] of [
      [1000, { top: 576, bottom: 96, left: 0, right: 0 }],
      [400, { top: 176, bottom: 64, left: 0, right: 0 }],
      [700, { top: 420, bottom: 84, left: 0, right: 0 }],
      [100, { top: 0, bottom: 64, left: 0, right: 0 }],
    ]) {
      assert.deepEqual(followPadding(height), padding, `height ${height}`);
    }
  });

  test('bearing smoothing turns the short way', testLimit, () => {
    assert.equal(shortestBearingDelta(350, 10), 20);
    assert.equal(shortestBearingDelta(10, 350), -20);
    assert.equal(shortestBearingDelta(0, 180), 180);
    assert.equal(shortestBearingDelta(0, 540 + 90), -90);
    assert.ok(Math.abs(smoothedBearing(350, 10) - 353) < 1e-9);
  });

  test('the ground under a tilted, turned view holds exactly the points the camera puts on the canvas or its margin', testLimit, () => {
    // A perspective camera: the flat world to the screen by a homography, as a tilted map
    // projects it (here about zoom 17, tilted and turned).
    const scale = 2 ** 17 * 512;
    const [cx, cy] = mercatorXY(7.42, 43.73);
    const turn = (30 * Math.PI) / 180;
    const H = [
      [scale * Math.cos(turn), -scale * Math.sin(turn), 0],
      [scale * Math.sin(turn) * 0.7, scale * Math.cos(turn) * 0.7, 0],
      [0, 0.0009 * scale, 1],
    ];
    const toScreen = (x, y) => {
      const [dx, dy] = [x - cx, y - cy];
      const w = H[2][0] * dx + H[2][1] * dy + H[2][2];
      return [(H[0][0] * dx + H[0][1] * dy) / w + 640, (H[1][0] * dx + H[1][1] * dy) / w + 400];
    };
    // The inverse for the corners: solve the 2 x 2 system of a screen point.
    const toWorld = (sx, sy) => {
      const [u, v] = [sx - 640, sy - 400];
      const a = [[H[0][0] - u * H[2][0], H[0][1] - u * H[2][1]], [H[1][0] - v * H[2][0], H[1][1] - v * H[2][1]]];
      const det = a[0][0] * a[1][1] - a[0][1] * a[1][0];
      return [cx + (u * a[1][1] - v * a[0][1]) / det, cy + (v * a[0][0] - u * a[1][0]) / det];
    };
    const margin = 80;
    const [width, height] = [1280, 800];
    const inside = viewQuadTest([[-margin, -margin], [width + margin, -margin], [width + margin, height + margin], [-margin, height + margin]].map(([x, y]) => toWorld(x, y)));
    let shown = 0;
    let checked = 0;
    for (let i = -60; i <= 60; i++) {
      for (let j = -60; j <= 60; j++) {
        const [x, y] = [cx + i * 2e-7, cy + j * 2e-7];
        const [sx, sy] = toScreen(x, y);
        const gap = Math.min(Math.abs(sx + margin), Math.abs(sx - width - margin), Math.abs(sy + margin), Math.abs(sy - height - margin));
        if (gap < 1e-6) continue;
        const expected = sx >= -margin && sx <= width + margin && sy >= -margin && sy <= height + margin;
        assert.equal(inside(x, y), expected, `point ${i}, ${j} at ${sx.toFixed(1)}, ${sy.toFixed(1)}`);
        if (expected) shown++;
        checked++;
      }
    }
    assert.ok(shown > 100 && shown < checked - 100, `${shown} of ${checked} shown`);
    // A point one world east or west is the copy the map draws near the view.
    assert.equal(inside(cx + 1, cy), true);
    assert.equal(inside(cx - 1, cy), true);
    assert.deepEqual(mercatorXY(0, 0), [0.5, 0.5]);
    assert.ok(Math.abs(mercatorXY(180, 85.0511287798)[1]) < 1e-9 && mercatorXY(180, 0)[0] === 1);
  });

  test('GPS status', testLimit, () => {
    const now = 100000;
    for (const [lastFixMs, accuracyM, text] of [
      [now - 1000, 25, 'GPS OK'],
      [now - 1000, 26, 'GPS Weak'],
      [now - 1000, null, 'GPS Weak'],
      [now - 4000, 5, 'GPS Weak'],
      [0, 5, 'GPS Weak'],
    ]) {
      assert.equal(gpsStatusText({ nowMs: now, lastFixMs, accuracyM }), text, `${lastFixMs} ${accuracyM}`);
    }
  });

  test('stop text', testLimit, () => {
    const waypoints = stopRecordsFromRows([
      { id: 'h', is_home: true },
      ...['1 A St', '2 B St', '3 C St', '4 D St', '5 E St'].map((address, i) => ({ id: `s${i}`, address })),
    ]);
    for (const [state, text] of [
      [{ waypoints, currentStopIndex: 0, routeStarted: false }, 'Stop -- of --'],
      [{ waypoints: [], currentStopIndex: 0, routeStarted: true }, 'Stop -- of --'],
      [{ waypoints, currentStopIndex: 1, routeStarted: true }, 'Stop 2 of 6 • 2 B St'],
      [{ waypoints, currentStopIndex: 5, routeStarted: true }, 'Stop 6 of 6 • Home'],
      [{ waypoints: [waypoints[0], { id: 'x', address: '' }], currentStopIndex: 0, routeStarted: true }, 'Stop 1 of 2 • Stop'],
    ]) {
      assert.equal(stopHudText(state), text);
    }
  });

  test('weather texts and request', testLimit, () => {
    for (const [reply, text] of [
      [{ current: { temperature_2m: 72.6, weathercode: 0 } }, '73°F Clear'],
      [{ current: { temperature_2m: 50, weathercode: 2 } }, '50°F Partly cloudy'],
      [{ current: { temperature_2m: -3.5, weathercode: 77 } }, '-3°F Weather'],
      [{ current: { temperature_2m: 40, weathercode: 99 } }, '40°F Storm'],
      [{}, null],
      [null, null],
    ]) {
      assert.equal(weatherText(reply), text);
    }
    const url = new URL(weatherRequestUrl('http://w.test/base/', 43.7, 7.4));
    assert.equal(url.pathname, '/base/v1/forecast');
    assert.deepEqual(Object.fromEntries(url.searchParams), {
      latitude: '43.7',
      longitude: '7.4',
      current: 'temperature_2m,weathercode',
      temperature_unit: 'fahrenheit',
    });
  });

  test('escaping, alerts and the route number', testLimit, () => {
    assert.equal(escapeHtmlDriver(`<a href="x">&'</a>`), '&lt;a href=&quot;x&quot;&gt;&amp;&#39;&lt;/a&gt;');
    assert.equal(escapeHtmlDriver(null), '');
    assert.equal(normalizeAlert(`  a \n\n b  ${'x'.repeat(300)}`).length, 240);
    assert.equal(normalizeAlert(undefined), '');
    assert.equal(hasAlert({ alert: ' \t ' }), false);
    for (const [value, route] of [
      [null, 1],
      ['', 1],
      ['abc', 1],
      ['0', 1],
      ['7', 7],
      [' 12 ', 12],
      ['-3', -3],
      ['2147483647', 2147483647],
      ['2147483648', 1],
      ['-2147483649', 1],
      ['99999999999999999999', 1],
    ]) {
      assert.equal(parseRouteNumber(value), route, String(value));
    }
    assert.deepEqual(readPageParams('?route=4&driver=d1&truck=&sim=1&capture=0&capsrc=driver'), {
      routeNumber: 4,
      driverId: 'd1',
      truckId: null,
      sim: true,
      capture: false,
      captureSource: 'driver',
    });
  });
});
