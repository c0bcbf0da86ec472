// The Routes tab's cards: one per route with its stop count, weekdays, stops needing a
// geocode, drivers and device sync; with a route open, only that route's card.
import { state } from './state.js';
import { escapeHtml, formatVisibleWaypointCount } from './markup.js';
import { getRouteStops, normalizeWeekdays, routeDisplayName } from './route-rules.js';
import { routeHooks } from './route-hooks.js';
import { closeRouteEditor, selectRoute } from './route-open.js';
import { createNewRoute, duplicateRoute, saveRoute } from './route-save.js';

function driverText(routeNumber) {
  const drivers = state.driverRoutes
    .filter((link) => link.route_number === routeNumber)
    .map((link) => state.drivers.find((d) => d.id === link.driver_id))
    .filter(Boolean);
  return drivers
    .map((driver) => {
      const trucks = state.driverTrucks
        .filter((link) => link.driver_id === driver.id)
        .map((link) => state.trucks.find((t) => t.id === link.truck_id)?.name)
        .filter(Boolean);
      return trucks.length ? `${driver.name} (${trucks.join(', ')})` : driver.name;
    })
    .join(', ');
}

function countsHtml(stops) {
  const needs = stops.filter((wp) => wp.needs_geocode).length;
  const count = escapeHtml(formatVisibleWaypointCount(stops));
  return needs ? `${count} · <span class="alert-text">${needs} need geocode</span>` : count;
}

function cardHtml(route) {
  const n = route.route_number;
  const stops = getRouteStops(n, state.routeWaypoints, state.waypoints);
  const days = normalizeWeekdays(route.weekdays);
  const drivers = driverText(n);
  const subtitle = [
    countsHtml(stops),
    days.length ? escapeHtml(days.join('·')) : '<span class="alert-text">no weekdays</span>',
    drivers ? escapeHtml(drivers) : '',
  ]
    .filter(Boolean)
    .join(' · ');
  return `<div class="route-card" data-route-card="${n}">
<span class="route-chip">${n}</span>
<div class="route-card-body"><div class="route-card-title">${escapeHtml(routeDisplayName(route, n))}</div><div class="route-card-sub">${subtitle}</div>
<div class="route-sync"><div class="sync-bar" id="sync-bar-${n}"></div><div class="route-sync-action" id="route-sync-action-${n}"><button type="button" data-card-action="sync">SYNC TO DEVICE</button></div></div></div>
<div class="route-card-buttons"><button type="button" data-card-action="simulate">SIMULATE</button><button type="button" data-card-action="capture">CAPTURE</button><button type="button" data-card-action="duplicate">DUPLICATE</button><button type="button" data-card-action="edit">EDIT</button></div>
</div>`;
}

function openCardHtml(route, n) {
  const stops = getRouteStops(n, state.routeWaypoints, state.waypoints);
  const width = Math.max(8, state.routeDraftName.length + 2);
  return `<div class="route-card is-open" data-route-card="${n}">
<span class="route-chip">${n}</span>
<input class="route-name-input" data-route-name value="${escapeHtml(state.routeDraftName)}" style="width:${width}ch" aria-label="Route name">
<span class="route-card-sub">${countsHtml(stops)}</span>
<button type="button" data-card-action="back">BACK</button></div>`;
}

function onCardClick(event) {
  const target = event.target instanceof Element ? event.target : null;
  const card = target?.closest('[data-route-card]');
  if (target?.closest('[data-create-route]')) return void createNewRoute();
  if (!card) return;
  const n = Number(card.dataset.routeCard);
  if (target.closest('.route-sync-action')) {
    if (target.closest('button')) routeHooks.syncRouteOffline(n);
    return;
  }
  const action = target.closest('[data-card-action]')?.dataset.cardAction;
  if (target.closest('[data-route-name]')) return;
  if (action === 'back') return closeRouteEditor();
  if (action === 'simulate') return routeHooks.simulateRoute(n);
  if (action === 'capture') return routeHooks.captureRoute(n);
  if (action === 'duplicate') return void duplicateRoute(n);
  selectRoute(n);
}

let syncRound = 0;

export function renderRouteCards() {
  const list = document.getElementById('routeList');
  if (!list) return;
  const open = state.selectedRouteNumber;
  if (open !== null) {
    const route = state.routes.find((r) => r.route_number === open);
    list.innerHTML = openCardHtml(route, open);
    const input = list.querySelector('[data-route-name]');
    input.addEventListener('input', () => {
      state.routeDraftName = input.value;
      input.style.width = `${Math.max(8, input.value.length + 2)}ch`;
    });
    input.addEventListener('blur', () => void saveRoute());
  } else {
    const routes = state.routes.slice().sort((a, b) => a.route_number - b.route_number);
    list.innerHTML = `${routes.map(cardHtml).join('')}<div class="route-card route-card-new" data-create-route><span class="route-chip">+</span><div class="route-card-title">Create New Route</div></div>`;
    // Each drawing asks the device store about every route in turn; a newer drawing
    // asks again for the same cells, so an older round stops where it is.
    const round = (syncRound += 1);
    void (async () => {
      for (const route of routes) {
        if (round !== syncRound) return;
        await routeHooks.updateRouteSyncAction(route.route_number);
      }
    })();
  }
  if (!list.dataset.wired) {
    list.dataset.wired = '1';
    list.addEventListener('click', onCardClick);
  }
}
