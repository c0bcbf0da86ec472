// The console's full-screen view of a curb photo: wheel and pinch zoom about the
// pointer, drag to pan when zoomed, a click beside the image or the close button ends
// it. Every listener hangs on one abort signal, so closing leaves none behind.
import { zoomAbout } from './curb-photo-rules.js';

const WHEEL_FACTOR = 1.12;
const ZOOMED_ABOVE = 1.01;
let closeOpen = null;

function node(tag, className, attrs = {}) {
  const el = document.createElement(tag);
  if (className) el.className = className;
  for (const [k, v] of Object.entries(attrs)) el.setAttribute(k, v);
  return el;
}

export function openPhotoLightbox(src, label) {
  closeOpen?.();
  const overlay = node('div', 'photo-lightbox', { role: 'dialog', 'aria-modal': 'true' });
  const stage = node('div', 'photo-lightbox-stage');
  const image = node('img', 'photo-lightbox-img', { alt: label || 'Waypoint photo', draggable: 'false' });
  image.src = src;
  const close = node('button', 'photo-lightbox-close', { type: 'button', 'aria-label': 'Close' });
  close.textContent = '×';
  stage.append(image);
  overlay.append(stage, close);
  document.body.append(overlay);
  requestAnimationFrame(() => overlay.classList.add('is-visible'));

  const abort = new AbortController();
  const on = (target, type, fn, opts = {}) => target.addEventListener(type, fn, { ...opts, signal: abort.signal });
  let view = { scale: 1, x: 0, y: 0 };
  let swallowClick = false;
  const pointers = new Map();
  let gesture = null;

  const apply = () => {
    image.style.transform = `translate(${view.x}px, ${view.y}px) scale(${view.scale})`;
    image.classList.toggle('is-zoomed', view.scale > ZOOMED_ABOVE);
  };
  const fromCentre = (clientX, clientY) => {
    const box = stage.getBoundingClientRect();
    return [clientX - (box.left + box.width / 2), clientY - (box.top + box.height / 2)];
  };
  const end = () => {
    abort.abort();
    overlay.remove();
    if (closeOpen === end) closeOpen = null;
  };
  closeOpen = end;

  on(stage, 'wheel', (event) => {
    event.preventDefault();
    const factor = event.deltaY < 0 ? WHEEL_FACTOR : 1 / WHEEL_FACTOR;
    view = zoomAbout(view, view.scale * factor, ...fromCentre(event.clientX, event.clientY));
    apply();
  }, { passive: false });

  const startGesture = () => {
    const points = [...pointers.values()];
    if (points.length >= 2) {
      const [a, b] = points;
      gesture = { kind: 'pinch', distance: Math.hypot(a.x - b.x, a.y - b.y) || 1, scale: view.scale, moved: false };
    } else if (points.length === 1 && view.scale > ZOOMED_ABOVE) {
      gesture = { kind: 'pan', x: points[0].x, y: points[0].y, from: { ...view }, moved: false };
    } else {
      gesture = null;
    }
  };
  on(stage, 'pointerdown', (event) => {
    if (event.pointerType === 'mouse' && event.button !== 0) return;
    pointers.set(event.pointerId, { x: event.clientX, y: event.clientY });
    stage.setPointerCapture?.(event.pointerId);
    startGesture();
  });
  on(stage, 'pointermove', (event) => {
    if (!pointers.has(event.pointerId)) return;
    pointers.set(event.pointerId, { x: event.clientX, y: event.clientY });
    if (!gesture) return;
    if (gesture.kind === 'pan') {
      const point = pointers.get(event.pointerId);
      const dx = point.x - gesture.x;
      const dy = point.y - gesture.y;
      if (Math.abs(dx) + Math.abs(dy) > 2) gesture.moved = true;
      view = { ...view, x: gesture.from.x + dx, y: gesture.from.y + dy };
    } else {
      const [a, b] = [...pointers.values()];
      const ratio = Math.hypot(a.x - b.x, a.y - b.y) / gesture.distance;
      gesture.moved = true;
      view = zoomAbout(view, gesture.scale * ratio, ...fromCentre((a.x + b.x) / 2, (a.y + b.y) / 2));
    }
    apply();
  });
  const lift = (event) => {
    if (!pointers.delete(event.pointerId)) return;
    if (gesture?.moved) swallowClick = true;
    startGesture();
  };
  on(stage, 'pointerup', lift);
  on(stage, 'pointercancel', lift);

  on(image, 'click', (event) => {
    event.stopPropagation();
    swallowClick = false;
  });
  on(overlay, 'click', (event) => {
    if (event.target === close) return;
    if (swallowClick) {
      swallowClick = false;
      return;
    }
    end();
  });
  on(close, 'click', (event) => {
    event.stopPropagation();
    end();
  });
}
