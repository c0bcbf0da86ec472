// The import review's rules: states and actions, the window's counts and texts, and the
// rows a commit writes for a stop.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { fileLimit, suiteLimit, testLimit } from '../support/limits.js';
import {
  acceptAllFound,
  applyResolution,
  applyStopAction,
  commitButtonLabel,
  commitResultMessage,
  editorText,
  groupStopsByQuery,
  importSourceLabel,
  importStopState,
  manualCoordinatesAddress,
  reviewCounts,
  reviewSections,
  stopActions,
  waypointLabels,
  waypointRow,
} from '../../desktop-dist/admin/import-review-rules.js';
import * as shared from '../../desktop-dist/shared/import-review.js';

fileLimit(import.meta);

const found = { lat: 40.1, lon: -75.2, address: '12 Elm Street', source: 'nominatim', confidence: 'low' };
const stop = (over = {}) => ({
  id: 'imp-0',
  clientName: 'Bob',
  address: '12 Elm St',
  query: '12 Elm St, ZZ',
  status: 'active',
  notes: '',
  price: null,
  resolution: null,
  accepted: false,
  skipped: false,
  editedAddress: null,
  ...over,
});

describe('stop states and actions', suiteLimit, () => {
  test('state, source label and the shared path agree', testLimit, () => {
    assert.equal(importStopState(stop({ skipped: true, accepted: true })), 'skipped');
    assert.equal(importStopState(stop({ accepted: true })), 'accepted');
    assert.equal(importStopState(stop()), 'review');
    assert.deepEqual(['google', 'nominatim', 'manual', undefined].map(importSourceLabel), ['Google', 'OSM', 'Manual', 'Manual']);
    assert.equal(shared.importStopState, importStopState);
  });

  const cases = [
    ['no resolution', stop(), ['skip']],
    ['found, in review', stop({ resolution: found }), ['accept', 'skip']],
    ['accepted', stop({ resolution: found, accepted: true }), ['unaccept', 'skip']],
    ['skipped', stop({ resolution: found, skipped: true }), ['restore']],
  ];
  for (const [name, s, actions] of cases) {
    test(`actions: ${name}`, testLimit, () => assert.deepEqual(stopActions(s).map(([a]) => a), actions));
  }

  test('what each action does', testLimit, () => {
    const s = stop({ resolution: found });
    assert.equal(applyStopAction(stop(), 'accept'), false, 'nothing to accept');
    applyStopAction(s, 'skip');
    assert.deepEqual([s.skipped, s.accepted], [true, false]);
    applyStopAction(s, 'restore');
    applyStopAction(s, 'accept');
    assert.deepEqual([s.skipped, s.accepted], [false, true]);
    applyStopAction(s, 'unaccept');
    assert.equal(s.accepted, false);
  });

  test('accept all found leaves skipped and unresolved stops', testLimit, () => {
    const stops = [stop({ resolution: found }), stop({ resolution: found, skipped: true }), stop()];
    acceptAllFound(stops);
    assert.deepEqual(stops.map(importStopState), ['accepted', 'skipped', 'review']);
  });

  test('a resolution is a copy per stop and accepted only when high', testLimit, () => {
    const [a, b] = [stop(), stop()];
    applyResolution(a, { ...found, confidence: 'high' });
    applyResolution(b, found);
    a.resolution.lat = 0;
    assert.deepEqual([a.accepted, b.accepted, b.resolution.lat], [true, false, 40.1]);
  });

  test('groups by query in order of first appearance', testLimit, () => {
    const stops = [stop({ id: 'a', query: 'x' }), stop({ id: 'b', query: 'y' }), stop({ id: 'c', query: 'x' })];
    assert.deepEqual(groupStopsByQuery(stops).map((g) => g.map((s) => s.id)), [['a', 'c'], ['b']]);
  });
});

describe('window texts', suiteLimit, () => {
  test('counts, commit label and sections', testLimit, () => {
    const stops = [stop({ accepted: true, resolution: found }), stop(), stop(), stop({ skipped: true })];
    const counts = reviewCounts(stops);
    assert.deepEqual(counts, { accepted: 1, review: 2, skipped: 1, importable: 3 });
    assert.equal(commitButtonLabel(counts), 'Import 3 stops (2 unresolved)');
    assert.equal(commitButtonLabel(reviewCounts(stops.slice(0, 1))), 'Import 1 stops');
    assert.deepEqual(reviewSections(stops).map((s) => [s.title, s.stops.length]), [['Needs review', 2], ['Approved', 1], ['Skipped', 1]]);
    assert.deepEqual(reviewSections(stops.slice(0, 1)).map((s) => s.title), ['Approved']);
  });
  test('editor text and manual coordinates', testLimit, () => {
    assert.equal(editorText(stop()), '12 Elm St, ZZ');
    assert.equal(editorText(stop({ resolution: found })), '12 Elm Street');
    assert.equal(editorText(stop({ resolution: found, editedAddress: '' })), '');
    assert.equal(manualCoordinatesAddress(40.1, -75.2), 'Manual coordinates (40.100000, -75.200000)');
  });
  const messages = [
    [{ routes: 1, needGeocode: 0 }, 'Imported 1 route successfully.', 'success'],
    [{ routes: 2, needGeocode: 1 }, 'Imported 2 routes successfully. (1 address need geocoding)', 'error'],
    [{ routes: 2, needGeocode: 3 }, 'Imported 2 routes successfully. (3 addresses need geocoding)', 'error'],
    [
      { routes: 2, needGeocode: 0, failures: ['"Bob" (1 Elm St): stop not created (refused)'] },
      'Imported 2 routes, but not everything landed: "Bob" (1 Elm St): stop not created (refused). Press Import again to write what is missing.',
      'error',
    ],
    [
      { routes: 1, needGeocode: 0, existing: ['"Bob" (1 Elm St)'] },
      'Imported 1 route successfully. 1 stop was already there and left out: "Bob" (1 Elm St).',
      'success',
    ],
    [
      { routes: 1, needGeocode: 0, failures: ['"Cy" (2 Elm St): stop not created (refused)'], existing: ['"Bob" (1 Elm St)', '"Di" (3 Elm St)'] },
      'Imported 1 route, but not everything landed: "Cy" (2 Elm St): stop not created (refused). 2 stops were already there and left out: "Bob" (1 Elm St); "Di" (3 Elm St). Press Import again to write what is missing.',
      'error',
    ],
  ];
  for (const [input, text, type] of messages) {
    test(`result: ${text.slice(0, 40)}`, testLimit, () => assert.deepEqual(commitResultMessage(input), { text, type }));
  }
  test('a long failure list is cut after five', testLimit, () => {
    const { text } = commitResultMessage({ routes: 0, needGeocode: 0, failures: Array.from({ length: 8 }, (_, i) => `f${i}`) });
    assert.match(text, /f4; and 3 more\./);
    assert.doesNotMatch(text, /f5/);
  });
});

describe('rows of a commit', suiteLimit, () => {
  test('a customer twice on a route is labelled (1) and (2)', testLimit, () => {
    const stops = [stop({ id: 'a', clientName: 'Gil' }), stop({ id: 'b', clientName: 'Ann' }), stop({ id: 'c', clientName: 'gil' })];
    assert.deepEqual([...waypointLabels(stops)], [['a', 'Gil (1)'], ['b', 'Ann'], ['c', 'gil (2)']]);
  });
  test('placement, notes with price, status and season', testLimit, () => {
    const accepted = waypointRow(stop({ resolution: found, accepted: true, price: 45, notes: 'Blue bin' }), 'c1', 'Bob');
    assert.deepEqual(accepted, {
      customer_id: 'c1',
      label: 'Bob',
      address: '12 Elm Street',
      lat: 40.1,
      lon: -75.2,
      notes: 'Blue bin — Price: $45',
      active: true,
      is_inactive: false,
      needs_geocode: false,
      seasonal_start_month: null,
      seasonal_end_month: null,
    });
    const review = waypointRow(stop({ resolution: found, status: 'seasonal', price: 0 }), 'c1', 'Bob');
    assert.deepEqual([review.address, review.lat, review.lon, review.needs_geocode, review.notes], ['12 Elm St', 0, 0, true, 'Price: $0']);
    assert.deepEqual([review.seasonal_start_month, review.seasonal_end_month], [4, 11]);
    assert.equal(waypointRow(stop({ status: 'inactive' }), 'c1', 'Bob').is_inactive, true);
  });
});
