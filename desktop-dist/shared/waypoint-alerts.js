// Stop alerts (a short warning the office attaches to a stop, such as a dog or a low
// wire): one normal form for storing, listing and showing them.

export const ALERT_MAX_LENGTH = 240;

// White-space runs become one blank, the ends are trimmed, the text is cut to 240
// characters; a missing value gives the empty text.
export function normalizeAlert(value) {
  if (value === null || value === undefined) return '';
  return String(value).replace(/\s+/g, ' ').trim().slice(0, ALERT_MAX_LENGTH);
}

export function hasAlert(waypoint) {
  return normalizeAlert(waypoint?.alert) !== '';
}
