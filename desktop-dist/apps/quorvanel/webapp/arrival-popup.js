// The arrival popup: the card under the directions bar that names the stop, shows its
// alert, curb photo, service and note, and asks what was collected. Its confirm writes
// the one pickup row of the visit and then advances (or completes the route). The card
// is built from nodes: every stop text goes in as text.
import { state } from './state.js';
import { hooks } from './hooks.js';
import { el } from './markup.js';
import { formatWaypointLabel } from './stop-records.js';
import { _persistArrivalPickupEvent } from './pickups.js';
import { arrivalPhoto } from './curb-photo.js';
import { normalizeAlert } from '../../../shared/waypoint-alerts.js';
import { holdFocus } from '../../../shared/dialog-focus.js';
import {
  PICKUP_OUTCOME_COLLECTED,
  PICKUP_OUTCOME_NOTHING_OUT,
  STEPPER_MAX,
  applyArrivalUiStateToElement,
  arrivalHasCustomChoice,
  openMoreThanStepper,
  readArrivalUiStateFromElement,
  setExtraCans,
  setOutcome,
  setStepperValue,
  skipAndAdvance,
} from '../../../shared/arrival-hooks.js';

const GRID_PULSE_MS = 1200;
const BUTTON_SHAKE_MS = 350;
const TILES = [
  ['¼', 0.25],
  ['½', 0.5],
  ['1', 1],
  ['2', 2],
  ['3', 3],
  ['4', 4],
  ['5', 5],
  ['6', 6],
];

const button = (text, className, attrs = {}) => el('button', { className, text, attrs: { type: 'button', ...attrs } });

function serviceLine(stop) {
  const count = Number(stop.cartCount);
  const gallons = Number(stop.gallonsPerCart);
  if (!(count > 0 && gallons > 0)) return '';
  let line = `Garbage: ${count} ${count === 1 ? 'can' : 'cans'} (${count * gallons} gal)`;
  if (stop.frequency) line += ` · ${stop.frequency}`;
  return line;
}

function leftColumn(stop, label) {
  const parts = [];
  const alert = normalizeAlert(stop.alert);
  if (alert) {
    parts.push(
      el('div', { className: 'arrival-alert', attrs: { role: 'alert' } }, [
        el('span', { className: 'arrival-alert-tag', text: 'ALERT' }),
        el('span', { className: 'arrival-alert-text', text: alert }),
      ]),
    );
  }
  const photo = arrivalPhoto(stop, label);
  if (photo) parts.push(photo);
  const service = serviceLine(stop);
  if (service) parts.push(el('div', { className: 'arrival-service', text: service }));
  const note = String(stop.notes ?? '').trim();
  if (note) parts.push(el('div', { className: 'arrival-note', text: note }));
  return parts.length ? el('div', { className: 'arrival-left' }, parts) : null;
}

function rightColumn(isLastStop) {
  const outcome = el('div', { className: 'arrival-outcome', attrs: { role: 'radiogroup', 'aria-label': 'Pickup outcome' } }, [
    button('Regular ✓', 'arrival-outcome-btn', { role: 'radio', 'aria-checked': 'true', 'data-outcome': PICKUP_OUTCOME_COLLECTED }),
    button('Nothing out', 'arrival-outcome-btn', { role: 'radio', 'aria-checked': 'false', 'data-outcome': PICKUP_OUTCOME_NOTHING_OUT }),
  ]);
  const tiles = TILES.map(([text, cans]) => button(text, 'arrival-tile', { role: 'radio', 'aria-checked': 'false', 'data-cans': cans }));
  tiles.push(button('Skip', 'arrival-tile arrival-tile--skip', { role: 'radio', 'aria-checked': 'false', 'data-cans': 0, 'data-skip': '' }));
  const grid = el('div', { className: 'arrival-grid', attrs: { role: 'radiogroup', 'aria-label': 'Extra cans' } }, tiles);
  const more = button('More than 6? Type a number', 'arrival-more-link');
  const input = el('input', {
    attrs: { id: 'arrival-extra-input', type: 'number', min: 0, max: STEPPER_MAX, step: 1, value: 0, inputmode: 'numeric' },
  });
  const stepper = el('div', { className: 'arrival-stepper' }, [
    button('−', 'arrival-step', { 'aria-label': 'Decrease', 'data-step': -1 }),
    input,
    button('+', 'arrival-step', { 'aria-label': 'Increase', 'data-step': 1 }),
  ]);
  stepper.hidden = true;
  const extras = el('div', { className: 'arrival-extras' }, [
    el('div', { className: 'arrival-extras-label', text: 'Extra cans today' }),
    grid,
    more,
    stepper,
  ]);
  const note = el('input', {
    attrs: { id: 'arrival-extra-note', type: 'text', maxlength: 240, placeholder: 'Optional note (e.g. wet, contaminated)…' },
  });
  const advance = button(isLastStop ? 'Route Complete' : 'Next Stop →', 'arrival-advance-btn', {
    id: 'arrival-advance-btn',
    'aria-disabled': 'true',
  });
  return el('div', { className: 'arrival-right' }, [outcome, extras, note, advance]);
}

export function _setArrivalTopOffset() {
  const popup = document.getElementById('arrival-popup');
  if (!popup || !popup.classList.contains('arrival-popup--top')) return;
  const bar = document.getElementById('directions-bar');
  const bottom = bar && !bar.hidden ? Math.round(bar.getBoundingClientRect().bottom) : 0;
  popup.style.setProperty('--arrival-top-offset', `${bottom}px`);
}

export function _ensureArrivalTopObservers() {
  if (window.__quorvanelArrivalTopBound) return;
  window.__quorvanelArrivalTopBound = true;
  window.addEventListener('resize', _setArrivalTopOffset);
  const bar = document.getElementById('directions-bar');
  if (bar && typeof ResizeObserver === 'function') new ResizeObserver(() => _setArrivalTopOffset()).observe(bar);
}

export function showArrivalPopup(waypoint, index, totalStops) {
  document.getElementById('arrival-popup')?.remove();
  state.arrivalPopupShown = true;
  const isLastStop = index >= totalStops - 1;
  const label = formatWaypointLabel(waypoint);

  const title = el('div', { className: 'arrival-title', attrs: { id: 'arrival-title' } }, ['Arrived at ', el('strong', { text: label })]);
  const left = leftColumn(waypoint, label);
  const right = rightColumn(isLastStop);
  const body = el('div', { className: `arrival-body${left ? '' : ' arrival-body--single'}` }, left ? [left, right] : [right]);
  const popup = el('div', { className: 'arrival-popup arrival-popup--top', attrs: { id: 'arrival-popup', role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': 'arrival-title' } }, [
    el('div', { className: 'arrival-card' }, [title, body]),
  ]);
  popup.setAttribute('data-waypoint-id', waypoint?.id ?? '');

  const advance = right.querySelector('#arrival-advance-btn');
  const grid = right.querySelector('.arrival-grid');
  const input = right.querySelector('#arrival-extra-input');
  const setReady = (ready) => {
    advance.classList.toggle('is-ready', ready);
    advance.setAttribute('aria-disabled', ready ? 'false' : 'true');
  };
  const show = (next, options) => applyArrivalUiStateToElement(popup, next, options);
  const read = () => readArrivalUiStateFromElement(popup);
  const askForChoice = () => {
    grid.classList.remove('is-pulsing');
    void grid.offsetWidth;
    grid.classList.add('is-pulsing');
    setTimeout(() => grid.classList.remove('is-pulsing'), GRID_PULSE_MS);
    advance.classList.add('is-shaking');
    setTimeout(() => advance.classList.remove('is-shaking'), BUTTON_SHAKE_MS);
  };

  // One confirm per popup: the tap, "Nothing out", "Skip" and the keypad's Next share
  // this flag, set before the write, so a second confirm writes and advances nothing.
  let confirming = false;
  const active = { waypoint, isLastStop, persistAndAdvance: null };
  active.persistAndAdvance = async ({ force = false } = {}) => {
    if (confirming) {
      askForChoice();
      return;
    }
    if (!force && !advance.classList.contains('is-ready')) {
      askForChoice();
      return;
    }
    confirming = true;
    setReady(false);
    await _persistArrivalPickupEvent(waypoint);
    if (state._activeArrival !== active) return;
    if (isLastStop) hooks.completeRoute();
    else hooks.advanceToNextStop();
  };

  right.querySelector('.arrival-outcome').addEventListener('click', (event) => {
    const key = event.target.closest('[data-outcome]');
    if (!key || confirming) return;
    event.stopPropagation();
    if (key.dataset.outcome === PICKUP_OUTCOME_NOTHING_OUT) {
      show(setOutcome(read(), PICKUP_OUTCOME_NOTHING_OUT));
      active.persistAndAdvance({ force: true });
      return;
    }
    const next = setOutcome(read(), PICKUP_OUTCOME_COLLECTED);
    show(next);
    setReady(next.extrasKind === 'tile' || next.stepperOpen);
  });
  grid.addEventListener('click', (event) => {
    const tile = event.target.closest('.arrival-tile');
    if (!tile || confirming) return;
    event.stopPropagation();
    if (tile.dataset.skip !== undefined) {
      show(skipAndAdvance(read()));
      active.persistAndAdvance({ force: true });
      return;
    }
    show(setExtraCans(read(), Number(tile.dataset.cans)), { extrasFlash: true });
    setReady(true);
  });
  right.querySelector('.arrival-more-link').addEventListener('click', (event) => {
    event.stopPropagation();
    const value = Number(input.value);
    show(openMoreThanStepper(read(), input.value === '' || !Number.isFinite(value) ? 0 : value));
    input.focus();
    input.select();
    setReady(true);
  });
  for (const step of right.querySelectorAll('.arrival-step')) {
    step.addEventListener('click', (event) => {
      event.stopPropagation();
      const current = Number(input.value);
      const base = Number.isFinite(current) ? current : 0;
      show(setStepperValue(read(), Math.min(STEPPER_MAX, Math.max(0, base + Number(step.dataset.step)))));
      setReady(true);
    });
  }
  input.addEventListener('input', () => {
    const value = Number(input.value);
    const next = setStepperValue(read(), Number.isFinite(value) ? value : 0);
    // The typed text stays as typed; the state is kept only for the readiness.
    setReady(arrivalHasCustomChoice(next));
  });
  advance.addEventListener('click', (event) => {
    event.stopPropagation();
    active.persistAndAdvance();
  });

  document.body.appendChild(popup);
  // The stop's card takes the focus at its outcome keys (never the note: the pad's keys
  // do nothing while a text field has the focus).
  holdFocus(popup, { first: '.arrival-outcome-btn[aria-checked="true"]', trap: true });
  _ensureArrivalTopObservers();
  _setArrivalTopOffset();
  requestAnimationFrame(() => {
    _setArrivalTopOffset();
    popup.classList.add('visible');
  });
  state._activeArrival = active;
  hooks.updateMarkArrivedButton();
}

hooks.showArrivalPopup = showArrivalPopup;
window.showArrivalPopup = showArrivalPopup;
