// Stop order from drives along real roads in Monaco and Krems: legs from our routing
// engine joined into one drive at about 8 m/s, stops 10 to 20 m beside stretches the
// drive passes once; the truth is the order along the drive. Each case changes the drive
// or the stops the way a real capture would and checks what the inference makes of it.
import { before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { fileLimit, hookLimit, suiteLimit, testLimit } from '../support/limits.js';
import { inferRouteOrder } from '../../desktop-dist/shared/infer-route-order.js';
import { haversineMeters } from '../../desktop-dist/shared/reporting.js';
import { qvInvokePath } from '../../tools/outside-services/routing-service.js';
import {
  DRIVE_SPEED_MPS, driveOnTo, generateDrive, nearestFixM, nmeaOffsets, offsetPoint, openArea, parkAt, placeStops,
  seededRandom, shuffled, withNoise,
} from './drives/real-drive.js';

fileLimit(import.meta);

const skip = existsSync(qvInvokePath()) ? false : 'build/qv-invoke is not built yet';
const AREAS = [
  { name: 'monaco', seed: 3 },
  { name: 'krems', seed: 2 },
];
const STOP_COUNT = 12;
const dist = (a, b) => haversineMeters(a.lat, a.lon, b.lat, b.lon);
const ids = (stops) => stops.map((s) => s.id);
const timeOf = (fix) => Date.parse(fix.recorded_at);
const clearOf = (stops, p, m) => stops.every((s) => dist(s, p) > m);

const drives = new Map();
let offsets;

before(async () => {
  if (skip) return;
  offsets = await nmeaOffsets();
  for (const { name, seed } of AREAS) {
    const area = await openArea(name);
    try {
      const { fixes } = await generateDrive(area, { seed });
      const stops = placeStops(fixes, { count: STOP_COUNT, seed });
      // A stop passed early on and serviced at the end: the drive goes back to it.
      const early = stops[1];
      const revisit = await driveOnTo(area.graph, fixes, fixes[early.fixIndex], { parkS: 180 });
      drives.set(name, { fixes, stops, early, revisit });
    } finally {
      await area.close();
    }
  }
}, hookLimit);

// Fix indexes no stop is near, for changes that must not touch any stop.
function quietIndexes(fixes, stops, clearM, count, seed) {
  const random = seededRandom(seed);
  const out = [];
  for (let tries = 0; out.length < count && tries < 5000; tries += 1) {
    const i = 5 + Math.floor(random() * (fixes.length - 10));
    if (clearOf(stops, fixes[i], clearM) && out.every((j) => Math.abs(j - i) > 20)) out.push(i);
  }
  return out.sort((a, b) => a - b);
}

const CASES = [
  {
    name: 'the plain drive gives the order along it, without flags',
    run: ({ fixes, stops }) => {
      const r = inferRouteOrder({ fixes, waypoints: stops });
      assert.deepEqual(r.orderedWaypointIds, ids(stops));
      assert.deepEqual(r.flags, []);
      for (const v of r.visits) assert.ok(v.nearestApproachM <= 20, `${v.waypointId} ${v.nearestApproachM} m`);
    },
  },
  {
    name: 'receiver noise from recorded NMEA logs keeps the order',
    run: ({ fixes, stops }) => {
      assert.ok(offsets.length > 100, `${offsets.length} offsets`);
      const r = inferRouteOrder({ fixes: withNoise(fixes, offsets), waypoints: stops });
      assert.deepEqual(r.orderedWaypointIds, ids(stops));
      assert.deepEqual(r.flags, []);
    },
  },
  {
    name: 'parked minutes and jumps of some hundred metres away from the stops change nothing',
    run: ({ fixes, stops }) => {
      const [p1, p2, j1, j2, j3] = quietIndexes(fixes, stops, 150, 5, 9);
      let drive = fixes.map((f, i) => {
        if (i !== j1 && i !== j2 && i !== j3) return f;
        // Thrown 300 to 700 m off, somewhere no stop is near.
        for (let k = 0; k < 36; k += 1) {
          const angle = (k * Math.PI) / 18;
          const m = 300 + ((i * 37) % 400);
          const p = offsetPoint(f, m * Math.cos(angle), m * Math.sin(angle));
          if (clearOf(stops, p, 150)) return { ...f, ...p };
        }
        return f;
      });
      drive = parkAt(parkAt(drive, p2, 300), p1, 420);
      const jumped = drive.filter((f, i) => i > 0 && dist(f, drive[i - 1]) > 250).length;
      assert.ok(jumped >= 4, `${jumped} jumps made`);
      const r = inferRouteOrder({ fixes: drive, waypoints: stops });
      assert.deepEqual(r.orderedWaypointIds, ids(stops));
      assert.deepEqual(r.flags, []);
    },
  },
  {
    name: 'a stop passed at speed early and serviced at the end counts at its first pass',
    run: ({ stops, early, revisit }) => {
      const r = inferRouteOrder({ fixes: revisit, waypoints: stops });
      assert.deepEqual(r.orderedWaypointIds, ids(stops));
      const v = r.visits.find((x) => x.waypointId === early.id);
      assert.ok(v.entryCount >= 2);
      assert.ok(Math.abs(v.firstVisitMs - timeOf(revisit[early.fixIndex])) < 10000, 'entered a few seconds before the fix beside it');
      assert.ok(r.flags.some((f) => f.type === 'revisited' && f.waypointId === early.id));
      assert.ok(r.flags.every((f) => f.type === 'revisited'), JSON.stringify(r.flags));

      // Dwell required: only the stop the truck stood at is visited, still at its first
      // pass; the stops merely driven by are driven past.
      const strict = inferRouteOrder({ fixes: revisit, waypoints: stops, options: { requireDwell: true } });
      assert.deepEqual(strict.visits.map((x) => x.waypointId), [early.id]);
      assert.equal(strict.visits[0].firstVisitMs, v.firstVisitMs);
      assert.ok(strict.visits[0].dwellMs >= 20000);
      assert.deepEqual(strict.orderedWaypointIds, [early.id, ...ids(stops).filter((id) => id !== early.id)]);
      const flagged = strict.flags.filter((f) => f.type === 'drove_past').map((f) => f.waypointId);
      assert.deepEqual(flagged, ids(stops).filter((id) => id !== early.id));
    },
  },
  {
    name: 'a stop never reached and one 60 to 100 m off come last, flagged',
    run: ({ fixes, stops }) => {
      // Never reached: 400 m to the side of a quiet stretch, away from the whole drive.
      let far = null;
      for (const i of quietIndexes(fixes, stops, 150, 40, 5)) {
        const p = offsetPoint(fixes[i], 400, 0);
        if (nearestFixM(fixes, p) > 300) {
          far = { id: 'far', ...p };
          break;
        }
      }
      assert.ok(far, 'a place away from the drive');
      // Where such a place lies depends on the roads the drive takes, so a few seeds
      // are tried in turn.
      let side = null;
      for (let seed = 21; !side && seed < 31; seed += 1) {
        side = placeStops(fixes, { count: 30, seed, sideM: [60, 100], clearM: 160, prefix: 'side' })
          .map((s) => ({ ...s, nearest: nearestFixM(fixes, s) }))
          .find((s) => s.nearest > 55 && s.nearest < 105 && clearOf(stops, s, 110));
      }
      assert.ok(side, 'a stop 60 to 100 m off the drive');
      const waypoints = [far, ...stops, { id: side.id, lat: side.lat, lon: side.lon }];
      const r = inferRouteOrder({ fixes, waypoints });
      assert.deepEqual(r.orderedWaypointIds, [...ids(stops), 'far', side.id]);
      assert.deepEqual(r.flags, [
        { type: 'never_visited', waypointId: 'far' },
        { type: 'drove_past', waypointId: side.id, nearestApproachM: Math.round(side.nearest) },
      ]);
    },
  },
  {
    name: 'neighbours 50 m and 25 s apart are flagged ambiguous, in drive order',
    run: ({ fixes, stops }) => {
      // The second neighbour 50 m on along the road from a stop, on the same side: the
      // first stop's offset from its fix, carried to the fix 50 m later.
      const steps = Math.round(50 / DRIVE_SPEED_MPS);
      const besideLater = (s) => {
        const from = fixes[s.fixIndex];
        const to = fixes[s.fixIndex + steps];
        return { id: 'next-door', lat: to.lat + (s.lat - from.lat), lon: to.lon + (s.lon - from.lon) };
      };
      const a = stops.find((s) => Math.abs(dist(s, besideLater(s)) - 50) < 3 && clearOf(stops.filter((x) => x !== s), besideLater(s), 110));
      assert.ok(a, 'a straight stretch after a stop');
      const b = besideLater(a);
      const entry = (drive, s) => drive.findIndex((f) => dist(f, s) <= 40);
      // The truck stands beside the first long enough to reach the second 25 s after it.
      const gapS = entry(fixes, b) - entry(fixes, a);
      const drive = parkAt(fixes, a.fixIndex, 25 - gapS);
      const waypoints = [b, ...stops];
      const r = inferRouteOrder({ fixes: drive, waypoints });
      const truth = ids(stops);
      truth.splice(truth.indexOf(a.id) + 1, 0, b.id);
      assert.deepEqual(r.orderedWaypointIds, truth);
      assert.deepEqual(r.flags, [{ type: 'ambiguous', waypointIds: [a.id, b.id], deltaMs: 25000 }]);
    },
  },
  {
    name: 'shuffled, duplicated, 0,0 and bad-time fixes give the plain drive’s result',
    run: ({ fixes, stops }) => {
      const plain = inferRouteOrder({ fixes, waypoints: stops });
      assert.deepEqual(inferRouteOrder({ fixes: shuffled(fixes, 4), waypoints: stops }), plain);
      const last = stops[stops.length - 1];
      const junk = [
        { lat: 0, lon: 0, recorded_at: fixes[0].recorded_at, speed_mps: 0 },
        { lat: last.lat, lon: last.lon, recorded_at: 'yesterday' },
        { lat: last.lat, lon: last.lon, recorded_at: null },
        { lat: last.lat, lon: last.lon },
        { lat: null, lon: last.lon, recorded_at: fixes[0].recorded_at },
      ];
      assert.deepEqual(inferRouteOrder({ fixes: shuffled([...junk, ...fixes, ...junk], 8), waypoints: stops }), plain);
      const doubled = inferRouteOrder({ fixes: shuffled([...fixes, ...fixes], 6), waypoints: stops });
      assert.deepEqual(doubled.orderedWaypointIds, plain.orderedWaypointIds);
      assert.deepEqual(doubled.flags, []);
      assert.deepEqual(doubled.visits.map((v) => v.firstVisitMs), plain.visits.map((v) => v.firstVisitMs));
    },
  },
  {
    name: 'requireDwell keeps the stops the truck stood at, in drive order',
    run: ({ fixes, stops }) => {
      // Every third stop served for 30 s; every third one a 10 s halt, too short.
      const standS = (k) => [30, 10, 0][k % 3];
      let drive = fixes;
      // From the last so the earlier indexes stay where they are.
      for (let k = stops.length - 1; k >= 0; k -= 1) if (standS(k)) drive = parkAt(drive, stops[k].fixIndex, standS(k));
      const loose = inferRouteOrder({ fixes: drive, waypoints: stops });
      assert.deepEqual(loose.orderedWaypointIds, ids(stops));
      const strict = inferRouteOrder({ fixes: drive, waypoints: stops, options: { requireDwell: true } });
      const served = stops.filter((_, k) => standS(k) === 30);
      const passed = stops.filter((_, k) => standS(k) !== 30);
      assert.deepEqual(strict.orderedWaypointIds, [...ids(served), ...ids(passed)]);
      assert.deepEqual(strict.flags.map((f) => [f.type, f.waypointId]), passed.map((s) => ['drove_past', s.id]));
      for (const v of strict.visits) assert.ok(v.dwellMs >= 30000, `${v.waypointId} ${v.dwellMs}`);
    },
  },
];

for (const { name } of AREAS) {
  describe(`drives in ${name}`, { ...suiteLimit, skip }, () => {
    test('the drive has its stops', testLimit, () => {
      const { fixes, stops } = drives.get(name);
      assert.ok(fixes.length > 1000, `${fixes.length} fixes`);
      assert.equal(stops.length, STOP_COUNT);
    });
    for (const c of CASES) test(c.name, testLimit, () => c.run(drives.get(name)));
  });
}
