import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fileLimit, testLimit } from '../support/limits.js';
import {
  formatManeuver,
  formatDistance,
  formatEta,
  computeDirections,
  createTurnVoiceState,
  resetTurnVoiceState,
  turnVoiceUtterance,
  _scoreVoiceForNavigation,
  chooseNavigationVoice,
  VOICE_APPROACH_M,
} from '../../desktop-dist/apps/quorvanel/webapp/directions-rules.js';
import { latLonAt, lonLatAt } from './support/metres.js';
import { getDistanceMeters, snapToRoute } from '../../desktop-dist/apps/quorvanel/webapp/route-geometry.js';

fileLimit(import.meta);
const T = testLimit;

test('maneuver texts and icons', T, () => {
  const cases = [
    ['arrive', '', 'Rue Grimaldi', '', '📍', 'Arrive at Rue Grimaldi'],
    ['depart', 'left', 'Quai Albert', '', '🚀', 'Head on Quai Albert'],
    ['turn', 'sharp left', 'A', '', '↰', 'Sharp left onto A'],
    ['end of road', 'sharp right', 'A', '', '↱', 'Sharp right onto A'],
    ['turn', 'slight left', 'A', '', '↖', 'Slight left onto A'],
    ['turn', 'slight right', '', '', '↗', 'Slight right onto the road'],
    ['turn', 'left', 'A', '', '↰', 'Turn left onto A'],
    ['turn', 'right', 'A', '', '↱', 'Turn right onto A'],
    ['turn', 'uturn', 'A', '', '↩', 'U-turn onto A'],
    ['turn', 'straight', 'A', '', '→', 'Turn onto A'],
    ['merge', 'left', 'A', '', '⇄', 'Merge onto A'],
    ['on ramp', 'slight left', 'A', '', '↰', 'Take ramp left onto A'],
    ['off ramp', 'right', 'A', '', '↗', 'Take ramp onto A'],
    ['fork', 'slight right', 'A', '', '⇉', 'Fork right onto A'],
    ['fork', '', 'A', '', '⇉', 'Fork  onto A'],
    ['rotary', 'right', 'A', '', '↻', 'Roundabout onto A'],
    ['continue', 'straight', 'Boulevard', 'Boulevard', '↑', 'Continue on Boulevard'],
    ['new name', '', 'Avenue', 'Boulevard', '↑', 'Continue onto Avenue'],
    ['continue', '', '', 'Boulevard', '↑', 'Continue on the road'],
    ['notification', '', 'Toll', '', 'ℹ️', 'Toll'],
    ['exit roundabout', 'left', 'A', '', '↰', 'Left onto A'],
    ['exit rotary', 'right', 'A', '', '↱', 'Right onto A'],
    ['use lane', 'straight', 'A', '', '→', 'A'],
  ];
  for (const [type, mod, name, road, icon, text] of cases) {
    assert.deepEqual(formatManeuver(type, mod, name, road), { icon, text }, `${type} ${mod}`);
  }
});

test('distance and time texts', T, () => {
  const distances = [[0, '0 ft'], [100, '328 ft'], [160.5, '527 ft'], [170, '0.1 mi'], [15000, '9.3 mi'], [25000, '16 mi'], [16093.4, '10 mi']];
  for (const [m, text] of distances) assert.equal(formatDistance(m), text, String(m));
  const etas = [[3599, '1h 0m'], [90, '2m'], [29, '0m'], [3900, '1h 5m'], [-1, ''], [NaN, ''], [Infinity, ''], [null, '']];
  for (const [s, text] of etas) assert.equal(formatEta(s), text, String(s));
});

// A leg in metres from an origin: north 300 m on Boulevard, right onto Avenue for
// 200 m, left onto Rue for 100 m, arrive.
const ll = lonLatAt;
const step = (type, modifier, name, ...pts) => ({
  name,
  maneuver: { type, modifier, location: ll(...pts[0]) },
  geometry: { coordinates: pts.map((p) => ll(...p)) },
});
const LEG = {
  distance: 600,
  duration: 120,
  steps: [
    step('depart', '', 'Boulevard', [0, 0], [0, 300]),
    step('turn', 'right', 'Avenue', [0, 300], [200, 300]),
    step('turn', 'left', 'Rue', [200, 300], [200, 400]),
    step('arrive', '', 'Rue', [200, 400], [200, 400]),
  ],
};
const truck = latLonAt;

test('directions: next maneuver, its distance, the preview and the time to the stop', T, () => {
  const d = computeDirections(LEG, ...truck(3, 100), null);
  assert.equal(d.text, 'Turn right onto Avenue');
  assert.equal(d.icon, '↱');
  assert.equal(d.stepIndex, 1);
  assert.ok(Math.abs(d.distanceM - 200) < 1, `to the turn ${d.distanceM}`);
  assert.equal(d.then, 'Then ↰ turn left onto Rue in 0.1 mi');
  assert.ok(Math.abs(d.remainingM - 500) < 1);
  assert.ok(Math.abs(d.etaS - 100) < 0.5, 'the leg duration scaled to what remains');
  assert.ok(Math.abs(computeDirections(LEG, ...truck(3, 100), 10).etaS - 50) < 0.5, 'by speed above 1 m/s');

  const onAvenue = computeDirections(LEG, ...truck(100, 302), 8);
  assert.equal(onAvenue.text, 'Turn left onto Rue');
  assert.equal(onAvenue.then, '', 'nothing after the last turn but the arrival');
  const onRue = computeDirections(LEG, ...truck(201, 350), 8);
  assert.equal(onRue.text, 'Arrive at Rue');
  assert.equal(onRue.stepIndex, 3);
  assert.ok(Math.abs(onRue.distanceM - 50) < 2, `straight to the arrival ${onRue.distanceM}`);

  const arriveOnly = { steps: [step('arrive', '', 'Quai', [0, 0], [0, 80])] };
  const a = computeDirections(arriveOnly, ...truck(30, 10), null);
  assert.equal(a.text, 'Arrive at Quai');
  assert.ok(Math.abs(a.distanceM - Math.hypot(30, 10)) < 1, 'straight distance to the arrive location');
  assert.equal(a.etaS, null);

  for (const bad of [null, {}, { steps: [] }, { steps: [{ maneuver: { type: 'arrive' } }] }]) {
    assert.equal(computeDirections(bad, ...truck(0, 0), 5), null);
  }
});

test('directions on a leg of many points measure what a walk along its points measures', T, () => {
  // The turns of LEG scaled up tenfold, with a point every 3 m: about 2000 points.
  const run = (from, to) => {
    const n = Math.round(Math.hypot(to[0] - from[0], to[1] - from[1]) / 3);
    return Array.from({ length: n + 1 }, (_, k) => [from[0] + ((to[0] - from[0]) * k) / n, from[1] + ((to[1] - from[1]) * k) / n]);
  };
  const long = {
    distance: 6000,
    duration: 1200,
    steps: [
      step('depart', '', 'Boulevard', ...run([0, 0], [0, 3000])),
      step('turn', 'right', 'Avenue', ...run([0, 3000], [2000, 3000])),
      step('turn', 'left', 'Rue', ...run([2000, 3000], [2000, 4000])),
      step('arrive', '', 'Rue', [2000, 4000], [2000, 4000]),
    ],
  };
  const flat = long.steps.flatMap((s) => s.geometry.coordinates);
  const starts = [0, 1001, 1669, 2003];
  const walk = (from, to) => {
    let total = 0;
    for (let i = Math.max(0, from); i < to && i < flat.length - 1; i++) total += getDistanceMeters(flat[i][1], flat[i][0], flat[i + 1][1], flat[i + 1][0]);
    return total;
  };
  for (const [east, north, text, then] of [
    [3, 10, 'Turn right onto Avenue', 'Then ↰ turn left onto Rue in 1.2 mi'],
    [-4, 2999, 'Turn right onto Avenue', 'Then ↰ turn left onto Rue in 1.2 mi'],
    [700, 3002, 'Turn left onto Rue', ''],
    [1999, 3500, 'Arrive at Rue', ''],
  ]) {
    const [lat, lon] = truck(east, north);
    const d = computeDirections(long, lat, lon, null);
    const snap = snapToRoute(lat, lon, flat);
    const end = flat[snap.segIndex + 1];
    const toSegEnd = getDistanceMeters(snap.lat, snap.lon, end[1], end[0]);
    assert.equal(d.text, text);
    assert.equal(d.then, then);
    assert.ok(Math.abs(d.remainingM - (toSegEnd + walk(snap.segIndex + 1, flat.length - 1))) < 1e-6, `remaining at ${east}, ${north}`);
    if (snap.segIndex < starts[d.stepIndex]) {
      assert.ok(Math.abs(d.distanceM - (toSegEnd + walk(snap.segIndex + 1, starts[d.stepIndex]))) < 1e-6, `to the turn at ${east}, ${north}`);
    }
  }
});

test('speaking: a new maneuver at once, its approach once, nothing right at it', T, () => {
  const state = createTurnVoiceState();
  const say = (stepIdx, distM, voiceOn = true, text = 'Turn right onto Avenue') =>
    turnVoiceUtterance(state, { legIdx: 0, stepIdx, text, distM, voiceOn });
  assert.equal(say(1, 900), null, 'the first maneuver after a reset is not spoken at once');
  assert.equal(say(1, 800), null);
  assert.equal(say(1, VOICE_APPROACH_M), 'In a quarter mile, Turn right onto Avenue');
  assert.equal(say(1, 200), null, 'the approach only once');
  assert.equal(say(1, 10), null);
  assert.equal(say(2, 90, true, 'Turn left onto Rue'), 'Turn left onto Rue', 'passing a turn speaks the next');
  assert.equal(say(2, 80, true, 'Turn left onto Rue'), 'In a quarter mile, Turn left onto Rue');
  assert.equal(say(3, 10, true, 'Arrive at Rue'), 'Arrive at Rue');
  assert.equal(say(3, 10, true, 'Arrive at Rue'), null, 'under 12 m no approach');
  assert.equal(say(4, 300, false, 'x'), null, 'voice off');
  assert.equal(say(4, 300, false, 'x'), null);
  assert.equal(say(5, 300, true, ''), null, 'no text');
  resetTurnVoiceState(state);
  assert.equal(say(6, 50), null);
  assert.equal(turnVoiceUtterance(state, { legIdx: 0, stepIdx: -1, text: 'x', distM: 50, voiceOn: true }), null);
});

test('voice choice: pinned name, then the best English voice, then any', T, () => {
  const v = (name, lang, localService = false) => ({ name, lang, localService });
  const scores = [
    [v('Google US English', 'en-US'), 40],
    [v('Microsoft Aria Online (Natural)', 'en-US'), 35],
    [v('Samantha', 'en-US', true), 73],
    [v('Samantha (Enhanced)', 'en-US', true), 223],
    [v('Siri Voice 2', 'en-GB'), 20],
    [v('Zarvox', 'en-US', true), -55],
    [v('Thomas', 'fr-FR', true), null],
  ];
  for (const [voice, score] of scores) assert.equal(_scoreVoiceForNavigation(voice), score, voice.name);

  const voices = scores.map(([voice]) => voice);
  assert.equal(chooseNavigationVoice(voices, null).name, 'Samantha (Enhanced)');
  assert.equal(chooseNavigationVoice(voices, 'Thomas').name, 'Thomas');
  assert.equal(chooseNavigationVoice(voices, 'Nobody').name, 'Samantha (Enhanced)', 'a pinned name not present');
  assert.equal(chooseNavigationVoice([v('A', 'de-DE'), v('B', 'fr-FR')], null).name, 'A');
  assert.equal(chooseNavigationVoice([v('A', 'en-GB'), v('B', 'en-US')], null).name, 'A', 'first of equal scores');
  assert.equal(chooseNavigationVoice([], 'A'), null);
});
