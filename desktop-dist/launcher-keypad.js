// The inline PIN keypad under a driver's card: dots, an error line and a 3 by 4 pad,
// driven by taps and, while it is open, by the physical keyboard. It checks nothing
// itself: a full entry goes to `onComplete`, which answers whether it was right.

const CHECK_DELAY_MS = 180;
const ERROR_CLEAR_MS = 1500;
const PAD_KEYS = ['1', '2', '3', '4', '5', '6', '7', '8', '9', '', '0', 'delete'];

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

// Opens a keypad for a PIN of `length` digits inside `container`. Answers { close }.
export function openKeypad(container, length, onComplete) {
  let entry = '';
  let checking = false;
  let closed = false;
  let checkTimer = null;
  let clearTimer = null;

  const root = element('div', 'pin-keypad');
  const dots = element('div', 'pin-dots');
  dots.setAttribute('aria-label', `PIN of ${length} digits`);
  const error = element('div', 'pin-error');
  error.setAttribute('role', 'alert');
  const pad = element('div', 'pin-pad');

  const drawDots = () => {
    dots.replaceChildren();
    for (let i = 0; i < length; i += 1) dots.append(element('span', i < entry.length ? 'pin-dot filled' : 'pin-dot'));
  };

  const check = async () => {
    checkTimer = null;
    checking = true;
    const right = await onComplete(entry);
    if (closed || right) return;
    checking = false;
    entry = '';
    drawDots();
    error.textContent = 'Incorrect PIN';
    clearTimeout(clearTimer);
    clearTimer = setTimeout(() => {
      error.textContent = '';
    }, ERROR_CLEAR_MS);
  };

  const addDigit = (digit) => {
    if (closed || checking || entry.length >= length) return;
    entry += digit;
    drawDots();
    if (entry.length === length) checkTimer = setTimeout(check, CHECK_DELAY_MS);
  };

  const removeDigit = () => {
    if (closed || checking || entry.length === 0) return;
    // A digit taken back before the check starts cancels it: the entry is no longer full.
    clearTimeout(checkTimer);
    checkTimer = null;
    entry = entry.slice(0, -1);
    drawDots();
  };

  for (const key of PAD_KEYS) {
    if (!key) {
      pad.append(element('span', 'pin-key-empty'));
      continue;
    }
    const button = element('button', key === 'delete' ? 'pin-key pin-key-delete' : 'pin-key', key === 'delete' ? '⌫' : key);
    button.type = 'button';
    if (key === 'delete') button.setAttribute('aria-label', 'Delete');
    button.addEventListener('click', () => (key === 'delete' ? removeDigit() : addDigit(key)));
    pad.append(button);
  }
  // The pad sits inside the card: its taps must not count as taps on the card.
  root.addEventListener('click', (event) => event.stopPropagation());

  const onKey = (event) => {
    if (event.metaKey || event.ctrlKey || event.altKey) return;
    if (event.key === 'Backspace' || event.key === 'Delete') {
      event.preventDefault();
      removeDigit();
    } else if (/^[0-9]$/.test(event.key)) {
      event.preventDefault();
      addDigit(event.key);
    }
  };
  document.addEventListener('keydown', onKey);

  root.append(dots, error, pad);
  drawDots();
  container.append(root);

  return {
    close() {
      if (closed) return;
      closed = true;
      clearTimeout(checkTimer);
      clearTimeout(clearTimer);
      document.removeEventListener('keydown', onKey);
      root.remove();
    },
  };
}
