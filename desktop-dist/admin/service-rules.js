// Rules of the service catalogue's own values.
export const DEFAULT_SERVICE_COLOR = '#3b82f6';

// Colours go into style attributes: only "#" and six hex digits pass.
export function safeServiceColor(value) {
  const text = String(value ?? '').trim();
  return /^#[0-9a-fA-F]{6}$/.test(text) ? text : DEFAULT_SERVICE_COLOR;
}
