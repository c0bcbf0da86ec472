// The arrival popup's state rules, shared by its taps and the driver keypad so a key
// and a tap take the same path: what was collected, the extra cans, the stepper, the
// note; what the keypad's Next and Extras+ decide; and reading and showing the state on
// the popup's controls.
import {
  PICKUP_OUTCOME_COLLECTED,
  PICKUP_OUTCOME_NOTHING_OUT,
  DEFAULT_GALLONS_PER_CAN,
  buildPickupEventPayload,
} from './driver-events.js';

export { PICKUP_OUTCOME_COLLECTED, PICKUP_OUTCOME_NOTHING_OUT, DEFAULT_GALLONS_PER_CAN };
export const EXTRAS_TILE_MAX = 6;
export const EXTRAS_BUMP_MAX = 999;
export const STEPPER_MAX = 9999;

const finiteOr0 = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

export function createArrivalUiState(overrides = {}) {
  return {
    outcome: PICKUP_OUTCOME_COLLECTED,
    extrasKind: null,
    extraCans: 0,
    stepperOpen: false,
    stepperValue: 0,
    note: '',
    ...overrides,
  };
}

export function setOutcome(state, outcome) {
  if (outcome === PICKUP_OUTCOME_NOTHING_OUT)
    return { ...state, outcome: PICKUP_OUTCOME_NOTHING_OUT, extrasKind: null, extraCans: 0, stepperOpen: false };
  return { ...state, outcome: PICKUP_OUTCOME_COLLECTED };
}

export function setExtraCans(state, cans) {
  const n = typeof cans === 'number' && !Number.isNaN(cans) ? cans : 0;
  return { ...state, outcome: PICKUP_OUTCOME_COLLECTED, extrasKind: 'tile', extraCans: n, stepperOpen: false };
}

export function skipAndAdvance(state) {
  return { ...state, outcome: PICKUP_OUTCOME_COLLECTED, extrasKind: 'skip', extraCans: 0, stepperOpen: false };
}

export function openMoreThanStepper(state, value = 0) {
  const v = finiteOr0(value);
  return { ...state, extrasKind: 'stepper', stepperOpen: true, stepperValue: v, extraCans: v };
}

export const setStepperValue = openMoreThanStepper;

export function extraCansFromArrivalState(state) {
  if (state.outcome === PICKUP_OUTCOME_NOTHING_OUT) return 0;
  if (state.extrasKind === 'stepper' || state.stepperOpen) return finiteOr0(state.stepperValue);
  if (state.extrasKind === 'tile') return finiteOr0(state.extraCans);
  return 0;
}

export function arrivalHasCustomChoice(state) {
  return (
    state.outcome === PICKUP_OUTCOME_NOTHING_OUT ||
    ['tile', 'skip', 'stepper'].includes(state.extrasKind) ||
    Boolean(state.stepperOpen)
  );
}

// The keypad's Next: keep a choice the driver made, otherwise record Skip.
export function resolveSmartAdvance(state) {
  if (arrivalHasCustomChoice(state)) return { decision: 'persist-current', state };
  return { decision: 'skip-under-regular', state: skipAndAdvance(state) };
}

// The keypad's Extras+: one whole can more, the stepper past the tiles.
export function bumpExtraCans(state, { step = 1, cap = EXTRAS_BUMP_MAX, tileMax = EXTRAS_TILE_MAX } = {}) {
  const current = Math.max(0, Math.floor(extraCansFromArrivalState(state)));
  let next = Math.min(cap, current + step);
  if (step > 0 && next < 1) next = 1;
  const collected = { ...state, outcome: PICKUP_OUTCOME_COLLECTED };
  if (next > tileMax) return openMoreThanStepper(collected, next);
  return setExtraCans(collected, next);
}

export function pickupPayloadFromArrivalState(state, { waypoint, identity, sessionId, recordedAt, id } = {}) {
  return buildPickupEventPayload({
    id,
    waypoint,
    cans: extraCansFromArrivalState(state),
    note: state.note,
    outcome: state.outcome,
    identity,
    sessionId,
    recordedAt,
  });
}

// The pickup popup, not the start, restart, route-complete or capture popups that
// reuse its element id.
export function isArrivalPickupPopupActive(doc = globalThis.document) {
  const popup = doc?.getElementById?.('arrival-popup');
  return Boolean(popup && popup.querySelector('#arrival-advance-btn') && popup.querySelector('.arrival-outcome'));
}

const numberOr0 = (text) => {
  if (text === null || text === undefined || String(text).trim() === '') return 0;
  const n = Number(text);
  return Number.isFinite(n) ? n : 0;
};

export function readArrivalUiStateFromElement(popup) {
  if (!popup) return createArrivalUiState();
  const outcomeKey = popup.querySelector('.arrival-outcome [aria-checked="true"]');
  const stepper = popup.querySelector('.arrival-stepper');
  const stepperOpen = Boolean(stepper && !stepper.hidden);
  const stepperValue = numberOr0(popup.querySelector('#arrival-extra-input')?.value);
  const tile = popup.querySelector('.arrival-tile[aria-checked="true"]');
  let extrasKind = null;
  let extraCans = 0;
  if (stepperOpen) {
    extrasKind = 'stepper';
    extraCans = stepperValue;
  } else if (tile && tile.dataset.skip !== undefined) {
    extrasKind = 'skip';
  } else if (tile) {
    extrasKind = 'tile';
    extraCans = Number(tile.dataset.cans);
  }
  return createArrivalUiState({
    outcome: outcomeKey?.dataset.outcome === PICKUP_OUTCOME_NOTHING_OUT ? PICKUP_OUTCOME_NOTHING_OUT : PICKUP_OUTCOME_COLLECTED,
    extrasKind,
    extraCans,
    stepperOpen,
    stepperValue,
    note: String(popup.querySelector('#arrival-extra-note')?.value ?? '').trim(),
  });
}

function check(element, on) {
  element.setAttribute('aria-checked', on ? 'true' : 'false');
  element.classList.toggle('is-selected', on);
}

export function applyArrivalUiStateToElement(popup, state, { extrasFlash = false } = {}) {
  if (!popup) return;
  for (const key of popup.querySelectorAll('.arrival-outcome [data-outcome]')) check(key, key.dataset.outcome === state.outcome);
  const extras = popup.querySelector('.arrival-extras');
  if (extras) extras.hidden = state.outcome === PICKUP_OUTCOME_NOTHING_OUT;
  const tiles = [...popup.querySelectorAll('.arrival-tile')];
  for (const tile of tiles) check(tile, false);
  const stepper = popup.querySelector('.arrival-stepper');
  const input = popup.querySelector('#arrival-extra-input');
  const showStepper = (on) => {
    if (stepper) stepper.hidden = !on;
  };
  if (state.extrasKind === 'skip') {
    const skip = tiles.find((tile) => tile.dataset.skip !== undefined);
    if (skip) check(skip, true);
    showStepper(false);
  } else if (state.extrasKind === 'tile') {
    const tile = tiles.find((t) => t.dataset.skip === undefined && Number(t.dataset.cans) === state.extraCans);
    if (tile) {
      check(tile, true);
      if (extrasFlash) {
        tile.classList.remove('is-flash');
        void tile.offsetWidth;
        tile.classList.add('is-flash');
      }
    }
    showStepper(false);
  } else if (state.extrasKind === 'stepper' || state.stepperOpen) {
    showStepper(true);
    if (input) input.value = String(state.stepperValue);
  } else {
    showStepper(false);
  }
  const note = popup.querySelector('#arrival-extra-note');
  if (note && note.ownerDocument?.activeElement !== note) note.value = state.note;
}
