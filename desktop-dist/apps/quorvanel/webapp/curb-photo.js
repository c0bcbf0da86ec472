// The driver's curb photo: the live street image while online, the stop's cached copy
// when that fails or there is no coverage, nothing when neither exists (the stop stays
// text). Built from nodes: the addresses come from rows and settings, never markup.
import { buildStreetViewUrl, getGoogleMapsKey } from '../../../shared/google-streetview.js';

// A failed image switches to its fallback once; without one it leaves, and in the
// arrival card its frame goes with it.
export function __qvPhotoFallback(img) {
  const fallback = img.dataset.fallback;
  if (fallback) {
    delete img.dataset.fallback;
    img.src = fallback;
    return;
  }
  const wrap = img.dataset.mode === 'arrival' ? img.closest('.arrival-photo-wrap') : null;
  (wrap ?? img).remove();
}
globalThis.__qvPhotoFallback = __qvPhotoFallback;

export function buildWaypointPhotoImg(stop, { className = '', mode = 'list', alt = '', lightbox = false } = {}) {
  const cached = String(stop?.photoUrl ?? '');
  const lat = Number(stop?.lat);
  const lon = Number(stop?.lon);
  const live =
    getGoogleMapsKey() && stop?.streetViewStatus === 'available' ? buildStreetViewUrl(lat, lon, { aimAtLocation: true }) : '';
  const src = live || cached;
  if (!src) return null;
  const img = document.createElement('img');
  if (className) img.className = className;
  if (live && cached) img.dataset.fallback = cached;
  if (lightbox) img.dataset.lightbox = '';
  img.dataset.mode = mode;
  img.alt = alt;
  img.loading = 'lazy';
  img.referrerPolicy = 'strict-origin-when-cross-origin';
  img.addEventListener('error', () => globalThis.__qvPhotoFallback(img));
  img.src = src;
  return img;
}

export function openPhotoLightbox(src, label) {
  document.querySelector('.photo-lightbox')?.remove();
  const overlay = document.createElement('div');
  overlay.className = 'photo-lightbox';
  overlay.setAttribute('role', 'dialog');
  const image = document.createElement('img');
  image.alt = label || 'Waypoint photo';
  image.src = src;
  const close = document.createElement('button');
  close.type = 'button';
  close.className = 'photo-lightbox-close';
  close.setAttribute('aria-label', 'Close');
  close.textContent = '×';
  overlay.append(image, close);
  overlay.addEventListener('click', () => overlay.remove());
  document.body.append(overlay);
}

// The arrival card's picture in its frame, or null; a tap shows what the image shows
// now (the cached copy after a fallback).
export function arrivalPhoto(stop, name) {
  const img = buildWaypointPhotoImg(stop, { className: 'arrival-photo', mode: 'arrival', alt: `Photo of ${name}`, lightbox: true });
  if (!img) return null;
  const wrap = document.createElement('div');
  wrap.className = 'arrival-photo-wrap';
  wrap.append(img);
  img.addEventListener('click', (event) => {
    event.stopPropagation();
    openPhotoLightbox(img.currentSrc || img.src, name);
  });
  return wrap;
}
