// The truck keypad: three large keys that the system reads as an ordinary keyboard.
// Which key does what is a per-device map in local storage; the letter keys of the debug
// panels and the version history can never be bound, so a mistaken binding cannot take
// them away. The rules here take the key event and the map and answer an action name;
// what the action does is the page's callbacks' decision.

export const KEYPAD_STORAGE_KEY = 'quorvanel:driver-keypad';

export const DEFAULT_KEYMAP = Object.freeze({ photo: 'F13', smartAdvance: 'F14', extrasBump: 'F15' });

export const RESERVED_DEBUG_KEYS = Object.freeze(['d', 'D', 'v', 'V']);

// In this order: it fixes the order of the configuration rows.
export const KEYPAD_ACTION_META = Object.freeze([
  Object.freeze({ action: 'photo', label: 'Photo', defaultKey: 'F13', mayAdvance: false, dispatch: 'photo' }),
  Object.freeze({ action: 'smartAdvance', label: 'Next', defaultKey: 'F14', mayAdvance: true, dispatch: 'smart-advance' }),
  Object.freeze({ action: 'extrasBump', label: 'Extras+', defaultKey: 'F15', mayAdvance: false, dispatch: 'extras-bump' }),
]);

const ACTION_ALIASES = Object.freeze({
  photo: 'photo',
  smartAdvance: 'smartAdvance',
  'smart-advance': 'smartAdvance',
  extrasBump: 'extrasBump',
  'extras-bump': 'extrasBump',
  'extras+': 'extrasBump',
});

const TEXT_INPUT_TAGS = new Set(['INPUT', 'TEXTAREA', 'SELECT']);

export function isTextInputFocus(target) {
  if (!target || typeof target !== 'object') return false;
  if (TEXT_INPUT_TAGS.has(String(target.tagName ?? '').toUpperCase())) return true;
  return target.isContentEditable === true;
}

export function normalizeKeyName(key) {
  if (key === null || key === undefined) return '';
  return String(key).trim();
}

export function isReservedDebugKey(key) {
  return RESERVED_DEBUG_KEYS.includes(normalizeKeyName(key));
}

function usableKey(key) {
  const name = normalizeKeyName(key);
  return name && !RESERVED_DEBUG_KEYS.includes(name) ? name : '';
}

// Entry by entry: a stored key that is empty, reserved or missing reads as its default.
export function sanitizeKeymap(map) {
  const source = map && typeof map === 'object' ? map : {};
  const out = {};
  for (const { action, defaultKey } of KEYPAD_ACTION_META) out[action] = usableKey(source[action]) || defaultKey;
  return out;
}

function storage() {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

export function loadKeymap() {
  try {
    const text = storage()?.getItem(KEYPAD_STORAGE_KEY);
    if (!text) return sanitizeKeymap(null);
    return sanitizeKeymap(JSON.parse(text));
  } catch {
    return sanitizeKeymap(null);
  }
}

export function saveKeymap(map) {
  const clean = sanitizeKeymap(map);
  try {
    storage()?.setItem(KEYPAD_STORAGE_KEY, JSON.stringify(clean));
  } catch {
    // A full or blocked storage: the binding lasts until the next read.
  }
  return clean;
}

export function resetKeymapToDefaults() {
  return saveKeymap(DEFAULT_KEYMAP);
}

export function keymapUsesDefaults(map) {
  const clean = sanitizeKeymap(map);
  return KEYPAD_ACTION_META.every(({ action, defaultKey }) => clean[action] === defaultKey);
}

export function bindKey(map, action, key) {
  const keymap = sanitizeKeymap(map);
  const name = usableKey(key);
  if (!name) return { ok: false, keymap, reason: 'reserved-or-empty' };
  const entry = Object.hasOwn(ACTION_ALIASES, action) ? ACTION_ALIASES[action] : null;
  if (!entry) return { ok: false, keymap, reason: 'unknown-action' };
  return { ok: true, keymap: { ...keymap, [entry]: name }, reason: null };
}

// Photo first, then Next, then Extras+: with a shared key the earlier action wins.
export function resolveKeypadAction(event, keymap) {
  if (!event) return null;
  if (isTextInputFocus(event.target)) return null;
  const key = normalizeKeyName(event.key);
  if (!key) return null;
  const map = sanitizeKeymap(keymap);
  for (const { action, dispatch } of KEYPAD_ACTION_META) if (map[action] === key) return dispatch;
  return null;
}

// The table row of an action given by its dispatch or table name.
export function keypadActionMeta(action) {
  return KEYPAD_ACTION_META.find((meta) => meta.action === action || meta.dispatch === action) ?? null;
}

// The configuration sheet's rows: each action with the key it is bound to now.
export function keypadConfigRows(keymap) {
  const map = sanitizeKeymap(keymap);
  return KEYPAD_ACTION_META.map(({ action, label, defaultKey, mayAdvance }) => ({
    action,
    label,
    key: map[action] || defaultKey,
    mayAdvance,
  }));
}

export function keypadLastPressLabel(press) {
  const action = press?.action ?? null;
  const key = normalizeKeyName(press?.key);
  if (!action && !key) return 'Waiting for a key…';
  const label = (action && keypadActionMeta(action)?.label) || action || 'Unknown';
  return key ? `${label} (${key})` : label;
}

// A press test: which bound action the key would run, without running it.
export function resolveKeypadTestPress(event, keymap) {
  const dispatch = resolveKeypadAction(event, keymap);
  if (!dispatch) return null;
  const meta = keypadActionMeta(dispatch);
  return { action: meta.action, label: meta.label, key: normalizeKeyName(event.key), mayAdvance: meta.mayAdvance };
}

export function attachDriverKeypad({
  target = globalThis.document,
  getKeymap = loadKeymap,
  onPhoto = () => {},
  onSmartAdvance = () => {},
  onExtrasBump = () => {},
  isRebinding = () => false,
} = {}) {
  const callbacks = { photo: onPhoto, 'smart-advance': onSmartAdvance, 'extras-bump': onExtrasBump };
  const onKey = (event) => {
    if (isRebinding()) return;
    const action = resolveKeypadAction(event, getKeymap());
    if (!action) return;
    event.preventDefault();
    // A held key repeats: one press is one photo, one advance, one can.
    if (event.repeat) return;
    callbacks[action](event);
  };
  target?.addEventListener('keydown', onKey);
  return () => target?.removeEventListener('keydown', onKey);
}
