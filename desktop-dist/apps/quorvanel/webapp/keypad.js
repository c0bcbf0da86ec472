// The truck keypad on the driver app: Photo, Next and Extras+ attached once at load, and
// the configuration sheet's "Keypad" section that binds, tests and resets the keys. Next
// and Extras+ go through the arrival popup's own state rules and its one confirm, so a
// key never takes another path than a tap.
import { state } from './state.js';
import { hooks } from './hooks.js';
import {
  EXTRAS_BUMP_MAX,
  EXTRAS_TILE_MAX,
  applyArrivalUiStateToElement,
  bumpExtraCans,
  isArrivalPickupPopupActive,
  readArrivalUiStateFromElement,
  resolveSmartAdvance,
} from '../../../shared/arrival-hooks.js';
import {
  KEYPAD_ACTION_META,
  attachDriverKeypad,
  bindKey,
  isTextInputFocus,
  keypadActionMeta,
  keypadConfigRows,
  keypadLastPressLabel,
  loadKeymap,
  normalizeKeyName,
  resetKeymapToDefaults,
  resolveKeypadTestPress,
  saveKeymap,
} from '../../../shared/driver-keypad.js';

Object.assign(state, { _keypadRebinding: null, _keypadTesting: false, _keypadLastPress: null });

const BIND_IDLE = 'Press to bind';
const WAITING = 'Press a key…';
const LISTEN_IDLE = 'Listen for press';

const popupElement = () => document.getElementById('arrival-popup');

function unlockAdvance(popup) {
  const advance = popup.querySelector('#arrival-advance-btn');
  advance?.classList.add('is-ready');
  advance?.setAttribute('aria-disabled', 'false');
}

// --- The three actions -------------------------------------------------------------

export function handleKeypadSmartAdvance() {
  if (!isArrivalPickupPopupActive(document)) return;
  const popup = popupElement();
  const { state: decided } = resolveSmartAdvance(readArrivalUiStateFromElement(popup));
  applyArrivalUiStateToElement(popup, decided);
  unlockAdvance(popup);
  void state._activeArrival?.persistAndAdvance({ force: true });
}

export function handleKeypadExtrasBump() {
  if (!isArrivalPickupPopupActive(document)) {
    hooks.showDriverToast('Open a stop to add extras', { tone: 'err' });
    return;
  }
  const popup = popupElement();
  const next = bumpExtraCans(readArrivalUiStateFromElement(popup), { step: 1, cap: EXTRAS_BUMP_MAX, tileMax: EXTRAS_TILE_MAX });
  applyArrivalUiStateToElement(popup, next, { extrasFlash: true });
  unlockAdvance(popup);
}

// --- Last press ----------------------------------------------------------------------

export function _noteKeypadPress(action, key) {
  const meta = keypadActionMeta(action);
  state._keypadLastPress = { action: meta?.action ?? action, key: normalizeKeyName(key) || meta?.defaultKey || '', at: Date.now() };
  _paintKeypadBindLabels();
}

function pressed(action, handler) {
  return (event) => {
    _noteKeypadPress(action, event?.key);
    handler(event);
  };
}

function setupKeypad() {
  attachDriverKeypad({
    target: document,
    getKeymap: loadKeymap,
    isRebinding: () => state._keypadRebinding !== null || state._keypadTesting,
    onPhoto: pressed('photo', (event) => hooks.handleKeypadPhoto(event)),
    onSmartAdvance: pressed('smartAdvance', handleKeypadSmartAdvance),
    onExtrasBump: pressed('extrasBump', handleKeypadExtrasBump),
  });
  // Ahead of every other key listener: a press taken for a bind or a press test is
  // used for nothing else (no pad action, no version history).
  window.addEventListener('keydown', takeWaitingPress, { capture: true });
}

// --- Bind and press test -------------------------------------------------------------

function takeWaitingPress(event) {
  if (state._keypadRebinding === null && !state._keypadTesting) return;
  if (isTextInputFocus(event.target)) return;
  event.preventDefault();
  event.stopImmediatePropagation();
  if (state._keypadRebinding !== null) finishBind(state._keypadRebinding, event.key);
  else finishPressTest(event);
}

function finishBind(action, key) {
  state._keypadRebinding = null;
  const result = bindKey(loadKeymap(), action, key);
  if (result.ok) saveKeymap(result.keymap);
  else hooks.showDriverToast('That key is reserved (d / v)', { tone: 'err' });
  _paintKeypadBindLabels({ [action]: result.ok ? 'Bound' : BIND_IDLE });
}

function finishPressTest(event) {
  state._keypadTesting = false;
  const hit = resolveKeypadTestPress(event, loadKeymap());
  if (hit) _noteKeypadPress(hit.action, hit.key);
  else {
    hooks.showDriverToast('Not a bound pad key', { tone: 'err' });
    _paintKeypadBindLabels();
  }
}

// Button texts that outlive a repaint: a finished bind's "Bound" stays until the next wait.
const bindButtonText = {};

export function _paintKeypadBindLabels(texts = {}) {
  Object.assign(bindButtonText, texts);
  const last = state._keypadLastPress;
  for (const row of keypadConfigRows(loadKeymap())) {
    const cell = document.getElementById(`cfg-key-${row.action}`);
    if (cell) {
      cell.textContent = row.key;
      cell.classList.toggle('gps-val-ok', last?.action === row.action);
    }
    const button = document.querySelector(`[data-keypad-bind="${row.action}"]`);
    if (button) button.textContent = state._keypadRebinding === row.action ? WAITING : (bindButtonText[row.action] ?? BIND_IDLE);
  }
  const lastCell = document.getElementById('cfg-key-last');
  if (lastCell) lastCell.textContent = keypadLastPressLabel(last);
  const listen = document.querySelector('[data-keypad-listen]');
  if (listen) listen.textContent = state._keypadTesting ? WAITING : LISTEN_IDLE;
}

export function _buildConfigKeypadSectionHtml() {
  const rows = KEYPAD_ACTION_META.map(
    ({ action, label }) =>
      `<div class="cfg-row cfg-key-row" data-keypad-row="${action}"><span class="cfg-label">${label}</span>` +
      `<span class="cfg-value cfg-key" id="cfg-key-${action}">--</span>` +
      `<button type="button" class="cfg-btn" data-keypad-bind="${action}">${BIND_IDLE}</button></div>`,
  ).join('');
  return (
    '<div class="offline-section-title">Keypad</div>' +
    '<div class="cfg-help">Three large Ne-fashion HID keys. Defaults F13 Photo / F14 Next / F15 Extras+ (SayoDevice). ' +
    'Photo and Extras+ never advance. Debug d / v stay reserved.</div>' +
    rows +
    '<div class="cfg-row"><span class="cfg-label">Last press</span><span class="cfg-value" id="cfg-key-last">--</span></div>' +
    '<div class="cfg-buttons">' +
    `<button type="button" class="cfg-btn" data-keypad-listen>${LISTEN_IDLE}</button>` +
    '<button type="button" class="cfg-btn" data-keypad-reset>Reset to F13 / F14 / F15</button>' +
    '</div>'
  );
}

export function _wireConfigKeypadSection(content) {
  for (const button of content.querySelectorAll('[data-keypad-bind]')) {
    button.addEventListener('click', (event) => {
      event.stopPropagation();
      state._keypadTesting = false;
      state._keypadRebinding = button.dataset.keypadBind;
      delete bindButtonText[button.dataset.keypadBind];
      _paintKeypadBindLabels();
    });
  }
  content.querySelector('[data-keypad-listen]')?.addEventListener('click', (event) => {
    event.stopPropagation();
    state._keypadRebinding = null;
    state._keypadTesting = true;
    _paintKeypadBindLabels();
  });
  content.querySelector('[data-keypad-reset]')?.addEventListener('click', (event) => {
    event.stopPropagation();
    resetKeymapToDefaults();
    _paintKeypadBindLabels();
    hooks.showDriverToast('Keypad reset to F13 / F14 / F15');
  });
  _paintKeypadBindLabels();
}

function renderKeypadSection(container) {
  if (!container) return;
  container.innerHTML = _buildConfigKeypadSectionHtml();
  _wireConfigKeypadSection(container);
}

hooks.setupKeypad = setupKeypad;
hooks.renderKeypadConfigSection = renderKeypadSection;
Object.assign(window, { handleKeypadSmartAdvance, handleKeypadExtrasBump });
