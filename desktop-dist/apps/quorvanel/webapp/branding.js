// Header branding of the driver app: the version badge, the version history panel and
// the scan box that circles the wordmark.
import { showVersion } from '../../../shared/version.js';
import { renderVersionHistoryHtml } from '../../../shared/version-history.js';

export const SCAN_DWELL_MS = 330;
export const SCAN_GAP_PX = 8;
export const SCAN_TURN_MS = 400;
const BOX_HALF_WIDTH = 4;
const MOVE_TRANSITION = 'left 0.15s ease-out, top 0.15s ease-out, transform 0.15s ease-out';

// The title goes back to the launcher with the driver and truck of this run.
export function launcherHref(driverId, truckId, base = '../../../index.html') {
  const params = new URLSearchParams();
  if (driverId) params.set('driver', driverId);
  if (truckId) params.set('truck', truckId);
  const query = params.toString();
  return query ? `${base}?${query}` : base;
}

export function linkTitleToLauncher(driverId, truckId) {
  const title = document.getElementById('app-title');
  if (title) title.setAttribute('href', launcherHref(driverId, truckId));
}

export function showVersionBadge() {
  showVersion('app-version');
}

const TYPING_TAGS = new Set(['INPUT', 'TEXTAREA']);

// The history (our own changelog) fills the hidden panel; v or V shows or hides it,
// except while the driver types (a note with a "v" in it must not flash the panel).
export function setupVersionPanel() {
  const panel = document.getElementById('version-panel');
  const content = document.getElementById('version-content');
  if (!panel || !content) return;
  content.innerHTML = renderVersionHistoryHtml();
  document.addEventListener('keydown', (event) => {
    if (event.key !== 'v' && event.key !== 'V') return;
    if (TYPING_TAGS.has(event.target?.tagName)) return;
    panel.hidden = !panel.hidden;
  });
}

// Eased progress of a half-turn.
export function easeInOut(p) {
  return p < 0.5 ? 2 * p * p : 1 - (2 - 2 * p) ** 2 / 2;
}

function runScanBox(title, box) {
  const letters = Array.from(title.querySelectorAll('.title-letter'));
  if (letters.length === 0) return;
  const titleBox = title.getBoundingClientRect();
  const xs = letters.map((letter) => {
    const r = letter.getBoundingClientRect();
    return r.left - titleBox.left + r.width / 2 - BOX_HALF_WIDTH;
  });
  const h = titleBox.height;
  const radius = h / 2 + SCAN_GAP_PX;
  const centreY = h / 2;
  const place = (x, y, deg) => {
    box.style.left = `${x}px`;
    box.style.top = `${y}px`;
    box.style.transform = `rotate(${deg}deg)`;
  };
  const mark = (index) => letters.forEach((letter, i) => letter.classList.toggle('active', i === index));

  const halfTurn = (cx, from, to, done) => {
    box.style.transition = 'none';
    const start = performance.now();
    const frame = (now) => {
      const p = Math.min(1, (now - start) / SCAN_TURN_MS);
      const angle = from + (to - from) * easeInOut(p);
      const tangent = (angle * 180) / Math.PI + (to < from ? -90 : 90);
      place(cx + radius * Math.cos(angle), centreY + radius * Math.sin(angle), tangent);
      if (p < 1) requestAnimationFrame(frame);
      else done();
    };
    requestAnimationFrame(frame);
  };

  const bottomPass = (index) => {
    if (index >= letters.length) {
      mark(-1);
      halfTurn(xs[xs.length - 1], Math.PI / 2, -Math.PI / 2, topPass);
      return;
    }
    mark(-1);
    box.style.transition = MOVE_TRANSITION;
    place(xs[index], h + SCAN_GAP_PX, 0);
    mark(index);
    setTimeout(() => bottomPass(index + 1), SCAN_DWELL_MS);
  };

  const topPass = () => {
    const ms = SCAN_DWELL_MS * letters.length;
    box.style.transition = `left ${ms}ms linear, top ${ms}ms linear, transform 0s`;
    place(xs[0], centreY - radius, -180);
    setTimeout(() => halfTurn(xs[0], -Math.PI / 2, (-3 * Math.PI) / 2, leftTurnDone), ms);
  };

  const leftTurnDone = () => {
    box.style.transition = 'none';
    place(xs[0], h + SCAN_GAP_PX, 0);
    // Let the unrotated position land before the short transitions return.
    requestAnimationFrame(() => {
      box.style.transition = MOVE_TRANSITION;
      mark(0);
      setTimeout(() => bottomPass(1), SCAN_DWELL_MS);
    });
  };

  box.style.transition = 'none';
  place(xs[0], h + SCAN_GAP_PX, 0);
  box.style.opacity = '1';
  setTimeout(() => bottomPass(0), 500);
}

// Starts 500 ms after the fonts are ready (1 s after load where that signal is missing).
export function startScanBox() {
  const title = document.getElementById('app-title');
  const box = title?.querySelector('.scan-box');
  if (!title || !box) return;
  const begin = () => runScanBox(title, box);
  if (document.fonts?.ready) {
    document.fonts.ready.then(() => setTimeout(begin, 500));
  } else {
    globalThis.addEventListener('load', () => setTimeout(begin, 1000), { once: true });
  }
}
