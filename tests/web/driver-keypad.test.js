// The truck keypad's rules: the stored key map read entry by entry, binding, which
// action a key event names (shared keys, text fields, reserved letters), the listener's
// handling of held keys, the configuration rows, and the Next / Extras+ decisions over
// repeated presses.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { fileLimit, suiteLimit, testLimit } from '../support/limits.js';
import { installStorage } from './support/page-globals.js';
import {
  DEFAULT_KEYMAP,
  KEYPAD_STORAGE_KEY,
  attachDriverKeypad,
  bindKey,
  isTextInputFocus,
  keypadConfigRows,
  keypadLastPressLabel,
  keymapUsesDefaults,
  loadKeymap,
  resetKeymapToDefaults,
  resolveKeypadAction,
  resolveKeypadTestPress,
  sanitizeKeymap,
  saveKeymap,
} from '../../desktop-dist/shared/driver-keypad.js';
import {
  bumpExtraCans,
  createArrivalUiState,
  extraCansFromArrivalState,
  resolveSmartAdvance,
  setExtraCans,
} from '../../desktop-dist/shared/arrival-hooks.js';

fileLimit(import.meta);

const body = { tagName: 'BODY' };
const key = (k, target = body, extra = {}) => ({ key: k, target, ...extra });

describe('key map', suiteLimit, () => {
  test('stored maps read entry by entry', testLimit, () => {
    const storage = installStorage();
    const cases = [
      [null, DEFAULT_KEYMAP],
      ['not json', DEFAULT_KEYMAP],
      ['[1,2]', DEFAULT_KEYMAP],
      [JSON.stringify({ photo: 'v' }), DEFAULT_KEYMAP],
      [JSON.stringify({ photo: ' F1 ', smartAdvance: '', extrasBump: 'D' }), { photo: 'F1', smartAdvance: 'F14', extrasBump: 'F15' }],
      [JSON.stringify({ photo: 'a', smartAdvance: 'a', extrasBump: 7 }), { photo: 'a', smartAdvance: 'a', extrasBump: '7' }],
    ];
    for (const [stored, expected] of cases) {
      storage.clear();
      if (stored !== null) storage.setItem(KEYPAD_STORAGE_KEY, stored);
      assert.deepEqual(loadKeymap(), expected, String(stored));
    }
    assert.deepEqual(saveKeymap({ photo: 'x', smartAdvance: 'V' }), { photo: 'x', smartAdvance: 'F14', extrasBump: 'F15' });
    assert.deepEqual(JSON.parse(storage.getItem(KEYPAD_STORAGE_KEY)), { photo: 'x', smartAdvance: 'F14', extrasBump: 'F15' });
    assert.equal(keymapUsesDefaults(loadKeymap()), false);
    assert.deepEqual(resetKeymapToDefaults(), DEFAULT_KEYMAP);
    assert.equal(keymapUsesDefaults(loadKeymap()), true);
  });

  test('a storage that refuses writes still answers the clean map', testLimit, () => {
    globalThis.localStorage = {
      getItem: () => null,
      setItem: () => {
        throw new Error('QuotaExceededError');
      },
    };
    assert.deepEqual(saveKeymap({ photo: 'q' }), { ...DEFAULT_KEYMAP, photo: 'q' });
    assert.deepEqual(loadKeymap(), DEFAULT_KEYMAP);
  });

  test('binding', testLimit, () => {
    const cases = [
      ['smartAdvance', 'D', false, 'reserved-or-empty', DEFAULT_KEYMAP],
      ['photo', 'v', false, 'reserved-or-empty', DEFAULT_KEYMAP],
      ['photo', '  ', false, 'reserved-or-empty', DEFAULT_KEYMAP],
      ['photo', null, false, 'reserved-or-empty', DEFAULT_KEYMAP],
      ['camera', 'F1', false, 'unknown-action', DEFAULT_KEYMAP],
      ['toString', 'F1', false, 'unknown-action', DEFAULT_KEYMAP],
      ['photo', 'F14', true, null, { ...DEFAULT_KEYMAP, photo: 'F14' }],
      ['smart-advance', 'n', true, null, { ...DEFAULT_KEYMAP, smartAdvance: 'n' }],
      ['extras+', 'Enter', true, null, { ...DEFAULT_KEYMAP, extrasBump: 'Enter' }],
      ['extras-bump', ' x ', true, null, { ...DEFAULT_KEYMAP, extrasBump: 'x' }],
    ];
    for (const [action, k, ok, reason, keymap] of cases) {
      assert.deepEqual(bindKey({ photo: 'v' }, action, k), { ok, reason, keymap }, `${action} ${k}`);
    }
  });
});

describe('resolving a press', suiteLimit, () => {
  test('actions, shared keys, case, text fields', testLimit, () => {
    const shared = { photo: 'F14', smartAdvance: 'F14', extrasBump: 'F14' };
    const cases = [
      [null, DEFAULT_KEYMAP, null],
      [key('F13'), DEFAULT_KEYMAP, 'photo'],
      [key('F14'), DEFAULT_KEYMAP, 'smart-advance'],
      [key('F15'), DEFAULT_KEYMAP, 'extras-bump'],
      [key('f13'), DEFAULT_KEYMAP, null],
      [key(''), DEFAULT_KEYMAP, null],
      [key(undefined), DEFAULT_KEYMAP, null],
      [key('F16'), DEFAULT_KEYMAP, null],
      [key('F14'), shared, 'photo'],
      [key('F14'), { ...shared, photo: 'F13' }, 'smart-advance'],
      [key('F13'), { photo: 'v' }, 'photo'],
      [key('v'), { photo: 'v' }, null],
      [key('F14', { tagName: 'INPUT' }), DEFAULT_KEYMAP, null],
      [key('F14', { tagName: 'textarea' }), DEFAULT_KEYMAP, null],
      [key('F14', { tagName: 'SELECT' }), DEFAULT_KEYMAP, null],
      [key('F14', { tagName: 'DIV', isContentEditable: true }), DEFAULT_KEYMAP, null],
      [key('F14', { tagName: 'BUTTON' }), DEFAULT_KEYMAP, 'smart-advance'],
      [key('F14', null), DEFAULT_KEYMAP, 'smart-advance'],
    ];
    for (const [event, map, expected] of cases) {
      assert.equal(resolveKeypadAction(event, map), expected, JSON.stringify(event));
    }
    assert.equal(isTextInputFocus(undefined), false);
    assert.deepEqual(resolveKeypadTestPress(key('F14'), shared), { action: 'photo', label: 'Photo', key: 'F14', mayAdvance: false });
    assert.deepEqual(resolveKeypadTestPress(key('F14'), DEFAULT_KEYMAP), { action: 'smartAdvance', label: 'Next', key: 'F14', mayAdvance: true });
    assert.equal(resolveKeypadTestPress(key('F15', { tagName: 'INPUT' }), DEFAULT_KEYMAP), null);
    assert.equal(resolveKeypadTestPress(key('x'), DEFAULT_KEYMAP), null);
  });

  test('the listener: one call per press, held keys and rebinding ignored, default cancelled', testLimit, () => {
    const target = new EventTarget();
    const calls = [];
    let rebinding = false;
    let map = DEFAULT_KEYMAP;
    const stop = attachDriverKeypad({
      target,
      getKeymap: () => map,
      isRebinding: () => rebinding,
      onPhoto: () => calls.push('photo'),
      onSmartAdvance: () => calls.push('next'),
      onExtrasBump: () => calls.push('extras'),
    });
    const press = (k, { repeat = false } = {}) => {
      const event = new Event('keydown', { cancelable: true });
      Object.assign(event, { key: k, repeat });
      target.dispatchEvent(event);
      return event.defaultPrevented;
    };
    assert.equal(press('F13'), true);
    assert.equal(press('F14'), true);
    assert.equal(press('F14', { repeat: true }), true, 'a repeat is still swallowed');
    assert.equal(press('F15'), true);
    assert.equal(press('F15', { repeat: true }), true);
    assert.equal(press('F13', { repeat: true }), true);
    assert.equal(press('a'), false);
    map = { ...DEFAULT_KEYMAP, smartAdvance: 'a' };
    assert.equal(press('a'), true, 'the map is read at every press');
    rebinding = true;
    assert.equal(press('F13'), false);
    rebinding = false;
    stop();
    assert.equal(press('F13'), false);
    assert.deepEqual(calls, ['photo', 'next', 'extras', 'next']);
  });
});

describe('configuration rows', suiteLimit, () => {
  test('rows and the last press', testLimit, () => {
    assert.deepEqual(
      keypadConfigRows({ photo: 'F1', smartAdvance: 'd' }).map((row) => [row.action, row.label, row.key, row.mayAdvance]),
      [
        ['photo', 'Photo', 'F1', false],
        ['smartAdvance', 'Next', 'F14', true],
        ['extrasBump', 'Extras+', 'F15', false],
      ],
    );
    const labels = [
      [null, 'Waiting for a key…'],
      [{}, 'Waiting for a key…'],
      [{ action: 'smartAdvance', key: 'F14' }, 'Next (F14)'],
      [{ action: 'extras-bump', key: 'F15' }, 'Extras+ (F15)'],
      [{ action: 'photo' }, 'Photo'],
      [{ action: 'zoom', key: 'z' }, 'zoom (z)'],
      [{ key: 'q' }, 'Unknown (q)'],
    ];
    for (const [press, text] of labels) assert.equal(keypadLastPressLabel(press), text, JSON.stringify(press));
  });
});

describe('Next and Extras+ over repeated presses', suiteLimit, () => {
  test('presses from the popup states', testLimit, () => {
    const presses = (state, n) => Array.from({ length: n }).reduce((s) => bumpExtraCans(s), state);
    const s0 = createArrivalUiState();
    const cases = [
      [presses(s0, 3), 'tile', 3],
      [presses(setExtraCans(s0, 0.5), 1), 'tile', 1],
      [presses(s0, 7), 'stepper', 7],
      [presses(s0, 1200), 'stepper', 999],
    ];
    for (const [state, kind, cans] of cases) assert.deepEqual([state.extrasKind, extraCansFromArrivalState(state)], [kind, cans]);
    // Next after the bumps keeps them; Next on a fresh popup records Skip with no extras.
    assert.deepEqual(resolveSmartAdvance(presses(s0, 3)).decision, 'persist-current');
    const fresh = resolveSmartAdvance(s0);
    assert.deepEqual([fresh.decision, fresh.state.extrasKind, fresh.state.outcome], ['skip-under-regular', 'skip', 'collected']);
  });
});
