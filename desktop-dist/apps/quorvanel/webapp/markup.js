// Outside text (backend rows, device names, messages) enters the page's markup only
// through these helpers.

const ENTITIES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

// Escapes a text for markup and for quoted attribute values; null and undefined give "".
export function escapeHtmlDriver(value) {
  if (value === null || value === undefined) return '';
  return String(value).replace(/[&<>"']/g, (c) => ENTITIES[c]);
}

// An element with its class, its text (as text, never markup), its attributes and its
// children.
export function el(tag, { className, text, attrs } = {}, children = []) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  for (const [name, value] of Object.entries(attrs ?? {})) node.setAttribute(name, String(value));
  node.append(...children);
  return node;
}

// The short form of `el` for an element with a class and a text.
export function textEl(tag, className, text) {
  return el(tag, { className, text });
}

export const SERVICE_NONE_COLOR = '#8f8b83';

const COLOR_FORMS = [
  /^#(?:[0-9a-f]{3,4}|[0-9a-f]{6}|[0-9a-f]{8})$/i,
  /^(?:rgb|rgba|hsl|hsla)\([0-9a-z.,%/+\-\s]*\)$/i,
  /^[a-z]{3,30}$/i,
];

// True when `value` reads as one CSS colour: only then may it become part of a style.
export function isCssColor(value) {
  if (typeof value !== 'string') return false;
  const text = value.trim();
  if (!COLOR_FORMS.some((form) => form.test(text))) return false;
  const css = globalThis.CSS;
  return typeof css?.supports === 'function' ? css.supports('color', text) : true;
}

// The colour itself when it reads as a CSS colour, else the no-service grey.
export function safeServiceColor(value) {
  return isCssColor(value) ? value.trim() : SERVICE_NONE_COLOR;
}
