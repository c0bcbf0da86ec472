// Status lines: one line of text, set whole, in the error or success colour or the
// sheet's own. The customer and stop variants find their line by data attribute.
const COLORS = { error: '#b45c5c', success: '#2f855a' };

export function setStatus(element, text, type = 'muted') {
  if (!element) return;
  element.textContent = text ?? '';
  element.style.color = COLORS[type] ?? '';
  element.dataset.statusType = type;
}

function byData(name, value) {
  return document.querySelector(`[data-${name}="${CSS.escape(String(value))}"]`);
}

// The customer's line is drawn anew by every redraw of the open customer, and the
// reload that follows a save redraws it right after the save reports; the last text is
// kept so that the redraw shows it again, until another customer opens.
let clientStatus = null;

export function setInlineClientStatus(text, type) {
  clientStatus = { text, type };
  setStatus(document.querySelector('[data-client-status]'), text, type);
}

export function restoreInlineClientStatus(line) {
  if (clientStatus) setStatus(line, clientStatus.text, clientStatus.type);
}

export function forgetInlineClientStatus() {
  clientStatus = null;
}

// The status line inside a customer waypoint's address editor; an error also reaches
// the customer's line when that editor is collapsed or has no line of its own.
export function setInlineWpStatus(wpId, text, type) {
  const line = byData('wp-status', wpId);
  const editor = byData('wp-editor', wpId);
  setStatus(line, text, type);
  const collapsed = !editor || editor.classList.contains('hidden') || editor.hidden;
  if (type === 'error' && (!line || collapsed)) setInlineClientStatus(text, type);
}

export function setRouteWpStatus(wpId, text, type) {
  setStatus(byData('route-wp-status', wpId), text, type);
}
