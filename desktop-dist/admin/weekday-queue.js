// Weekday saves of one route run one after another, and each toggle starts from the
// days last asked for, not from the saved row: two quick toggles then store both
// days instead of the second overwriting the first. Routes do not wait for each other.
import { normalizeWeekdays } from '../shared/scheduling.js';

// `save(routeNumber, days)` stores the days and answers a promise (its result is
// passed back to the caller of `request`).
export function createWeekdaySaveQueue(save) {
  const routes = new Map(); // route number -> { tail, pending, wanted }

  function entry(routeNumber) {
    if (!routes.has(routeNumber)) routes.set(routeNumber, { tail: Promise.resolve(), pending: 0, wanted: null });
    return routes.get(routeNumber);
  }

  // Queues a save of `days` for the route; answers the save's result.
  function request(routeNumber, days) {
    const slot = entry(routeNumber);
    const next = normalizeWeekdays(days);
    slot.wanted = next;
    slot.pending += 1;
    const run = slot.tail.then(() => save(routeNumber, next));
    const settle = () => {
      slot.pending -= 1;
      if (slot.pending === 0) routes.delete(routeNumber);
    };
    slot.tail = run.then(settle, settle);
    return run;
  }

  return {
    request,
    // Adds or removes `day` from the days last asked for (else `savedDays`) and queues
    // the save.
    toggle(routeNumber, day, savedDays) {
      const base = routes.get(routeNumber)?.wanted ?? normalizeWeekdays(savedDays);
      const days = base.includes(day) ? base.filter((d) => d !== day) : [...base, day];
      return request(routeNumber, days);
    },
    wanted: (routeNumber) => routes.get(routeNumber)?.wanted ?? null,
  };
}
