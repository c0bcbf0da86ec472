// Which routes run on a date and which stops are due on it. Plain records in, plain
// records out: no page, storage or backend access, so the driver app, the dashboard and
// the admin calendar all decide the same way and node can test it.
//
// Dates travel as local calendar dates "YYYY-MM-DD". Inside, a date is that local day at
// 12:00, so adding days or comparing weeks across a daylight-saving change never lands
// on a neighbouring day.

export const WEEKDAY_CODES = Object.freeze(['Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat', 'Sun']);

const DAY_MS = 24 * 60 * 60 * 1000;
const WEEK_MS = 7 * DAY_MS;
const DATE_TEXT = /^(\d{4})-(\d{2})-(\d{2})/;
const ORDINAL_WORDS = ['first', 'second', 'third', 'fourth', 'last'];
const WEEKDAY_NAMES = ['Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday', 'Sunday'];

// A list already in that form (codes in week order, each once) is the common case:
// copied as it is, without building the set.
function inWeekOrder(list) {
  let last = -1;
  for (const entry of list) {
    const at = WEEKDAY_CODES.indexOf(entry);
    if (at <= last) return false;
    last = at;
  }
  return true;
}

export function normalizeWeekdays(list) {
  if (!Array.isArray(list)) return [];
  if (inWeekOrder(list)) return list.slice();
  const present = new Set(
    list.filter((entry) => typeof entry === 'string').map((entry) => entry.trim()),
  );
  return WEEKDAY_CODES.filter((code) => present.has(code));
}

export function routeHasWeekdays(list) {
  return normalizeWeekdays(list).length > 0;
}

function noonOf(year, monthIndex, day) {
  const date = new Date(year, monthIndex, day, 12, 0, 0, 0);
  return Number.isNaN(date.getTime()) ? null : date;
}

// Month and day are not range-checked: "2026-02-30" is 2 March, as calendar arithmetic
// rolls it.
export function toLocalDate(value) {
  if (value instanceof Date) {
    if (Number.isNaN(value.getTime())) return null;
    return noonOf(value.getFullYear(), value.getMonth(), value.getDate());
  }
  if (typeof value !== 'string') return null;
  const match = DATE_TEXT.exec(value);
  if (!match) return null;
  return noonOf(Number(match[1]), Number(match[2]) - 1, Number(match[3]));
}

const pad2 = (n) => String(n).padStart(2, '0');

export function formatLocalDate(value) {
  const date = toLocalDate(value);
  if (!date) return '';
  return `${String(date.getFullYear()).padStart(4, '0')}-${pad2(date.getMonth() + 1)}-${pad2(date.getDate())}`;
}

// Monday-first index 0..6 of a noon date.
function mondayIndex(date) {
  return (date.getDay() + 6) % 7;
}

export function weekdayCodeForDate(value) {
  const date = toLocalDate(value);
  return date ? WEEKDAY_CODES[mondayIndex(date)] : null;
}

export function startOfWeekMonday(value) {
  const date = toLocalDate(value);
  if (!date) return null;
  return noonOf(date.getFullYear(), date.getMonth(), date.getDate() - mondayIndex(date));
}

// Rounded, because a week that spans a clock change is an hour longer or shorter.
export function weeksBetweenMondays(first, second) {
  const a = startOfWeekMonday(first);
  const b = startOfWeekMonday(second);
  if (!a || !b) return null;
  return Math.round((b.getTime() - a.getTime()) / WEEK_MS);
}

export function weekdayOrdinalInMonth(value) {
  const date = toLocalDate(value);
  return date ? Math.floor((date.getDate() - 1) / 7) + 1 : null;
}

function daysInMonth(date) {
  return new Date(date.getFullYear(), date.getMonth() + 1, 0, 12).getDate();
}

export function routeRunsOnDate(weekdays, value) {
  const codes = normalizeWeekdays(weekdays);
  if (codes.length === 0) return false;
  const code = weekdayCodeForDate(value);
  return code !== null && codes.includes(code);
}

export function routeRunsOnDateOrUnscheduled(weekdays, value) {
  return routeHasWeekdays(weekdays) ? routeRunsOnDate(weekdays, value) : true;
}

function normalizeFrequency(frequency) {
  if (frequency === undefined || frequency === null) return 'weekly';
  return String(frequency).toLowerCase().replace(/[-\s]/g, '');
}

const verdict = (due, reason, needsAnchor = false) => ({ due, reason, needsAnchor });

// Incomplete data leans to due: a stop is never hidden from a driver for want of an
// anchor date or for a frequency this code does not know.
export function stopCadenceOnDate({ frequency, cadence_anchor_date: anchorText } = {}, value) {
  const date = toLocalDate(value);
  if (!date) return verdict(false, 'invalid-date');
  const kind = normalizeFrequency(frequency);
  const anchor = toLocalDate(anchorText);

  if (kind === 'weekly' || kind === '') return verdict(true, 'weekly');

  if (kind === 'biweekly') {
    if (!anchor) return verdict(true, 'biweekly-no-anchor', true);
    // A date before the anchor gives a negative count; its parity counts the same.
    const even = Math.abs(weeksBetweenMondays(anchor, date)) % 2 === 0;
    return verdict(even, even ? 'biweekly-on' : 'biweekly-off');
  }

  if (kind === 'monthly') {
    const wanted = anchor ? weekdayOrdinalInMonth(anchor) : 1;
    // A fifth occurrence exists in only some months; an anchor there means the last
    // such day of every month, the one in its final seven days.
    const due =
      wanted === 5
        ? date.getDate() + 7 > daysInMonth(date)
        : weekdayOrdinalInMonth(date) === wanted;
    return verdict(due, due ? 'monthly-on' : 'monthly-off', !anchor);
  }

  return verdict(true, 'unknown-frequency');
}

export function stopDueOnRouteDate({
  routeWeekdays,
  frequency,
  cadence_anchor_date,
  date,
  seasonActive = true,
} = {}) {
  const scheduled = routeHasWeekdays(routeWeekdays);
  if (seasonActive === false) {
    return { ...verdict(false, 'seasonal-or-inactive'), routeRuns: false, scheduled };
  }
  if (!routeRunsOnDateOrUnscheduled(routeWeekdays, date)) {
    return { ...verdict(false, 'route-off-day'), routeRuns: false, scheduled };
  }
  return { ...stopCadenceOnDate({ frequency, cadence_anchor_date }, date), routeRuns: true, scheduled };
}

export function filterStopsForRunDate(stops, routeWeekdays, date, { seasonActiveFn } = {}) {
  if (!Array.isArray(stops)) return [];
  return stops.filter(
    (stop) =>
      Boolean(stop?.is_home) ||
      stopDueOnRouteDate({
        routeWeekdays,
        frequency: stop?.frequency,
        cadence_anchor_date: stop?.cadence_anchor_date,
        date,
        seasonActive: typeof seasonActiveFn === 'function' ? seasonActiveFn(stop) : true,
      }).due,
  );
}

export function routesForDate(routes, date, { includeUnscheduled = false } = {}) {
  if (!Array.isArray(routes)) return [];
  return routes.filter((route) =>
    routeHasWeekdays(route?.weekdays) ? routeRunsOnDate(route.weekdays, date) : includeUnscheduled,
  );
}

export function buildMonthGrid(year, month) {
  const first = noonOf(year, month, 1);
  if (!first) return [];
  const start = startOfWeekMonday(first);
  const weeks = [];
  for (let w = 0; w < 6; w += 1) {
    const week = [];
    for (let d = 0; d < 7; d += 1) {
      const day = noonOf(start.getFullYear(), start.getMonth(), start.getDate() + w * 7 + d);
      week.push({
        date: formatLocalDate(day),
        day: day.getDate(),
        inMonth: day.getMonth() === first.getMonth() && day.getFullYear() === first.getFullYear(),
        weekday: WEEKDAY_CODES[d],
      });
    }
    weeks.push(week);
  }
  while (weeks.length > 4 && !weeks.at(-1).some((cell) => cell.inMonth)) weeks.pop();
  return weeks;
}

export function shortCadenceLabel(frequency) {
  const kind = normalizeFrequency(frequency);
  if (kind === 'biweekly') return 'Biweekly';
  if (kind === 'monthly') return 'Monthly';
  return 'Weekly';
}

export function waypointDueOnDate({
  date,
  frequency,
  cadence_anchor_date,
  routes,
  seasonActive = true,
} = {}) {
  if (seasonActive === false) {
    return { due: false, reason: 'seasonal-or-inactive', dueRoutes: [], needsAnchor: false };
  }
  const list = Array.isArray(routes) ? routes : [];
  if (list.length === 0) {
    const alone = stopDueOnRouteDate({ routeWeekdays: [], frequency, cadence_anchor_date, date });
    return { due: alone.due, reason: alone.reason, dueRoutes: [], needsAnchor: alone.needsAnchor };
  }
  const dueRoutes = list
    .filter(
      (route) =>
        stopDueOnRouteDate({ routeWeekdays: route?.weekdays, frequency, cadence_anchor_date, date }).due,
    )
    .map((route) => route.route_number);
  const due = dueRoutes.length > 0;
  return { due, reason: due ? 'due-on-route' : 'not-this-day', dueRoutes, needsAnchor: false };
}

export function describeCadence(frequency, anchor) {
  const kind = normalizeFrequency(frequency);
  const anchorDate = toLocalDate(anchor);
  if (kind === 'weekly' || kind === '') return 'Every week on the route days.';
  if (kind === 'biweekly') {
    if (!anchorDate) return 'Every other week, but no start date is set, so it is due every week until one is.';
    return `Every other week on the route days, counting from the week of ${formatLocalDate(
      startOfWeekMonday(anchorDate),
    )}.`;
  }
  if (kind === 'monthly') {
    if (!anchorDate) {
      return 'Once a month, on the first occurrence of each route day in the month (no start date is set).';
    }
    const ordinal = ORDINAL_WORDS[weekdayOrdinalInMonth(anchorDate) - 1];
    const day = `${WEEKDAY_NAMES[mondayIndex(anchorDate)]} ${formatLocalDate(anchorDate)}`;
    return `Once a month, on the ${ordinal} occurrence of each route day in the month (as on ${day}).`;
  }
  return `Unknown frequency "${String(frequency)}", so it is due on every route day.`;
}
