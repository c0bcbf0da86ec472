// Turn-by-turn rules of the driver app, as pure functions: maneuver texts and icons,
// distance and time texts, the current and next step of a leg from the truck's
// position, when a maneuver is spoken, and which synthetic voice speaks.
import { getDistanceMeters, lengthBetweenVertices, snapToRoute } from './route-geometry.js';

export const VOICE_APPROACH_MI = 0.25;
export const VOICE_APPROACH_M = VOICE_APPROACH_MI * 1609.344;
export const VOICE_APPROACH_MIN_M = 12;
export const VOICE_KEY = 'quorvanel_voice';
export const VOICE_NAME_KEY = 'quorvanel_voice_name';

const TURN_ROWS = [
  ['sharp left', '↰', 'Sharp left onto'],
  ['sharp right', '↱', 'Sharp right onto'],
  ['slight left', '↖', 'Slight left onto'],
  ['slight right', '↗', 'Slight right onto'],
  ['left', '↰', 'Turn left onto'],
  ['right', '↱', 'Turn right onto'],
  ['uturn', '↩', 'U-turn onto'],
];

export function formatManeuver(type, modifier, roadName, currentRoad) {
  const mod = String(modifier ?? '');
  const name = roadName ? String(roadName) : 'the road';
  const has = (word) => mod.includes(word);
  switch (type) {
    case 'arrive':
      return { icon: '📍', text: `Arrive at ${name}` };
    case 'depart':
      return { icon: '🚀', text: `Head on ${name}` };
    case 'turn':
    case 'end of road': {
      const row = TURN_ROWS.find(([word]) => has(word));
      return row ? { icon: row[1], text: `${row[2]} ${name}` } : { icon: '→', text: `Turn onto ${name}` };
    }
    case 'merge':
      return { icon: '⇄', text: `Merge onto ${name}` };
    case 'on ramp':
    case 'off ramp':
    case 'ramp':
      return has('left') ? { icon: '↰', text: `Take ramp left onto ${name}` } : { icon: '↗', text: `Take ramp onto ${name}` };
    case 'fork': {
      const dir = has('left') ? 'left' : has('right') ? 'right' : '';
      return { icon: '⇉', text: `Fork ${dir} onto ${name}` };
    }
    case 'roundabout':
    case 'rotary':
      return { icon: '↻', text: `Roundabout onto ${name}` };
    case 'continue':
    case 'new name': {
      const other = roadName && String(roadName) !== String(currentRoad ?? '');
      return { icon: '↑', text: other ? `Continue onto ${name}` : `Continue on ${name}` };
    }
    case 'notification':
      return { icon: 'ℹ️', text: name };
    default:
      if (has('left')) return { icon: '↰', text: `Left onto ${name}` };
      if (has('right')) return { icon: '↱', text: `Right onto ${name}` };
      return { icon: '→', text: name };
  }
}

export function formatDistance(meters) {
  const m = Number(meters) || 0;
  const mi = m / 1609.34;
  if (m < 160 || mi < 0.1) return `${Math.round(m * 3.28084)} ft`;
  if (mi < 10) return `${mi.toFixed(1)} mi`;
  return `${Math.round(mi)} mi`;
}

export function formatEta(seconds) {
  const s = Number(seconds);
  if (seconds === null || seconds === undefined || !Number.isFinite(s) || s < 0) return '';
  const min = Math.round(Math.round(s) / 60);
  if (min < 60) return `${min}m`;
  return `${Math.floor(min / 60)}h ${min % 60}m`;
}

// One leg's steps as one [lon, lat] list, with each step's first index in it. The bar
// is recomputed on every fix over the same leg, so the list is kept per leg object
// (read-only; a route is replaced, never edited in place).
const flatCache = new WeakMap();

export function flattenLegSteps(leg) {
  if (leg && typeof leg === 'object') {
    const cached = flatCache.get(leg);
    if (cached && cached.stepCount === (leg.steps?.length ?? 0)) return cached;
  }
  const coords = [];
  const starts = [];
  for (const step of leg?.steps ?? []) {
    starts.push(coords.length);
    const list = step?.geometry?.coordinates;
    if (Array.isArray(list)) for (const c of list) coords.push(c);
  }
  const flat = { coords, starts, stepCount: starts.length };
  if (leg && typeof leg === 'object') flatCache.set(leg, flat);
  return flat;
}

const typeOf = (step) => step?.maneuver?.type;
const lowerFirst = (text) => (text ? text[0].toLowerCase() + text.slice(1) : text);

// The bar's contents for the truck at (lat, lon) on `leg`, or null for the resting
// panel. Answers { icon, distanceM, text, then, stepIndex, remainingM, etaS }.
export function computeDirections(leg, lat, lon, speedMps) {
  const steps = leg?.steps;
  if (!Array.isArray(steps) || steps.length === 0) return null;
  const { coords, starts } = flattenLegSteps(leg);
  if (coords.length < 2) return null;
  const snap = snapToRoute(lat, lon, coords);
  if (!snap) return null;

  let current = 0;
  for (let i = 0; i < steps.length; i++) if (starts[i] <= snap.segIndex) current = i;
  let next = -1;
  for (let i = current + 1; i < steps.length; i++) {
    const type = typeOf(steps[i]);
    if (type && type !== 'arrive') {
      next = i;
      break;
    }
  }
  if (next < 0) next = typeOf(steps[steps.length - 1]) === 'arrive' ? steps.length - 1 : Math.min(current + 1, steps.length - 1);
  const nextStep = steps[next];
  const nextStart = starts[next];

  const segEnd = coords[Math.min(snap.segIndex + 1, coords.length - 1)];
  const toSegEnd = getDistanceMeters(snap.lat, snap.lon, segEnd[1], segEnd[0]);
  let distanceM = Math.max(0, toSegEnd + lengthBetweenVertices(coords, snap.segIndex + 1, nextStart));
  const loc = nextStep?.maneuver?.location;
  if (snap.segIndex >= nextStart && Array.isArray(loc) && loc.length >= 2) {
    distanceM = getDistanceMeters(lat, lon, loc[1], loc[0]);
  }
  const man = formatManeuver(
    typeOf(nextStep) ?? 'continue',
    nextStep?.maneuver?.modifier ?? '',
    nextStep?.name,
    steps[current]?.name ?? '',
  );

  let then = '';
  for (let i = next + 1; i < steps.length; i++) {
    const type = typeOf(steps[i]);
    if (!type || type === 'arrive') continue;
    const after = formatManeuver(type, steps[i].maneuver.modifier ?? '', steps[i].name, nextStep?.name ?? '');
    const gap = lengthBetweenVertices(coords, nextStart, starts[i]);
    then = `Then ${after.icon} ${lowerFirst(after.text)}${gap > 10 ? ` in ${formatDistance(gap)}` : ''}`;
    break;
  }

  const remainingM = toSegEnd + lengthBetweenVertices(coords, snap.segIndex + 1, coords.length - 1);
  let etaS = null;
  if (Number.isFinite(speedMps) && speedMps > 1) etaS = remainingM / speedMps;
  else if (typeof leg.duration === 'number' && Number.isFinite(leg.duration) && leg.distance > 0) {
    etaS = leg.duration * (remainingM / leg.distance);
  }
  return { icon: man.icon, distanceM, text: man.text, then, stepIndex: next, remainingM, etaS };
}

export function nextStopText(label, remainingM) {
  return `Next: ${label || 'Next stop'} • ${formatDistance(remainingM)}`;
}

export function createTurnVoiceState() {
  return { key: null, approachAnnounced: false };
}

export function resetTurnVoiceState(state) {
  state.key = null;
  state.approachAnnounced = false;
}

// What to say for this directions update, or null. A new maneuver is spoken at once
// (except the first after a reset); the same one once more on its approach.
export function turnVoiceUtterance(state, { legIdx, stepIdx, text, distM, voiceOn }) {
  if (!text || !(stepIdx >= 0)) return null;
  const key = `${legIdx}:${stepIdx}`;
  if (key !== state.key) {
    const hadKey = state.key !== null;
    state.key = key;
    state.approachAnnounced = false;
    return voiceOn && hadKey ? text : null;
  }
  if (state.approachAnnounced || !voiceOn) return null;
  if (!(distM <= VOICE_APPROACH_M) || distM < VOICE_APPROACH_MIN_M) return null;
  state.approachAnnounced = true;
  return `In a quarter mile, ${text}`;
}

const QUALITY = /enhanced|premium|personal|neural|wavenet/;
const MS_NAMES = ['aria', 'jenny', 'guy', 'sonia', 'michelle', 'ryan'];
const APPLE_NAMES = ['samantha', 'aaron', 'nicky', 'shelley', 'flo', 'tessa', 'karen', 'moira', 'veena'];
const POOR = ['compact', 'robot', 'zarvox', 'bad'];

// A voice's fitness for reading directions; null for a voice that is not English.
export function _scoreVoiceForNavigation(voice) {
  const name = String(voice?.name ?? '').toLowerCase();
  const lang = String(voice?.lang ?? '').toLowerCase();
  if (!lang.startsWith('en')) return null;
  let score = 0;
  if (QUALITY.test(name)) score += 150;
  if (voice.localService) score += 45;
  if (name.includes('google') && (/english/.test(lang) || /en-/.test(lang))) score += 40;
  if (name.includes('microsoft') && MS_NAMES.some((n) => name.includes(n))) score += 35;
  if (APPLE_NAMES.some((n) => name.includes(n))) score += 28;
  if (name.includes('siri')) score += 20;
  if (POOR.some((n) => name.includes(n))) score -= 100;
  return score;
}

export function chooseNavigationVoice(voices, pinnedName) {
  const list = Array.isArray(voices) ? voices : [];
  if (pinnedName && list.length > 0) {
    const pinned = list.find((v) => v.name === pinnedName);
    if (pinned) return pinned;
  }
  let best = null;
  let bestScore = -Infinity;
  for (const v of list) {
    const score = _scoreVoiceForNavigation(v);
    if (score !== null && score > bestScore) {
      best = v;
      bestScore = score;
    }
  }
  return best ?? list[0] ?? null;
}
