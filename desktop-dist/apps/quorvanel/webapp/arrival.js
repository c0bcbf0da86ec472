// Arrival detection: every unserviced stop is a candidate at its own radius (the one
// drawn around the target and shown in the "Arrive" readout), home completes the route
// once all are serviced, the driver's radius bias and its sheet, and the manual ARRIVED
// button.
import { state } from './state.js';
import { hooks } from './hooks.js';
import { setArrivalRadiusData } from './map-view.js';
import { getDistanceMeters } from './route-geometry.js';
import { buildDisplayList, formatWaypointLabel } from './stop-records.js';
import { getCachedRouteData } from './route-line.js';
import { saveProgress } from './progress.js';
import { renderWaypointList } from './stop-list.js';
import { updateStopHud } from './hud.js';
import { textEl } from './markup.js';
import { findArrivedCustomerStop, findArrivedReturnHome, stopIdentity } from '../../../shared/any-order-nav.js';
import { isArrivalPickupPopupActive } from '../../../shared/arrival-hooks.js';
import {
  ARRIVAL_RADIUS_BIAS_DEFAULT,
  ARRIVAL_RADIUS_BIAS_STORAGE_KEY,
  ARRIVAL_RADIUS_DEFAULT_M,
  _circleAsPolygon,
  _clampRadiusBias,
  buildArrivalContexts,
  radiusBreakdown,
  readStoredBias,
  staticRadiusFor,
} from './arrival-rules.js';

const SHEET_CLOSE_MS = 280;

function readBias() {
  try {
    return readStoredBias(localStorage.getItem(ARRIVAL_RADIUS_BIAS_STORAGE_KEY));
  } catch {
    return ARRIVAL_RADIUS_BIAS_DEFAULT;
  }
}

Object.assign(state, {
  arrivalRadiusBias: readBias(),
  arrivalContextByWaypointId: new Map(),
  _arrivalPrevById: {},
  arrivalPopupShown: false,
  _activeArrival: null,
});

export function getStaticArrivalRadiusMeters(wp) {
  if (!wp) return staticRadiusFor(null, state.arrivalRadiusBias, false);
  return staticRadiusFor(state.arrivalContextByWaypointId.get(wp.id) ?? null, state.arrivalRadiusBias);
}

export const getEffectiveArrivalRadiusMeters = getStaticArrivalRadiusMeters;

function routeLineCoords() {
  const own = state.routeData?.geometry?.coordinates;
  if (Array.isArray(own) && own.length >= 2) return own;
  const cached = getCachedRouteData()?.geometry?.coordinates;
  return Array.isArray(cached) && cached.length >= 2 ? cached : null;
}

export function recomputeArrivalContexts() {
  state.arrivalContextByWaypointId = buildArrivalContexts(state.waypoints, routeLineCoords());
}

export function _resetArrivalHysteresis() {
  state._arrivalPrevById = {};
}

export function getCurrentTargetRadii() {
  if (!state.waypoints.length) return null;
  const list = buildDisplayList(state.waypoints);
  const target = list[state.currentStopIndex];
  if (!target) return null;
  const ctx = state.arrivalContextByWaypointId.get(target.id) ?? null;
  const staticRadius = getStaticArrivalRadiusMeters(target);
  return { target, ctx, baseRadius: ctx ? ctx.baseRadius : ARRIVAL_RADIUS_DEFAULT_M, staticRadius, effectiveRadius: staticRadius };
}

export function checkArrival(userLat, userLon) {
  if (state.captureMode || !state.waypoints.length) return;
  if (state.arrivalPopupShown && state.routeStarted) return;
  const list = buildDisplayList(state.waypoints);
  if (list.length === 0) return;
  if (!state.routeStarted) {
    hooks.presentRouteStartPrompt();
    return;
  }
  const args = {
    lat: userLat,
    lon: userLon,
    displayList: list,
    servicedIds: state.servicedStopIds,
    radiusFn: getEffectiveArrivalRadiusMeters,
    distanceFn: getDistanceMeters,
    prevById: state._arrivalPrevById,
  };
  const arrived = findArrivedCustomerStop(args);
  if (arrived) {
    if (arrived.index !== state.currentStopIndex) {
      state.currentStopIndex = arrived.index;
      saveProgress();
      renderWaypointList();
      updateStopHud();
      updateMarkArrivedVisibility();
      updateArrivalRadiusVisual();
    }
    hooks.showArrivalPopup(arrived.stop, arrived.index, list.length);
    return;
  }
  const home = findArrivedReturnHome(args);
  if (home) {
    state.currentStopIndex = home.index;
    hooks.showRouteCompletePopup(home.stop);
  }
}

// Outside the popups: a jump or a start lets the next arrival open its popup again.
// An arrival popup on screen keeps the check quiet until it is confirmed.
function allowArrivalPopupAgain() {
  if (!isArrivalPickupPopupActive(document)) state.arrivalPopupShown = false;
}

export function updateArrivalRadiusVisual() {
  const radii = getCurrentTargetRadii();
  if (state.mapLoaded) {
    const feature = radii && Number.isFinite(radii.staticRadius)
      ? _circleAsPolygon(radii.target.lat, radii.target.lon, radii.staticRadius)
      : null;
    setArrivalRadiusData({ type: 'FeatureCollection', features: feature ? [feature] : [] });
  }
  const readout = document.getElementById('nav-arrive');
  if (readout) {
    readout.textContent = radii ? `Arrive ${Math.round(radii.staticRadius)}m` : 'Arrive --';
    readout.classList.toggle('has-bias', Math.abs(state.arrivalRadiusBias - 1) > 0.01);
  }
  if (sheetOpen) renderSheet();
}

export function setArrivalRadiusBias(value, { persist = true, redraw = true } = {}) {
  const next = _clampRadiusBias(value);
  if (Math.abs(next - state.arrivalRadiusBias) < 0.005) return;
  state.arrivalRadiusBias = next;
  if (persist) {
    try {
      localStorage.setItem(ARRIVAL_RADIUS_BIAS_STORAGE_KEY, String(next));
    } catch {
      // the bias holds for this page's life
    }
  }
  if (redraw) updateArrivalRadiusVisual();
}

// ARRIVED: the manual arrival at the target, wherever the truck is.
function targetForManualArrival() {
  if (!state.routeStarted) return null;
  const list = buildDisplayList(state.waypoints);
  const entry = list[state.currentStopIndex];
  if (!entry || entry.isHome || entry.isReturnHome) return null;
  const id = stopIdentity(entry);
  if (id !== null && state.servicedStopIds.has(id)) return null;
  return { entry, list };
}

export function updateMarkArrivedVisibility() {
  const button = document.getElementById('mark-arrived-btn');
  if (button) button.hidden = !targetForManualArrival() || state.arrivalPopupShown;
}

// The radius sheet.
let sheetOpen = false;
let closeTimer = null;
let sheetParts = null;

function buildSheet(sheet) {
  sheet.replaceChildren();
  sheet.classList.add('arrival-radius-sheet');
  const header = textEl('div', 'arrival-radius-header');
  header.append(textEl('span', 'arrival-radius-title', 'Arrival radius'));
  const close = textEl('button', 'arrival-radius-close', '×');
  close.type = 'button';
  close.setAttribute('aria-label', 'Close');
  header.append(close);
  const value = textEl('div', 'arrival-radius-value', '-- m');
  const target = textEl('div', 'arrival-radius-target', 'no active stop');
  const breakdown = textEl('div', 'arrival-radius-breakdown', '');
  const biasLabel = textEl('div', 'arrival-radius-bias', '');
  const row = textEl('div', 'arrival-radius-slider-row');
  const slider = textEl('input', 'arrival-radius-slider');
  Object.assign(slider, { type: 'range', min: '50', max: '200', step: '5' });
  slider.value = String(Math.round(state.arrivalRadiusBias * 100));
  row.append(textEl('span', 'arrival-radius-tighter', 'tighter'), slider, textEl('span', 'arrival-radius-looser', 'looser'));
  const reset = textEl('button', 'arrival-radius-reset', 'Reset to auto');
  reset.type = 'button';
  sheet.append(header, value, target, breakdown, biasLabel, row, reset);
  close.addEventListener('click', (event) => {
    event.stopPropagation();
    closeArrivalRadiusSheet();
  });
  slider.addEventListener('input', () => setArrivalRadiusBias(Number(slider.value) / 100));
  reset.addEventListener('click', (event) => {
    event.stopPropagation();
    setArrivalRadiusBias(ARRIVAL_RADIUS_BIAS_DEFAULT);
    slider.value = '100';
  });
  return { value, target, breakdown, biasLabel, slider, reset };
}

function renderSheet() {
  if (!sheetParts) return;
  const radii = getCurrentTargetRadii();
  const bias = state.arrivalRadiusBias;
  sheetParts.value.textContent = radii ? `${Math.round(radii.staticRadius)} m` : '-- m';
  sheetParts.target.textContent = radii ? `to ${formatWaypointLabel(radii.target) || 'next stop'}` : 'no active stop';
  sheetParts.breakdown.textContent = radiusBreakdown({ ...(radii ?? {}), target: radii?.target, bias });
  sheetParts.biasLabel.textContent = `Bias ${bias.toFixed(2)}×`;
  sheetParts.reset.disabled = Math.abs(bias - 1) <= 0.01;
  const shown = String(Math.round(bias * 100));
  if (sheetParts.slider.value !== shown) sheetParts.slider.value = shown;
}

export function openArrivalRadiusSheet() {
  const sheet = document.getElementById('arrival-radius-sheet');
  if (!sheet) return;
  clearTimeout(closeTimer);
  closeTimer = null;
  sheetOpen = true;
  sheet.hidden = false;
  requestAnimationFrame(() => sheet.classList.add('open'));
  renderSheet();
}

export function closeArrivalRadiusSheet() {
  const sheet = document.getElementById('arrival-radius-sheet');
  if (!sheet) return;
  sheetOpen = false;
  sheet.classList.remove('open');
  clearTimeout(closeTimer);
  closeTimer = setTimeout(() => {
    sheet.hidden = true;
    closeTimer = null;
  }, SHEET_CLOSE_MS);
}

function setupArrivalRadiusSheet() {
  const sheet = document.getElementById('arrival-radius-sheet');
  if (sheet) sheetParts = buildSheet(sheet);
  document.getElementById('nav-arrive')?.addEventListener('click', (event) => {
    event.stopPropagation();
    if (sheetOpen) closeArrivalRadiusSheet();
    else openArrivalRadiusSheet();
  });
  document.getElementById('mark-arrived-btn')?.addEventListener('click', (event) => {
    event.stopPropagation();
    const found = targetForManualArrival();
    if (found) hooks.showArrivalPopup(found.entry, state.currentStopIndex, found.list.length);
  });
  updateArrivalRadiusVisual();
}

Object.assign(hooks, {
  checkArrival,
  recomputeArrivalContexts,
  resetArrivalHysteresis: _resetArrivalHysteresis,
  drawArrivalCircle: updateArrivalRadiusVisual,
  allowArrivalPopupAgain,
  updateMarkArrivedButton: updateMarkArrivedVisibility,
  setupArrivalRadiusSheet,
});
