// Light, dark and automatic colour themes shared by every page. The stored mode applies
// to the whole device; "system" follows the operating system's colour-scheme preference.

export const THEME_KEY = 'quorvanel_theme';
export const MODES = ['light', 'dark', 'system'];
export const LABELS = { light: 'Light', dark: 'Dark', system: 'Auto' };

const DARK_QUERY = '(prefers-color-scheme: dark)';
let systemFollower = null;

function storedMode() {
  try {
    const mode = localStorage.getItem(THEME_KEY);
    return MODES.includes(mode) ? mode : 'light';
  } catch {
    return 'light';
  }
}

function systemQuery() {
  return typeof globalThis.matchMedia === 'function' ? globalThis.matchMedia(DARK_QUERY) : null;
}

export function effectiveTheme(mode) {
  if (mode === 'dark') return 'dark';
  if (mode === 'system') return systemQuery()?.matches ? 'dark' : 'light';
  return 'light';
}

function markPage(theme) {
  const root = document.documentElement;
  const scheme = `only ${theme}`;
  root.setAttribute('data-theme', theme);
  root.style.colorScheme = scheme;
  let meta = document.querySelector('meta[name="color-scheme"]');
  if (!meta) {
    meta = document.createElement('meta');
    meta.name = 'color-scheme';
    document.head.appendChild(meta);
  }
  meta.content = scheme;
}

export function applyTheme() {
  const mode = storedMode();
  const query = systemQuery();
  if (systemFollower && query) query.removeEventListener('change', systemFollower);
  systemFollower = null;
  markPage(effectiveTheme(mode));
  if (mode === 'system' && query) {
    systemFollower = () => markPage(effectiveTheme('system'));
    query.addEventListener('change', systemFollower);
  }
  return mode;
}

export function cycleTheme() {
  const next = MODES[(MODES.indexOf(storedMode()) + 1) % MODES.length];
  localStorage.setItem(THEME_KEY, next);
  applyTheme();
  return next;
}

export function getThemeLabel() {
  return LABELS[storedMode()];
}

// Wires a theme button: labels it with the stored mode and cycles the mode on click.
export function bindThemeButton(button) {
  if (!button) return;
  button.textContent = getThemeLabel();
  button.addEventListener('click', () => {
    cycleTheme();
    button.textContent = getThemeLabel();
  });
}

// Wordmark highlight: exactly one letter of class `title-letter` inside `title` carries
// `active`; the mark moves to the next letter every `stepMs`, wrapping at the end. The
// first letter is marked at once. Answers a function that stops the animation.
export function animateWordmark(title, stepMs = 320) {
  const letters = title ? Array.from(title.querySelectorAll('.title-letter')) : [];
  if (letters.length === 0) return () => {};
  let index = 0;
  const mark = () => letters.forEach((letter, i) => letter.classList.toggle('active', i === index));
  mark();
  const timer = setInterval(() => {
    index = (index + 1) % letters.length;
    mark();
  }, stepMs);
  return () => clearInterval(timer);
}

// Adds the web-font style sheet (Comfortaa) once; the pages fall back to their text
// fonts when the service cannot be reached.
export async function loadWebFont() {
  const { WEB_FONT_CSS_URL } = await import('./settings.js');
  if (!WEB_FONT_CSS_URL || document.querySelector('link[data-qv-web-font]')) return;
  const link = document.createElement('link');
  link.rel = 'stylesheet';
  link.href = WEB_FONT_CSS_URL;
  link.dataset.qvWebFont = '';
  document.head.appendChild(link);
}
