// Import address resolution over an area table of our own: normalising the sheets'
// shorthand, spelling variants and queries, pasted coordinates, and the geocoder chain
// with a fake fetch and clock.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { fileLimit, suiteLimit, testLimit } from '../support/limits.js';
import {
  IMPORT_MAX_QUERIES,
  buildImportAddressQueries,
  createImportResolver,
  normalizeImportAddress,
  parseImportLatLon,
  withImportStreetVariants,
} from '../../desktop-dist/admin/import-resolve.js';
import { haversineDistance } from '../../desktop-dist/admin/geocoding.js';
import { googleAnswer } from '../../tools/outside-services/google-geocode.js';

fileLimit(import.meta);

const AREA = {
  townMap: { MB: 'Millbrook', 'N-B': 'North Bend', SV: 'Springvale' },
  knownTowns: new Set(['millbrook', 'north bend', 'springvale', 'springfield']),
  placeHints: { 'lakeside park': 'Millbrook' },
  roadVariants: [
    ['Mill Brook Rd', 'Millbrook Rd'],
    ['Millbrook Rd', 'Mill Brook Rd'],
  ],
};
const OPTS = { area: AREA, stateCode: 'ZZ' };
const HOME = { lat: 40, lon: -75 };
const WINDOW = { lat: [39, 41], lon: [-76, -74] };

describe('normalising an address', suiteLimit, () => {
  const cases = [
    ['12  Elm   St 555-1234', '12 Elm St, ZZ'],
    ['12 Elm St Millbrook #4 555-1234', '12 Elm St, Millbrook, ZZ'],
    ['40 Main St.MB', '40 Main St, Millbrook, ZZ'],
    ['40 Main St. sv', '40 Main St, Springvale, ZZ'],
    ['5 Rt 9 MB', '5 Route 9, Millbrook, ZZ'],
    ['5 Rt.9, Springvale', '5 Route 9, Springvale, ZZ'],
    ['7 St Rt 20, Springvale', '7 State Route 20, Springvale, ZZ'],
    ['7 State Rt. 20', '7 State Route 20, ZZ'],
    ['8 Co Rt 5', '8 County Route 5, ZZ'],
    ['3 Elm St North Bend', '3 Elm St, North Bend, ZZ'],
    ['3 Elm St N-B', '3 Elm St, North Bend, ZZ'],
    ['9 Oak Lane Nowhere', '9 Oak Lane Nowhere, ZZ'],
    ['9 Oak Lane, Elsewhere', '9 Oak Lane, Elsewhere, ZZ'],
  ];
  for (const [raw, expected] of cases) {
    test(JSON.stringify(raw), testLimit, () => assert.equal(normalizeImportAddress(raw, OPTS), expected));
  }
  test('without a state code nothing is appended', testLimit, () => {
    assert.equal(normalizeImportAddress('40 Main St.MB', { area: AREA }), '40 Main St, Millbrook');
  });
});

describe('spelling variants', suiteLimit, () => {
  const cases = [
    ['12 North Main St', ['12 North Main St', '12 N Main St']],
    ['12 N. Main St', ['12 N. Main St', '12 North. Main St']],
    ['12 S Main St', ['12 S Main St', '12 South Main St']],
    ['4 McKay Rd', ['4 McKay Rd', '4 Mc Kay Rd']],
    ['4 Mc Kay Rd', ['4 Mc Kay Rd', '4 McKay Rd']],
    ['6 Mill Brook Rd', ['6 Mill Brook Rd', '6 Millbrook Rd']],
    ['6 Oak St', ['6 Oak St']],
  ];
  for (const [text, expected] of cases) {
    test(text, testLimit, () => assert.deepEqual(withImportStreetVariants(text, OPTS), expected));
  }
});

describe('queries of an address', suiteLimit, () => {
  test('the first query is the normalised address, then notes after a slash are dropped', testLimit, () => {
    const q = buildImportAddressQueries('12 Mill Brook Rd / by the barn', OPTS);
    assert.equal(q[0], '12 Mill Brook Rd / by the barn, ZZ');
    for (const want of ['12 Mill Brook Rd, ZZ', '12 Millbrook Rd, ZZ', '12 Mill Brook St, ZZ']) assert.ok(q.includes(want), want);
  });
  test('a house number and a bare road name before the slash gets " Rd"', testLimit, () => {
    const q = buildImportAddressQueries('45 Birch / side door', OPTS);
    assert.ok(q.includes('45 Birch, ZZ'));
    assert.ok(q.includes('45 Birch Rd, ZZ'));
    assert.ok(q.includes('45 Birch St, ZZ'));
  });
  test('a trailing place name becomes its town, and is also dropped', testLimit, () => {
    const q = buildImportAddressQueries('10 Elm St, Lakeside Park', OPTS);
    assert.equal(q[0], '10 Elm St, Lakeside Park, ZZ');
    assert.ok(q.includes('10 Elm St, Millbrook, ZZ'));
    assert.ok(q.includes('10 Elm St, ZZ'));
    assert.ok(!buildImportAddressQueries('10 Elm St, Millbrook', OPTS).includes('10 Elm St, ZZ'), 'a known town stays');
  });
  test('never more than 24 and never the same query twice', testLimit, () => {
    for (const raw of ['12 North Mill Brook Rd / N. McKay Street, Lakeside Park', '1 N S E W Rd / 2 Mc Kay, East West', '6 Oak St']) {
      const q = buildImportAddressQueries(raw, OPTS);
      assert.ok(q.length <= IMPORT_MAX_QUERIES, `${raw}: ${q.length}`);
      assert.equal(new Set(q).size, q.length, raw);
    }
    assert.equal(buildImportAddressQueries('12 North Mill Brook Rd / N. McKay Street, Lakeside Park', OPTS).length, IMPORT_MAX_QUERIES);
  });
});

describe('pasted coordinates', suiteLimit, () => {
  const cases = [
    ['40.1, -75.2', { lat: 40.1, lon: -75.2 }],
    ['-75.2, 40.1', { lat: 40.1, lon: -75.2 }],
    ['-75.2 40.1', { lat: 40.1, lon: -75.2 }],
    ['(40.1; -75.2)', { lat: 40.1, lon: -75.2 }],
    ['Manual coordinates (40.100000, -75.200000)', { lat: 40.1, lon: -75.2 }],
    ['40.1° N, 75.2° W', { lat: 40.1, lon: -75.2 }],
    ['W 75.2, N 40.1', { lat: 40.1, lon: -75.2 }],
    ['12 9', { lat: 12, lon: 9 }],
    ['95, 20', null],
    ['10, 200', null],
    ['12 Route 9, Springfield', null],
    ['40.1', null],
    ['40.1, -75.2, 3', null],
    ['40.1 N, 41 N', null],
    ['', null],
  ];
  for (const [text, expected] of cases) {
    test(JSON.stringify(text), testLimit, () => assert.deepEqual(parseImportLatLon(text, WINDOW), expected));
  }
  test('without a window the first number is the latitude', testLimit, () => {
    assert.deepEqual(parseImportLatLon('-75.2, 40.1'), { lat: -75.2, lon: 40.1 });
  });
});

// A fake network and clock: `delay` moves the clock, every request notes the time.
// `key` is the one the fake accepts, `sentKey` the one the resolver sends.
function fakeWorld({ key = '', sentKey = key, google = [], nominatim = {}, failures = {} } = {}) {
  const clock = { t: 0 };
  const requests = [];
  const logs = [];
  const fetch = async (url) => {
    const u = new URL(url);
    const service = u.pathname.includes('/geocode/') ? 'google' : 'nominatim';
    requests.push({ service, at: clock.t, url: u });
    const fail = failures[service];
    if (fail === 'network') throw new TypeError(`fetch failed for ${url}`);
    if (fail === 'not-json') return { ok: true, status: 200, json: async () => JSON.parse('<html>') };
    if (fail === 500) return { ok: false, status: 500, json: async () => ({}) };
    if (service === 'google') {
      const { status, body } = googleAnswer({ key, places: google }, u.searchParams);
      return { ok: status === 200, status, json: async () => body };
    }
    const q = u.searchParams.get('q');
    const hit = nominatim[q];
    return { ok: true, status: 200, json: async () => (hit === 'error' ? { error: 'Unable to geocode' } : hit ? [hit] : []) };
  };
  const resolver = createImportResolver({
    fetch,
    delay: async (ms) => {
      clock.t += ms;
    },
    now: () => clock.t,
    nominatimUrl: 'http://nominatim.test/search',
    googleBaseUrl: 'http://google.test/',
    googleKey: () => sentKey,
    home: HOME,
    stateCode: 'ZZ',
    regionCode: 'zz',
    area: AREA,
    log: (entry) => logs.push(entry),
  });
  return { resolver, requests, logs, clock };
}

const near = { lat: 40.01, lon: -75.01 };
// A point due north of the home, 61 miles away.
const far = { lat: HOME.lat + 61 / 69.05, lon: HOME.lon };

describe('the geocoder chain', suiteLimit, () => {
  test('the far fixture lies just beyond the radius', testLimit, () => {
    const d = haversineDistance(HOME.lat, HOME.lon, far.lat, far.lon);
    assert.ok(d > 60.5 && d < 61.5, String(d));
  });

  test('without a key: one Nominatim request after 1100 ms, high for a matching house number', testLimit, async () => {
    const w = fakeWorld({ nominatim: { '12 Elm St, Millbrook, ZZ': { display_name: '12, Elm Street, Millbrook', lat: '40.01', lon: '-75.01' } } });
    const { query, resolution } = await w.resolver.resolveImportAddress('12 Elm St MB');
    assert.deepEqual(w.requests.map((r) => [r.service, r.at]), [['nominatim', 1100]]);
    assert.equal(query, '12 Elm St, Millbrook, ZZ');
    assert.deepEqual(resolution, { lat: 40.01, lon: -75.01, address: '12, Elm Street, Millbrook', source: 'nominatim', confidence: 'high' });
    assert.equal(w.requests[0].url.searchParams.get('q'), query);
  });

  test('Nominatim: another house number, no number in the query, or far away is low', testLimit, async () => {
    const answers = {
      '12 Elm St, ZZ': { display_name: '120 Elm Street, Millbrook', lat: '40.01', lon: '-75.01' },
      'Elm St, ZZ': { display_name: 'Elm Street, Millbrook', lat: '40.01', lon: '-75.01' },
      '14 Elm St, ZZ': { display_name: '14 Elm Street', lat: String(far.lat), lon: String(far.lon) },
    };
    for (const raw of ['12 Elm St', 'Elm St', '14 Elm St']) {
      const { resolution } = await fakeWorld({ nominatim: answers }).resolver.resolveImportAddress(raw);
      assert.equal(resolution.confidence, 'low', raw);
    }
  });

  test('Google with a key: ROOFTOP or RANGE_INTERPOLATED with the number near home is high, no Nominatim', testLimit, async () => {
    for (const kind of ['rooftop', 'range']) {
      const w = fakeWorld({ key: 'K-secret', google: [{ match: '12 Elm St', kind, number: '12', ...near, formatted: '12 Elm St, Millbrook' }] });
      const { resolution } = await w.resolver.resolveImportAddress('12 Elm St MB');
      assert.deepEqual(resolution, { ...near, address: '12 Elm St, Millbrook', source: 'google', confidence: 'high' });
      assert.deepEqual(w.requests.map((r) => r.service), ['google']);
      const params = w.requests[0].url.searchParams;
      assert.equal(w.requests[0].url.pathname, '/maps/api/geocode/json');
      assert.equal(params.get('address'), '12 Elm St, Millbrook, ZZ');
      assert.equal(params.get('region'), 'zz');
      assert.equal(params.get('bounds'), '39.5,-75.5|40.5,-74.5');
      assert.equal(params.get('key'), 'K-secret');
    }
  });

  test('partial, APPROXIMATE, another number, no number and 61 miles out are low; the search goes on', testLimit, async () => {
    const cases = [
      ['12 Elm St', { kind: 'partial', number: '12', ...near }],
      ['12 Elm St', { kind: 'approximate', number: '12', ...near }],
      ['12 Elm St', { kind: 'rooftop', number: '14', ...near }],
      ['Elm St', { kind: 'rooftop', number: '', ...near }],
      ['12 Elm St', { kind: 'rooftop', number: '12', ...far }],
    ];
    for (const [raw, place] of cases) {
      const w = fakeWorld({ key: 'K', google: [{ match: '', ...place }] });
      const { query, resolution } = await w.resolver.resolveImportAddress(`${raw} / note`);
      const google = w.requests.filter((r) => r.service === 'google').length;
      assert.ok(google > 1, `${place.kind}: every query is tried (${google})`);
      assert.equal(w.requests.at(-1).service, 'nominatim');
      assert.equal(w.requests.at(-1).at, 1100);
      assert.equal(resolution.confidence, 'low', JSON.stringify(place));
      assert.equal(resolution.source, 'google', 'the first Google answer is the fallback');
      assert.equal(query, `${raw} / note, ZZ`, 'the main query answers with the fallback');
    }
  });

  test('a precise Nominatim answer replaces a low Google fallback; ZERO_RESULTS everywhere gives none', testLimit, async () => {
    const w = fakeWorld({
      key: 'K',
      google: [{ match: '12 Elm St', kind: 'approximate', number: '12', ...near }],
      nominatim: { '12 Elm St, ZZ': { display_name: '12 Elm Street', lat: '40.02', lon: '-75.02' } },
    });
    assert.equal((await w.resolver.resolveImportAddress('12 Elm St')).resolution.source, 'nominatim');
    const none = fakeWorld({ key: 'K', google: [{ match: '', kind: 'zero' }] });
    assert.deepEqual(await none.resolver.resolveImportAddress('12 Elm St'), { query: '12 Elm St, ZZ', resolution: null });
    assert.deepEqual(none.logs, [], 'no match is not a failure');
  });

  test('failures are logged by service and status, never with the key, and the chain goes on', testLimit, async () => {
    const key = 'AIzaSECRET-123';
    const runs = [
      fakeWorld({ key, failures: { google: 500, nominatim: 'not-json' } }),
      fakeWorld({ key, failures: { google: 'network', nominatim: 'network' } }),
      fakeWorld({ key: 'another', sentKey: key, nominatim: { '12 Elm St, ZZ': 'error' } }),
    ];
    const seen = [];
    for (const w of runs) {
      const { resolution } = await w.resolver.resolveImportAddress('12 Elm St');
      assert.equal(resolution, null);
      assert.equal(w.requests.at(-1).service, 'nominatim', 'Nominatim is still asked');
      seen.push(...w.logs);
    }
    assert.deepEqual(
      [...new Set(seen.map((l) => `${l.service} ${l.status}`))].sort(),
      ['google HTTP 500', 'google REQUEST_DENIED', 'google network error', 'nominatim error answer', 'nominatim network error', 'nominatim unreadable reply'],
    );
    assert.ok(!JSON.stringify(seen).includes(key));
    assert.ok(!JSON.stringify(seen).includes('google.test'), 'no request address is logged');
  });
});
