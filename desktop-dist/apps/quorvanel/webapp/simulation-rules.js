// Pure rules of simulated driving: manual steps, the auto-drive's frame step and its
// movement along the leg being driven, headings, the speed readout, the debug panel's
// placement, its keys, and the one-time grant that lets a console-launched simulation
// change a route's stop order.
import {
  LEG_ADVANCE_MERGE_ROUTE_M,
  LEG_ADVANCE_SKIP_ORIGIN_M,
  _pointAtDistAlong,
  _snapLegForward,
  ensureLegProgressSeed,
  getDistanceMeters,
  toLonLat,
} from './route-geometry.js';

export const SIM_MANUAL_STEP_M = 12;
export const SIM_DEFAULT_SPEED_MPS = 15;
export const SIM_MAX_FRAME_S = 0.2;
export const SIM_MIN_FRAME_S = 0.001;
// Flat-earth factor of the simulated movement.
export const SIM_M_PER_DEG = 111000;
const MPS_TO_MPH = 2.237;
const DEG = Math.PI / 180;
const DEGENERATE_DEG = 1e-12;

export function metresPerDegree(lat) {
  return { lat: SIM_M_PER_DEG, lon: SIM_M_PER_DEG * Math.cos(lat * DEG) };
}

// Degrees clockwise from north in 0..360 for a step of `northM`, `eastM` metres.
export function headingFromMetres(northM, eastM) {
  const deg = Math.atan2(eastM, northM) / DEG;
  return deg < 0 ? deg + 360 : deg;
}

const STEP_DIRECTIONS = { n: [1, 0], s: [-1, 0], e: [0, 1], w: [0, -1] };

// One manual step from [lat, lon]; null for an unknown direction.
export function manualStep([lat, lon], direction, stepM = SIM_MANUAL_STEP_M) {
  const dir = STEP_DIRECTIONS[direction];
  if (!dir) return null;
  const k = metresPerDegree(lat);
  return [lat + (dir[0] * stepM) / k.lat, lon + (dir[1] * stepM) / k.lon];
}

// The speed slider's value in m/s; the default when it does not parse.
export function parseSimSpeed(value) {
  const n = Number.parseInt(String(value ?? ''), 10);
  return Number.isFinite(n) ? n : SIM_DEFAULT_SPEED_MPS;
}

export const simSpeedMphText = (mps) => `${Math.round(mps * MPS_TO_MPH)} mph`;

// Seconds of driving for a frame at `nowMs` after one at `prevMs` (0 = none yet):
// null for the first frame, capped so a late frame never makes the car jump.
export function frameSeconds(nowMs, prevMs) {
  if (!prevMs) return null;
  const dt = (nowMs - prevMs) / 1000;
  if (!(dt > 0)) return SIM_MIN_FRAME_S;
  return Math.min(dt, SIM_MAX_FRAME_S);
}

// Straight toward `target` ([lat, lon]) by at most `advanceM` metres, never past it.
export function straightToward([lat, lon], [tLat, tLon], advanceM) {
  const k = metresPerDegree(lat);
  const northM = (tLat - lat) * k.lat;
  const eastM = (tLon - lon) * k.lon;
  const angle = Math.atan2(eastM, northM);
  const step = Math.min(advanceM, getDistanceMeters(lat, lon, tLat, tLon));
  return {
    lat: lat + (step * Math.cos(angle)) / k.lat,
    lon: lon + (step * Math.sin(angle)) / k.lon,
    heading: headingFromMetres(northM, eastM),
  };
}

function segmentHeading(leg, segIndex) {
  const a = leg[segIndex];
  const b = leg[segIndex + 1];
  if (!a || !b) return null;
  const dLat = b[0] - a[0];
  const dLon = b[1] - a[1];
  if (Math.abs(dLat) <= DEGENERATE_DEG && Math.abs(dLon) <= DEGENERATE_DEG) return null;
  const k = metresPerDegree(a[0]);
  return headingFromMetres(dLat * k.lat, dLon * k.lon);
}

// One auto-drive step along the leg being driven (`leg` as [lat, lon] points, at least
// two). Moves the tracker's progress, which the solid line also reads, so the car and the
// line never disagree. Answers { lat, lon, heading } (heading null on a degenerate
// segment), or `null` when the car should drive straight toward `merge` instead
// (`{ merge: [lat, lon] }`).
export function stepAlongLeg(tracker, leg, legIndex, [lat, lon], advanceM) {
  const lonLat = toLonLat(leg);
  ensureLegProgressSeed(tracker, leg, legIndex, lat, lon, lonLat);
  if (tracker._legAdvanceFromStop) {
    const merge = _snapLegForward(lat, lon, lonLat, LEG_ADVANCE_SKIP_ORIGIN_M, Infinity);
    if (merge && merge.distFromRoute > LEG_ADVANCE_MERGE_ROUTE_M) {
      return { merge: [merge.lat, merge.lon] };
    }
    tracker._legAdvanceFromStop = false;
    if (merge) tracker._legProgressM = Math.max(tracker._legProgressM, merge.distAlongRoute);
  }
  tracker._legProgressM += advanceM;
  const point = _pointAtDistAlong(lonLat, tracker._legProgressM);
  return { lat: point.lat, lon: point.lon, heading: segmentHeading(leg, point.segIndex) };
}

// --- The debug panel ---------------------------------------------------------------

export const PANEL_MARGIN_PX = 8;
export const PANEL_DEFAULT_INSET_PX = 24;
export const PANEL_FALLBACK_HEIGHT_PX = 320;

// A position kept at least 8 px inside the window on every side.
export function clampPanelPosition({ left, top }, { width, height }, { innerWidth, innerHeight }) {
  const maxLeft = Math.max(PANEL_MARGIN_PX, innerWidth - width - PANEL_MARGIN_PX);
  const maxTop = Math.max(PANEL_MARGIN_PX, innerHeight - height - PANEL_MARGIN_PX);
  return {
    left: Math.min(Math.max(left, PANEL_MARGIN_PX), maxLeft),
    top: Math.min(Math.max(top, PANEL_MARGIN_PX), maxTop),
  };
}

// 24 px in from the left and above the bottom of the map area (`mapRect`), else of the
// window with the left edge at 320 px unless the sidebar is hidden.
export function defaultPanelPosition({ mapRect, panelHeight, sidebarHidden, innerHeight }) {
  const height = panelHeight > 0 ? panelHeight : PANEL_FALLBACK_HEIGHT_PX;
  if (mapRect) {
    return { left: mapRect.left + PANEL_DEFAULT_INSET_PX, top: mapRect.bottom - PANEL_DEFAULT_INSET_PX - height };
  }
  return { left: (sidebarHidden ? 0 : 320) + PANEL_DEFAULT_INSET_PX, top: innerHeight - PANEL_DEFAULT_INSET_PX - height };
}

const MOVE_KEYS = {
  ArrowUp: 'n',
  w: 'n',
  W: 'n',
  ArrowDown: 's',
  s: 's',
  S: 's',
  ArrowLeft: 'w',
  a: 'w',
  A: 'w',
  ArrowRight: 'e',
};

// What a key press does on the driver app: a move ("n", "s", "e", "w"), "panel" (the D
// key: shows or folds the debug panel), or null. D with a modifier is someone else's
// shortcut (Shift+D opens the sync overlay), so it is left alone.
export function simKeyAction({ key, shiftKey = false, ctrlKey = false, altKey = false, metaKey = false }, inTextField) {
  if (inTextField) return null;
  if (key === 'd' || key === 'D') return shiftKey || ctrlKey || altKey || metaKey ? null : 'panel';
  if (ctrlKey || altKey || metaKey) return null;
  return MOVE_KEYS[key] ?? null;
}

// --- The one-time grant of a console-launched simulation ---------------------------

export const SIM_GRANT_KEY = 'quorvanel_sim_grant';
export const SIM_GRANT_TTL_MS = 2 * 60 * 1000;

export function createSimGrant(routeNumber, nowMs, nonce) {
  return { nonce: String(nonce), routeNumber: Number(routeNumber), expiresAt: nowMs + SIM_GRANT_TTL_MS };
}

// Whether a stored grant (its JSON text) is the one this page was opened with: same
// nonce, same route, not expired.
export function grantMatches(text, { nonce, routeNumber, nowMs }) {
  if (!text || !nonce) return false;
  let grant;
  try {
    grant = JSON.parse(text);
  } catch {
    return false;
  }
  return (
    grant !== null &&
    typeof grant === 'object' &&
    typeof grant.nonce === 'string' &&
    grant.nonce === String(nonce) &&
    Number(grant.routeNumber) === Number(routeNumber) &&
    Number.isFinite(grant.expiresAt) &&
    nowMs <= grant.expiresAt
  );
}
