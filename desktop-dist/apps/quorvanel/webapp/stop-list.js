// The stop list in the sidebar and the jump confirm that retargets navigation.
import { stopIdentity, isCustomerStop } from '../../../shared/any-order-nav.js';
import { state } from './state.js';
import { hooks } from './hooks.js';
import { escapeHtmlDriver } from './markup.js';
import { buildDisplayList, formatWaypointLabel, HOME_COLOR, ROUTE_COLOR } from './stop-records.js';
import { updateStopHud } from './hud.js';
import { saveProgress } from './progress.js';

const CONFIRM_FADE_MS = 200;

function entryColour(entry) {
  if (entry.isHome || entry.isReturnHome) return HOME_COLOR;
  return entry.markerBackground || ROUTE_COLOR;
}

function labelMarkup(entry) {
  if (entry.isHome || entry.isReturnHome) return '<strong>Home</strong>';
  const nickname = entry.nickname.trim();
  if (nickname) {
    const sub = entry.address || formatWaypointLabel(entry);
    return `<strong>${escapeHtmlDriver(nickname)}</strong> <span class="address-sub">(${escapeHtmlDriver(sub)})</span>`;
  }
  return escapeHtmlDriver(formatWaypointLabel(entry));
}

function itemClasses(entry, i, serviced) {
  const customer = isCustomerStop(entry);
  const current = i === state.currentStopIndex;
  const classes = ['waypoint-item'];
  if (entry.isHome || entry.isReturnHome) classes.push('is-home');
  if (current) classes.push('current-target');
  if (serviced) classes.push('completed');
  if (!current && !serviced && !entry.isReturnHome) classes.push('future');
  if (customer && hooks.isStagedMovePending(entry)) classes.push('order-change-pending');
  if (customer && entry.alert) classes.push('has-alert');
  return classes.join(' ');
}

// One list item's markup; colours are set afterwards through `style`.
function itemMarkup(entry, i, stopNumber, serviced) {
  const home = entry.isHome || entry.isReturnHome;
  const customer = isCustomerStop(entry);
  const badge = home ? 'H' : String(stopNumber);
  const move = customer ? hooks.stagedMoveFor(entry, stopNumber) : null;
  const badges =
    move && Number(move.to) === stopNumber
      ? `<span class="waypoint-number">${escapeHtmlDriver(move.from)}</span><span class="waypoint-move-arrow">→</span><span class="waypoint-number">${escapeHtmlDriver(move.to)}</span>`
      : `<span class="waypoint-number">${badge}</span>`;
  const label = formatWaypointLabel(entry) || 'Home';
  const extra = customer
    ? (entry.alert ? `<div class="waypoint-alert">${escapeHtmlDriver(entry.alert)}</div>` : '') +
      (entry.notes ? `<div class="waypoint-notes">${escapeHtmlDriver(entry.notes)}</div>` : '')
    : '';
  return (
    `<button type="button" class="${itemClasses(entry, i, serviced)}" data-id="${escapeHtmlDriver(entry.id)}" data-index="${i}"` +
    ` aria-label="${escapeHtmlDriver(`Stop ${badge}: ${label}`)}" title="${escapeHtmlDriver(entry.address)}">` +
    `${badges}<span class="waypoint-text"><span class="waypoint-label">${labelMarkup(entry)}</span>${extra}</span></button>`
  );
}

// What the items on screen were drawn from. When the records are the same list as last
// time, a redraw only restates each item's classes and the arrow (a cursor or serviced
// change); any other change draws the items anew.
let drawn = { waypoints: null, length: 0, staged: false };

// Forces the next redraw to draw every item anew (records changed in place).
export function invalidateWaypointList() {
  drawn = { waypoints: null, length: 0, staged: false };
}

function placeArrow(list, items) {
  list.querySelector('.waypoint-arrow')?.remove();
  const current = items[state.currentStopIndex];
  if (!current || state.currentStopIndex === 0) return;
  const arrow = document.createElement('span');
  arrow.className = 'waypoint-arrow';
  arrow.textContent = '↓';
  current.before(arrow);
}

export function renderWaypointList() {
  const list = document.getElementById('waypoint-list');
  if (!list) return;
  hooks.renderOrderEditBar();
  if (state.waypoints.length === 0) {
    list.innerHTML = '<div class="empty-state">No waypoints loaded</div>';
    invalidateWaypointList();
    return;
  }
  const display = buildDisplayList(state.waypoints);
  // One set of identity texts for the whole list, so a long route with many stops done
  // stays one pass.
  const done = new Set([...state.servicedStopIds].map(String));
  const servicedAt = (entry) => isCustomerStop(entry) && done.has(stopIdentity(entry));
  const staged = display.some((entry) => isCustomerStop(entry) && hooks.stagedMoveFor(entry) !== null);
  let items;
  if (drawn.waypoints === state.waypoints && drawn.length === state.waypoints.length && !staged && !drawn.staged) {
    items = list.querySelectorAll('.waypoint-item');
    display.forEach((entry, i) => {
      const classes = itemClasses(entry, i, servicedAt(entry));
      if (items[i] && items[i].className !== classes) items[i].className = classes;
    });
  } else {
    let stopNumber = 0;
    const parts = display.map((entry, i) => {
      if (isCustomerStop(entry)) stopNumber += 1;
      return itemMarkup(entry, i, stopNumber, servicedAt(entry));
    });
    list.innerHTML = parts.join('');
    items = list.querySelectorAll('.waypoint-item');
    items.forEach((item, i) => {
      const colour = entryColour(display[i]);
      for (const badge of item.querySelectorAll('.waypoint-number')) badge.style.background = colour;
      if (state.simMode && isCustomerStop(display[i])) hooks.makeListItemDraggable(item, i);
    });
    drawn = { waypoints: state.waypoints, length: state.waypoints.length, staged };
  }
  placeArrow(list, items);
  const current = items[state.currentStopIndex];
  if (current) {
    try {
      current.scrollIntoView({ block: 'center', behavior: 'smooth' });
    } catch {
      current.scrollIntoView();
    }
  }
}

function onListClick(event) {
  const item = event.target.closest?.('.waypoint-item');
  if (!item) return;
  const index = Number(item.dataset.index);
  if (!Number.isInteger(index) || index === state.currentStopIndex || hooks.isListClickSuppressed()) return;
  _showJumpConfirm(index);
}

export function wireWaypointList() {
  document.getElementById('waypoint-list')?.addEventListener('click', onListClick);
}

function closeConfirm(overlay) {
  overlay.classList.remove('visible');
  overlay.id = '';
  setTimeout(() => overlay.remove(), CONFIRM_FADE_MS);
}

function jumpTo(index) {
  state.currentStopIndex = index;
  hooks.allowArrivalPopupAgain();
  hooks.dropLocalDetour();
  hooks.resetArrivalHysteresis();
  saveProgress();
  renderWaypointList();
  hooks.updateRoute();
  hooks.drawRouteSegments();
  hooks.updateDirections();
  updateStopHud();
  hooks.updateMarkArrivedButton();
  hooks.drawArrivalCircle();
}

// Asks whether to navigate to the display-list entry `index` instead.
export function _showJumpConfirm(index) {
  document.getElementById('jump-confirm')?.remove();
  const entry = buildDisplayList(state.waypoints)[index];
  if (!entry) return;
  const overlay = document.createElement('div');
  overlay.id = 'jump-confirm';
  overlay.className = 'jump-confirm-overlay';
  const label = formatWaypointLabel(entry);
  const name = label ? `<strong>${escapeHtmlDriver(label)}</strong>` : 'this stop';
  overlay.innerHTML =
    `<div class="jump-confirm-card" role="dialog" aria-modal="true"><p>Route to ${name}?</p>` +
    '<div class="jump-confirm-buttons"><button type="button" class="jump-yes">Yes</button>' +
    '<button type="button" class="jump-cancel">Cancel</button></div></div>';
  overlay.querySelector('.jump-yes').addEventListener('click', () => {
    closeConfirm(overlay);
    jumpTo(index);
  });
  overlay.querySelector('.jump-cancel').addEventListener('click', () => closeConfirm(overlay));
  document.body.appendChild(overlay);
  requestAnimationFrame(() => overlay.classList.add('visible'));
}
