// The focus of the pages' dialogs, popups and sheets: one takes the focus when it opens,
// so that the keyboard and a screen reader are where it is, and gives it back to where
// it came from when it closes. A modal one (`trap`) keeps Tab and Shift+Tab inside it;
// `onEscape` makes Escape close it. Dialogs may stand on one another (a prompt over a
// review): only the newest one open answers the keys.

const FOCUSABLE = [
  'a[href]',
  'button:not([disabled])',
  'input:not([disabled]):not([type="hidden"])',
  'select:not([disabled])',
  'textarea:not([disabled])',
  '[tabindex]:not([tabindex="-1"])',
].join(', ');

const held = [];

// The controls of `container` that Tab stops at, in document order: those drawn (a
// hidden block's controls, and those of a block skipped from drawing, are left out).
export function tabStops(container) {
  return [...container.querySelectorAll(FOCUSABLE)].filter((node) =>
    typeof node.checkVisibility === 'function' ? node.checkVisibility({ contentVisibilityAuto: false, visibilityProperty: true }) : node.getClientRects().length > 0,
  );
}

const lost = () => !document.activeElement || document.activeElement === document.body;

function top() {
  // A dialog taken out of the page by a path that never closed it answers nothing.
  while (held.length && !held.at(-1).container.isConnected) held.pop().release();
  return held.at(-1) ?? null;
}

function onKeydown(event) {
  const hold = top();
  if (!hold || event.defaultPrevented || event.altKey || event.ctrlKey || event.metaKey) return;
  if (event.key === 'Escape' && hold.onEscape) {
    event.preventDefault();
    hold.onEscape(event);
    return;
  }
  if (event.key !== 'Tab' || !hold.trap) return;
  const stops = tabStops(hold.container);
  event.preventDefault();
  if (stops.length === 0) return;
  const at = stops.indexOf(document.activeElement);
  const step = event.shiftKey ? -1 : 1;
  const next = at < 0 ? (event.shiftKey ? stops.length - 1 : 0) : (at + step + stops.length) % stops.length;
  stops[next].focus();
}

let listening = false;

// Gives `container` the focus: `first` (an element, a selector inside the container, or
// none for its first Tab stop; the container itself when it has none). Answers the
// release, which a close calls; it gives the focus back to what had it before, or to
// `returnTo`, when the focus is still inside the closing dialog or was dropped with it.
// A dialog removed from the page without its release is released when it goes.
export function holdFocus(container, { first = null, trap = false, onEscape = null, returnTo = null } = {}) {
  if (!listening) {
    document.addEventListener('keydown', onKeydown);
    listening = true;
  }
  const back = returnTo ?? (lost() ? null : document.activeElement);
  let released = false;
  const watch =
    typeof MutationObserver === 'function' && container.parentNode
      ? new MutationObserver(() => {
          if (!container.isConnected) release();
        })
      : null;
  const hold = { container, trap, onEscape, release };
  function release() {
    if (released) return;
    released = true;
    watch?.disconnect();
    const at = held.indexOf(hold);
    if (at >= 0) held.splice(at, 1);
    const inside = container.contains(document.activeElement);
    if ((inside || lost()) && back?.isConnected && !container.contains(back)) back.focus({ preventScroll: true });
  }
  watch?.observe(container.parentNode, { childList: true });
  held.push(hold);
  const target = (typeof first === 'string' ? container.querySelector(first) : first) ?? tabStops(container)[0] ?? container;
  if (target === container && !container.hasAttribute('tabindex')) container.tabIndex = -1;
  target.focus({ preventScroll: true });
  return release;
}
