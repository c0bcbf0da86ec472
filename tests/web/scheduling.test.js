// Scheduling rules under two time zones: UTC, and one with clock changes (second Sunday
// of March, first Sunday of November), where day and week arithmetic on timestamps goes
// wrong first.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  WEEKDAY_CODES,
  normalizeWeekdays,
  routeHasWeekdays,
  toLocalDate,
  formatLocalDate,
  weekdayCodeForDate,
  startOfWeekMonday,
  weeksBetweenMondays,
  weekdayOrdinalInMonth,
  routeRunsOnDate,
  routeRunsOnDateOrUnscheduled,
  stopCadenceOnDate,
  stopDueOnRouteDate,
  filterStopsForRunDate,
  routesForDate,
  buildMonthGrid,
  shortCadenceLabel,
  waypointDueOnDate,
  describeCadence,
} from '../../desktop-dist/shared/scheduling.js';
import { fileLimit, suiteLimit, testLimit } from '../support/limits.js';

fileLimit(import.meta);
const originalTz = process.env.TZ;

const due = (frequency, anchor, date) =>
  stopCadenceOnDate({ frequency, cadence_anchor_date: anchor }, date);

for (const [tz, julyOffset] of [['UTC', 0], ['America/New_York', 240]]) {
  describe(`scheduling in ${tz}`, suiteLimit, () => {
    before(() => {
      process.env.TZ = tz;
      // Fails loudly where the zone data is missing instead of testing UTC twice.
      assert.equal(new Date(2026, 6, 1, 12).getTimezoneOffset(), julyOffset);
    });
    after(() => {
      if (originalTz === undefined) delete process.env.TZ;
      else process.env.TZ = originalTz;
    });

    test('weekday lists keep exact codes once, Monday first', testLimit, () => {
      assert.deepEqual(WEEKDAY_CODES, ['Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat', 'Sun']);
      assert.deepEqual(normalizeWeekdays([' Wed', 'Mon', 'mon', 'Mon', 3]), ['Mon', 'Wed']);
      assert.deepEqual(normalizeWeekdays(['Sun', 'Sat ', 'Fri']), ['Fri', 'Sat', 'Sun']);
      // Lists already in week order come back as a copy; near misses are normalised.
      const ordered = ['Mon', 'Thu', 'Sun'];
      const copy = normalizeWeekdays(ordered);
      assert.deepEqual(copy, ordered);
      assert.notEqual(copy, ordered);
      assert.deepEqual(normalizeWeekdays(['Mon', 'Mon']), ['Mon']);
      assert.deepEqual(normalizeWeekdays(['Tue', 'Mon']), ['Mon', 'Tue']);
      assert.deepEqual(normalizeWeekdays(['Mon', ' Tue']), ['Mon', 'Tue']);
      assert.deepEqual(normalizeWeekdays([]), []);
      for (const notList of [null, undefined, 'Mon', { 0: 'Mon' }]) {
        assert.deepEqual(normalizeWeekdays(notList), []);
        assert.equal(routeHasWeekdays(notList), false);
      }
      assert.equal(routeHasWeekdays(['Tue']), true);
    });

    test('dates read as local noon; overflow rolls forward, bad text is null', testLimit, () => {
      const cases = [
        ['2026-03-08', '2026-03-08'],
        ['2026-11-01', '2026-11-01'],
        ['2026-02-30', '2026-03-02'],
        ['2026-13-01', '2027-01-01'],
        ['2026-00-10', '2025-12-10'],
        ['2026-03-08T23:30:00Z', '2026-03-08'],
        ['2026-1-5', null],
        ['26-01-05', null],
        ['next monday', null],
        ['', null],
        [null, null],
        [20260105, null],
        [new Date('nonsense'), null],
      ];
      for (const [input, expected] of cases) {
        const date = toLocalDate(input);
        assert.equal(date && formatLocalDate(date), expected, String(input));
        if (date) assert.equal(date.getHours(), 12, String(input));
        assert.equal(formatLocalDate(input), expected ?? '', String(input));
      }
      const late = new Date(2026, 10, 1, 23, 59);
      assert.equal(formatLocalDate(late), '2026-11-01');
      assert.equal(toLocalDate(late).getHours(), 12);
    });

    test('weekday, week start and occurrence of a day', testLimit, () => {
      const cases = [
        // date, code, Monday of its week, occurrence in month
        ['2026-03-08', 'Sun', '2026-03-02', 2],
        ['2026-03-09', 'Mon', '2026-03-09', 2],
        ['2026-11-01', 'Sun', '2026-10-26', 1],
        ['2026-11-02', 'Mon', '2026-11-02', 1],
        ['2026-01-29', 'Thu', '2026-01-26', 5],
        ['2026-02-28', 'Sat', '2026-02-23', 4],
        ['2027-01-01', 'Fri', '2026-12-28', 1],
      ];
      for (const [date, code, monday, ordinal] of cases) {
        assert.equal(weekdayCodeForDate(date), code, date);
        assert.equal(formatLocalDate(startOfWeekMonday(date)), monday, date);
        assert.equal(startOfWeekMonday(date).getHours(), 12, date);
        assert.equal(weekdayOrdinalInMonth(date), ordinal, date);
      }
      assert.equal(weekdayCodeForDate('x'), null);
      assert.equal(startOfWeekMonday('x'), null);
      assert.equal(weekdayOrdinalInMonth('x'), null);
    });

    test('whole weeks between Mondays across both clock changes', testLimit, () => {
      const cases = [
        ['2026-02-23', '2026-03-16', 3],
        ['2026-03-15', '2026-03-08', -1],
        ['2026-10-19', '2026-11-09', 3],
        ['2026-11-08', '2026-10-25', -2],
        ['2026-01-07', '2026-01-11', 0],
        ['2026-01-05', '2026-11-09', 44],
      ];
      for (const [a, b, weeks] of cases) assert.equal(weeksBetweenMondays(a, b), weeks, `${a} ${b}`);
      assert.equal(weeksBetweenMondays('x', '2026-01-05'), null);
    });

    test('route days', testLimit, () => {
      assert.equal(routeRunsOnDate([], '2026-03-09'), false);
      assert.equal(routeRunsOnDate(['Mon'], '2026-03-09'), true);
      assert.equal(routeRunsOnDate(['Mon'], '2026-03-08'), false);
      assert.equal(routeRunsOnDate(['Mon'], 'x'), false);
      assert.equal(routeRunsOnDateOrUnscheduled([], '2026-03-08'), true);
      assert.equal(routeRunsOnDateOrUnscheduled(['Tue'], '2026-03-09'), false);
    });

    test('cadence verdicts', testLimit, () => {
      const cases = [
        // frequency, anchor, date, due, reason, needsAnchor
        [undefined, null, '2026-03-09', true, 'weekly', false],
        ['', null, '2026-03-09', true, 'weekly', false],
        ['Weekly', null, '2026-03-09', true, 'weekly', false],
        ['weekly', null, 'x', false, 'invalid-date', false],
        ['biweekly', null, '2026-03-09', true, 'biweekly-no-anchor', true],
        ['biweekly', 'soon', '2026-03-09', true, 'biweekly-no-anchor', true],
        // Anchored on a Wednesday: counted Monday to Monday, and before the anchor too.
        ['biweekly', '2026-01-07', '2026-01-19', true, 'biweekly-on', false],
        ['biweekly', '2026-01-07', '2026-01-12', false, 'biweekly-off', false],
        ['biweekly', '2026-01-07', '2025-12-24', true, 'biweekly-on', false],
        ['biweekly', '2026-01-07', '2025-12-31', false, 'biweekly-off', false],
        ['biweekly', '2026-01-07', '2025-12-15', false, 'biweekly-off', false],
        ['Bi-Weekly', '2026-01-07', '2026-03-16', true, 'biweekly-on', false],
        ['bi weekly', '2026-01-07', '2026-03-09', false, 'biweekly-off', false],
        ['biweekly', '2026-01-07', '2026-11-09', true, 'biweekly-on', false],
        ['biweekly', '2026-01-07', '2026-11-02', false, 'biweekly-off', false],
        // Third Thursday: the third occurrence of whatever day the route runs.
        ['monthly', '2026-01-15', '2026-02-16', true, 'monthly-on', false],
        ['monthly', '2026-01-15', '2026-02-19', true, 'monthly-on', false],
        ['monthly', '2026-01-15', '2026-02-23', false, 'monthly-off', false],
        ['monthly', '2026-01-15', '2026-03-19', true, 'monthly-on', false],
        ['monthly', null, '2026-03-02', true, 'monthly-on', true],
        ['monthly', null, '2026-03-09', false, 'monthly-off', true],
        ['quarterly', '2026-01-15', '2026-03-09', true, 'unknown-frequency', false],
      ];
      for (const [frequency, anchor, date, isDue, reason, needsAnchor] of cases) {
        assert.deepEqual(due(frequency, anchor, date), { due: isDue, reason, needsAnchor }, `${frequency} ${anchor} ${date}`);
      }
    });

    test('a fifth-week anchor is due in the last seven days of every month', testLimit, () => {
      const anchor = '2026-01-29'; // a fifth Thursday
      const thursdaysDue = (year, month) => {
        const days = [];
        for (let day = 1; day <= 31; day += 1) {
          const date = new Date(year, month, day, 12);
          if (date.getMonth() !== month || weekdayCodeForDate(date) !== 'Thu') continue;
          if (due('monthly', anchor, date).due) days.push(formatLocalDate(date));
        }
        return days;
      };
      assert.deepEqual(thursdaysDue(2026, 0), ['2026-01-29']);
      assert.deepEqual(thursdaysDue(2026, 1), ['2026-02-26']);
      assert.deepEqual(thursdaysDue(2026, 2), ['2026-03-26']);
      assert.deepEqual(thursdaysDue(2026, 3), ['2026-04-30']);
      assert.deepEqual(thursdaysDue(2026, 10), ['2026-11-26']);
      for (let month = 0; month < 12; month += 1) assert.equal(thursdaysDue(2027, month).length, 1, `2027-${month + 1}`);
      // Last seven days means day + 7 past the month's end: 23 April is not, 24 April is.
      assert.equal(due('monthly', anchor, '2026-04-23').due, false);
      assert.equal(due('monthly', anchor, '2026-04-24').due, true);
      // A fourth-week anchor keeps its own occurrence.
      assert.equal(due('monthly', '2026-01-22', '2026-04-23').due, true);
      assert.equal(due('monthly', '2026-01-22', '2026-04-30').due, false);
    });

    test('a stop on a route and a date', testLimit, () => {
      const stop = { frequency: 'monthly', cadence_anchor_date: '2026-01-15' };
      const onRoute = (routeWeekdays, date, seasonActive) =>
        stopDueOnRouteDate({ ...stop, routeWeekdays, date, seasonActive });
      assert.deepEqual(onRoute(['Mon', 'Thu'], '2026-02-16'), {
        due: true, reason: 'monthly-on', needsAnchor: false, routeRuns: true, scheduled: true,
      });
      assert.deepEqual(onRoute(['Mon', 'Thu'], '2026-02-17'), {
        due: false, reason: 'route-off-day', needsAnchor: false, routeRuns: false, scheduled: true,
      });
      assert.deepEqual(onRoute(['Mon'], '2026-02-16', false), {
        due: false, reason: 'seasonal-or-inactive', needsAnchor: false, routeRuns: false, scheduled: true,
      });
      const unscheduled = stopDueOnRouteDate({ routeWeekdays: [], frequency: 'weekly', date: '2026-03-08' });
      assert.equal(unscheduled.due, true);
      assert.equal(unscheduled.scheduled, false);
    });

    test('stops for a run date keep the home and the due stops', testLimit, () => {
      const stops = [
        { id: 'home', is_home: true, frequency: 'monthly', cadence_anchor_date: '2026-01-01' },
        { id: 'weekly' },
        { id: 'off', frequency: 'biweekly', cadence_anchor_date: '2026-01-12' },
        { id: 'on', frequency: 'biweekly', cadence_anchor_date: '2026-01-05' },
        { id: 'winter', frequency: 'weekly', season: false },
      ];
      const ids = (list) => list.map((s) => s.id);
      assert.deepEqual(
        ids(filterStopsForRunDate(stops, ['Mon'], '2026-03-16', { seasonActiveFn: (s) => s.season !== false })),
        ['home', 'weekly', 'on'],
      );
      assert.deepEqual(ids(filterStopsForRunDate(stops, ['Mon'], '2026-03-16')), ['home', 'weekly', 'on', 'winter']);
      assert.deepEqual(ids(filterStopsForRunDate(stops, ['Tue'], '2026-03-16')), ['home']);
      assert.deepEqual(filterStopsForRunDate(null, ['Mon'], '2026-03-16'), []);
    });

    test('routes for a date', testLimit, () => {
      const routes = [
        { route_number: 1, weekdays: ['Mon', 'Thu'] },
        { route_number: 2, weekdays: [] },
        { route_number: 3, weekdays: ['Sun'] },
        { route_number: 4 },
      ];
      const numbers = (list) => list.map((r) => r.route_number);
      assert.deepEqual(numbers(routesForDate(routes, '2026-03-08')), [3]);
      assert.deepEqual(numbers(routesForDate(routes, '2026-03-09')), [1]);
      assert.deepEqual(numbers(routesForDate(routes, '2026-03-09', { includeUnscheduled: true })), [1, 2, 4]);
    });

    test('a waypoint over all its routes', testLimit, () => {
      const routes = [
        { route_number: 7, weekdays: ['Mon'] },
        { route_number: 8, weekdays: ['Tue'] },
        { route_number: 9, weekdays: [] },
      ];
      const base = { frequency: 'biweekly', cadence_anchor_date: '2026-01-05', routes };
      assert.deepEqual(waypointDueOnDate({ ...base, date: '2026-03-16' }), {
        due: true, reason: 'due-on-route', dueRoutes: [7, 9], needsAnchor: false,
      });
      assert.deepEqual(waypointDueOnDate({ ...base, date: '2026-03-09' }).reason, 'not-this-day');
      assert.deepEqual(waypointDueOnDate({ ...base, date: '2026-03-16', seasonActive: false }), {
        due: false, reason: 'seasonal-or-inactive', dueRoutes: [], needsAnchor: false,
      });
      assert.deepEqual(waypointDueOnDate({ frequency: 'biweekly', routes: [], date: '2026-03-09' }), {
        due: true, reason: 'biweekly-no-anchor', dueRoutes: [], needsAnchor: true,
      });
    });

    test('month grids: four, five and six weeks of consecutive days', testLimit, () => {
      const cases = [
        // year, month index, weeks, first cell, last cell
        [2027, 1, 4, '2027-02-01', '2027-02-28'],
        [2026, 2, 6, '2026-02-23', '2026-04-05'],
        [2026, 10, 6, '2026-10-26', '2026-12-06'],
        [2026, 3, 5, '2026-03-30', '2026-05-03'],
      ];
      for (const [year, month, weeks, first, last] of cases) {
        const grid = buildMonthGrid(year, month);
        const cells = grid.flat();
        assert.equal(grid.length, weeks, `${year}-${month + 1}`);
        assert.equal(cells[0].date, first);
        assert.equal(cells.at(-1).date, last);
        for (const week of grid) assert.deepEqual(week.map((c) => c.weekday), WEEKDAY_CODES);
        for (let i = 1; i < cells.length; i += 1) {
          const next = toLocalDate(cells[i - 1].date);
          next.setDate(next.getDate() + 1);
          assert.equal(cells[i].date, formatLocalDate(next), `${year}-${month + 1} cell ${i}`);
        }
        const inMonth = cells.filter((c) => c.inMonth);
        assert.equal(inMonth[0].day, 1);
        assert.equal(inMonth.length, new Date(year, month + 1, 0, 12).getDate());
        assert.ok(inMonth.every((c) => Number(c.date.slice(5, 7)) === month + 1));
      }
      assert.deepEqual(buildMonthGrid(2026, 2)[0][6], { date: '2026-03-01', day: 1, inMonth: true, weekday: 'Sun' });
      assert.equal(buildMonthGrid(2026, 2)[0][0].inMonth, false);
    });

    test('cadence labels and sentences', testLimit, () => {
      const labels = [
        ['biweekly', 'Biweekly'], ['Bi-Weekly', 'Biweekly'], [' MONTHLY ', 'Monthly'],
        ['weekly', 'Weekly'], ['fortnightly', 'Weekly'], [null, 'Weekly'],
      ];
      for (const [input, label] of labels) assert.equal(shortCadenceLabel(input), label, String(input));
      const sentences = [
        describeCadence('weekly'),
        describeCadence('biweekly', '2026-01-07'),
        describeCadence('biweekly'),
        describeCadence('monthly', '2026-01-29'),
        describeCadence('monthly'),
        describeCadence('<b>odd</b>'),
      ];
      for (const sentence of sentences) assert.match(sentence, /^[A-Z].*\.$/);
      assert.match(sentences[1], /2026-01-05/);
      assert.match(sentences[3], /last occurrence/);
    });
  });
}
