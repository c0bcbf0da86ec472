// The route editor's pure rules: reordering and moving by number, the search for stops
// to add, the published snapshot, the address search and geocoding rules, the service
// labels and the ordering of route saves and publishes.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { fileLimit, suiteLimit, testLimit } from '../support/limits.js';
import {
  autoScrollStep,
  moveTransforms,
  parseMoveAnswer,
  reorderDraft,
  searchWaypointsToAdd,
  waypointIdAtActiveStop,
} from '../../desktop-dist/admin/reorder-rules.js';
import { buildPublishedRows, computeActiveStopNumbers } from '../../desktop-dist/admin/publish-rules.js';
import {
  NOMINATIM_USER_AGENT,
  formatPhotonResult,
  geocodeAddress,
  getHomeViewbox,
  haversineDistance,
  nextHighlight,
  photonDropdownLines,
  photonRequestUrl,
  resolveAddressInput,
  reverseGeocode,
} from '../../desktop-dist/admin/geocoding.js';
import { buildPublishedServiceLabels, parseServiceDescriptor } from '../../desktop-dist/shared/service-attrs.js';
import { createRouteSaveQueue, createSerialQueue } from '../../desktop-dist/admin/save-queue.js';

fileLimit(import.meta);

const wps = (spec) => spec.map(([id, extra = {}]) => ({ id, lat: 40, lon: -75, address: `${id} St`, ...extra }));
const byId = (list) => new Map(list.map((wp) => [wp.id, wp]));

describe('reordering', suiteLimit, () => {
  test('a drop takes the dragged stop out and puts it at the drop row index', testLimit, () => {
    const cases = [
      ['A', 'C', ['B', 'C', 'A', 'D']],
      ['D', 'B', ['A', 'D', 'B', 'C']],
      ['A', 'A', null],
      ['A', 'X', null],
    ];
    for (const [from, to, want] of cases) assert.deepEqual(reorderDraft(['A', 'B', 'C', 'D'], from, to), want, `${from}→${to}`);
  });

  test('moving by number skips an inactive stop and labels every changed number', testLimit, () => {
    const list = wps([['A'], ['X', { is_inactive: true }], ['B'], ['C']]);
    const ids = list.map((w) => w.id);
    const before = computeActiveStopNumbers(ids, byId(list));
    assert.deepEqual([...before], [['A', 1], ['B', 2], ['C', 3]]);
    const next = reorderDraft(ids, 'C', waypointIdAtActiveStop(before, 2));
    assert.deepEqual(next, ['A', 'X', 'C', 'B']);
    const moves = moveTransforms(before, computeActiveStopNumbers(next, byId(list)));
    assert.deepEqual([...moves], [['C', { from: 3, to: 2 }], ['B', { from: 2, to: 3 }]]);
  });

  test('the "#" answer: own number, none, 0, 2.5, text and a range edge', testLimit, () => {
    const message = { error: 'Enter a whole number between 1 and 4.' };
    const cases = [['2', { cancel: true }], [null, { cancel: true }], ['0', message], ['2.5', message], ['x', message], ['5', message], [' 4 ', { target: 4 }], ['1', { target: 1 }]];
    for (const [answer, want] of cases) assert.deepEqual(parseMoveAnswer(answer, 2, 4), want, String(answer));
  });

  test('edge auto-scroll: a fifth of the depth into the band, rounded up, at most 20', testLimit, () => {
    const cases = [[0, -15], [71, -1], [72, 0], [400, 0], [729, 1], [800, 15], [-50, -15], [2000, 20]];
    for (const [y, want] of cases) assert.equal(autoScrollStep(y, 800), want, `y=${y}`);
  });

  test('the search matches label, address, notes, customer and service, never a draft stop', testLimit, () => {
    const waypoints = [
      { id: 'w1', label: 'Bakery', address: '1 Elm' },
      { id: 'w2', label: '', address: '2 Oak', notes: 'gate code' },
      { id: 'w3', label: 'Mill', address: '3 Ash', customer_id: 'c1' },
      { id: 'w4', label: 'Depot', address: '4 Fir' },
      { id: 'w5', label: 'Shop', address: '5 Elm' },
    ];
    const ctx = (draftIds) => ({
      waypoints,
      draftIds,
      clientsById: new Map([['c1', { id: 'c1', name: 'Acme Foods' }]]),
      serviceNamesOf: (id) => (id === 'w4' ? ['Recycling'] : []),
    });
    const ids = (q, draft = []) => searchWaypointsToAdd(q, ctx(draft)).map((w) => w.id);
    assert.deepEqual(ids('BAKERY'), ['w1']);
    assert.deepEqual(ids('gate'), ['w2']);
    assert.deepEqual(ids('acme'), ['w3']);
    assert.deepEqual(ids('recyc'), ['w4']);
    assert.deepEqual(ids('elm'), ['w1', 'w5']);
    assert.deepEqual(ids('elm', ['w1']), ['w5']);
    assert.deepEqual(ids('  '), []);
  });
});

describe('the published snapshot', suiteLimit, () => {
  const services = [
    { id: 'g', name: 'Garbage', color: '#3b82f6' },
    { id: 'r', name: 'Recycling', color: '#22c55e' },
  ];
  const tables = (waypoints, extra = {}) => ({
    routes: [{ route_number: 3, is_active: true }],
    home: { name: '', address: 'Yard', lat: 40, lon: -75, notes: 'gate' },
    waypoints,
    routeWaypoints: waypoints.map((wp, i) => ({ route_number: 3, waypoint_id: wp.id, sort_order: i })),
    clients: [{ id: 'c1', name: 'Acme' }],
    services,
    waypointServices: [
      { waypoint_id: 'A', service_id: 'r', cart_count: 1, gallons_per_cart: 60, frequency: 'weekly' },
      { waypoint_id: 'A', service_id: 'g', cart_count: 2, gallons_per_cart: 95, frequency: 'biweekly', cadence_anchor_date: '2026-01-05' },
      { waypoint_id: 'C', service_id: 'g', cart_count: 0, gallons_per_cart: null, frequency: '' },
    ],
    ...extra,
  });

  test('home 0, A 1, C 2 around an inactive B, with labels, Garbage columns and alerts', testLimit, () => {
    const list = wps([['A', { label: 'Front', customer_id: 'c1', alert: '  big\n\tdog  ' }], ['B', { is_inactive: true }], ['C']]);
    const rows = buildPublishedRows(tables(list), 3, new Date(2026, 5, 1));
    assert.deepEqual(rows.map((r) => [r.waypoint_id, r.sort_order, r.is_home]), [[null, 0, true], ['A', 1, false], ['C', 2, false]]);
    const [home, a, c] = rows;
    assert.equal(home.nickname, 'Home');
    assert.equal(home.notes, 'gate');
    assert.deepEqual(home.service_names, []);
    assert.equal(a.nickname, 'Front');
    assert.equal(a.customer_name, 'Acme');
    assert.deepEqual(a.service_names, ['Garbage 2x95gal biweekly', 'Recycling 1x60gal weekly']);
    assert.deepEqual(a.service_colors, ['#3b82f6', '#22c55e']);
    assert.deepEqual([a.frequency, a.cart_count, a.gallons_per_cart, a.cadence_anchor_date], ['biweekly', 2, 95, '2026-01-05']);
    assert.equal(a.alert, 'big dog');
    assert.deepEqual([c.frequency, c.cart_count, c.gallons_per_cart], [null, null, null]);
    assert.deepEqual([c.photo_status, c.street_view_status, c.customer_name], ['pending', 'unknown', '']);
  });

  test('a season across the new year publishes in January, not in June', testLimit, () => {
    const list = wps([['A', { seasonal_start_month: 11, seasonal_end_month: 2 }], ['C']]);
    const ids = (date) => buildPublishedRows(tables(list), 3, date).map((r) => r.waypoint_id);
    assert.deepEqual(ids(new Date(2027, 0, 15)), [null, 'A', 'C']);
    assert.deepEqual(ids(new Date(2026, 5, 15)), [null, 'C']);
  });

  test('no rows without a usable home, with the route not live or with no active stop', testLimit, () => {
    const list = wps([['A'], ['C']]);
    assert.deepEqual(buildPublishedRows(tables(list, { home: { address: '', lat: 40, lon: -75 } }), 3), []);
    assert.deepEqual(buildPublishedRows(tables(list, { routes: [{ route_number: 3, is_active: false }] }), 3), []);
    assert.deepEqual(buildPublishedRows(tables(wps([['A', { needs_geocode: true }]])), 3), []);
  });
});

describe('address search and geocoding', suiteLimit, () => {
  test('suggestion texts and dropdown lines', testLimit, () => {
    const p = { housenumber: '12', street: 'Main St', city: 'Springfield', state: 'Ohio', postcode: '45501' };
    assert.equal(formatPhotonResult(p), '12 Main St, Springfield, Ohio, 45501');
    assert.equal(formatPhotonResult({ ...p, country: 'USA' }), '12 Main St, Springfield, Ohio, 45501, USA');
    assert.equal(formatPhotonResult({ name: 'City Hall' }), 'City Hall');
    assert.equal(formatPhotonResult({ name: 'Depot', street: 'Mill Rd' }), 'Mill Rd');
    assert.deepEqual(photonDropdownLines({ name: 'Depot', street: 'Mill Rd', country: 'US' }), { first: 'Depot', second: 'US' });
    assert.deepEqual(photonDropdownLines({}), { first: '', second: null });
    const url = new URL(photonRequestUrl('http://127.0.0.1:9/photon/api/', ' 12 M '));
    assert.deepEqual([url.pathname, url.searchParams.get('q'), url.searchParams.get('limit')], ['/photon/api/', '12 M', '5']);
  });

  test('the list keys stay inside the list', testLimit, () => {
    const cases = [['ArrowDown', -1, 0], ['ArrowDown', 2, 2], ['ArrowUp', -1, 0], ['ArrowUp', 0, 0], ['ArrowUp', 2, 1], ['Enter', 1, undefined]];
    for (const [key, current, want] of cases) assert.equal(nextHighlight(key, current, 3), want, `${key} from ${current}`);
  });

  test('home box, distance and a picked point', testLimit, async () => {
    assert.equal(getHomeViewbox({ lat: 40, lon: -75 }), '-75.5,40.5,-74.5,39.5');
    assert.equal(getHomeViewbox({ lat: null, lon: -75 }), undefined);
    assert.ok(Math.abs(haversineDistance(40, -75, 41, -75) - 69.09) < 0.01);
    const never = () => assert.fail('no request with a point');
    assert.deepEqual(await resolveAddressInput('', { lat: 43.123456, lon: -75.5 }, never), { address: '43.12346, -75.50000', lat: 43.123456, lon: -75.5 });
    assert.deepEqual(await resolveAddressInput(' 9 Elm ', { lat: 1, lon: 2 }, never), { address: '9 Elm', lat: 1, lon: 2 });
    assert.equal(await resolveAddressInput('  ', null, never), null);
    assert.equal(await resolveAddressInput(' 9 Elm ', null, async (t) => t), '9 Elm');
  });

  test('geocoder answers: a hit, an empty list, an error object, not JSON, a reverse without name', testLimit, async () => {
    const seen = [];
    const answering = (body) => async (url, init) => {
      seen.push({ url: new URL(url), init });
      return { json: async () => (body instanceof Error ? Promise.reject(body) : body) };
    };
    const base = 'http://127.0.0.1:9/nominatim/search';
    const hit = await geocodeAddress(answering([{ display_name: '1 Elm St, Town', lat: '40.5', lon: '-75.25' }]), base, '1 Elm', '-75.5,40.5,-74.5,39.5');
    assert.deepEqual(hit, { address: '1 Elm St, Town', lat: 40.5, lon: -75.25 });
    const q = seen[0].url.searchParams;
    assert.deepEqual([q.get('format'), q.get('q'), q.get('limit'), q.get('viewbox'), q.get('bounded')], ['json', '1 Elm', '1', '-75.5,40.5,-74.5,39.5', '0']);
    assert.equal(seen[0].init.headers['User-Agent'], NOMINATIM_USER_AGENT);
    assert.equal(await geocodeAddress(answering([]), base, 'x'), null);
    assert.equal(await geocodeAddress(answering({ error: 'Unable to geocode' }), base, 'x'), null);
    await assert.rejects(geocodeAddress(answering(new SyntaxError('not JSON')), base, 'x'));
    assert.equal(await reverseGeocode(answering({ display_name: '2 Oak' }), base, 1, 2), '2 Oak');
    assert.equal(await reverseGeocode(answering({}), base, 43.123456, -75.5), '43.12346, -75.50000');
  });
});

describe('service labels and descriptors', suiteLimit, () => {
  test('labels in the order given, skipping services without an entry; map or object', testLimit, () => {
    const services = [{ id: 'g', name: 'Garbage' }, { id: 'x', name: '' }, { id: 'r', name: 'Recycling' }];
    const entries = { x: { cart_count: 2, gallons_per_cart: 95, frequency: 'biweekly' }, g: {} };
    const want = ['Garbage 1x30gal weekly', 'Service 2x95gal biweekly'];
    assert.deepEqual(buildPublishedServiceLabels(services, entries), want);
    assert.deepEqual(buildPublishedServiceLabels(services, new Map(Object.entries(entries))), want);
  });

  test('descriptors', testLimit, () => {
    const cases = [
      ['2-95 GAL bi-weekly', { cart_count: 2, gallons_per_cart: 95, frequency: 'biweekly' }],
      ['3x64', { cart_count: 3, gallons_per_cart: 60, frequency: 'weekly' }],
      ['1 X 45 gallons monthly', { cart_count: 1, gallons_per_cart: 30, frequency: 'monthly' }],
      ['15x95', { cart_count: 12, gallons_per_cart: 95, frequency: 'weekly' }],
      ['0-30 gal', { cart_count: 1, gallons_per_cart: 30, frequency: 'weekly' }],
      ['2-95 GAL bi-wkly', { cart_count: 2, gallons_per_cart: 95, frequency: 'weekly' }],
      ['Bi-Weekly 2-95gal', { cart_count: 2, gallons_per_cart: 95, frequency: 'biweekly' }],
      ['95 gal weekly', null],
      ['', null],
    ];
    for (const [text, want] of cases) assert.deepEqual(parseServiceDescriptor(text), want, text);
  });
});

describe('ordering of saves and publishes', suiteLimit, () => {
  test('requests during a running save collapse per route; another route keeps its own', testLimit, async () => {
    const saved = [];
    let release;
    const held = new Promise((r) => (release = r));
    const queue = createRouteSaveQueue(async (req) => {
      saved.push(`${req.routeNumber}:${req.order.join('')}`);
      if (saved.length === 1) await held;
    });
    const first = queue.request({ routeNumber: 1, order: ['A', 'B'] });
    for (const order of [['B', 'A'], ['A', 'C'], ['C', 'A']]) await queue.request({ routeNumber: 1, order });
    await queue.request({ routeNumber: 2, order: ['X'] });
    release();
    await first;
    assert.deepEqual(saved, ['1:AB', '1:CA', '2:X']);
    assert.equal(queue.running, false);
  });

  test('a failed save still runs the kept request', testLimit, async () => {
    const saved = [];
    let release;
    const held = new Promise((r) => (release = r));
    const queue = createRouteSaveQueue(async (req) => {
      saved.push(req.routeNumber);
      if (saved.length === 1) {
        await held;
        throw new Error('boom');
      }
    });
    const original = console.error;
    console.error = () => {};
    try {
      const first = queue.request({ routeNumber: 1, order: [] });
      await queue.request({ routeNumber: 1, order: ['A'] });
      release();
      await first;
    } finally {
      console.error = original;
    }
    assert.deepEqual(saved, [1, 1]);
  });

  test('serial tasks run one at a time in order, a failure not stopping the next', testLimit, async () => {
    const run = createSerialQueue();
    const log = [];
    let release;
    const held = new Promise((r) => (release = r));
    const a = run(async () => {
      log.push('a-start');
      await held;
      log.push('a-end');
      throw new Error('a');
    });
    const b = run(async () => log.push('b'));
    await Promise.resolve();
    assert.deepEqual(log, ['a-start']);
    release();
    await assert.rejects(a);
    await b;
    assert.deepEqual(log, ['a-start', 'a-end', 'b']);
  });
});
