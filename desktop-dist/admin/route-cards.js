// The Routes tab's cards: one per route with its stop count, weekdays, stops needing a
// geocode, drivers and device sync; with a route open, only that route's card.
import { state } from './state.js';
import { firstById, linksByDriver, linksByRoute, stopsByRoute } from './state-index.js';
import { escapeHtml, formatVisibleWaypointCount } from './markup.js';
import { getRouteStops, normalizeWeekdays, routeDisplayName } from './route-rules.js';
import { routeHooks } from './route-hooks.js';
import { closeRouteEditor, selectRoute } from './route-open.js';
import { createNewRoute, duplicateRoute, saveRoute } from './route-save.js';

// The lookups one drawing of the cards reads, made once for all its cards.
function cardLookups() {
  return {
    stops: stopsByRoute(state.routeWaypoints, state.waypoints),
    drivers: firstById(state.drivers),
    trucks: firstById(state.trucks),
    truckLinks: linksByDriver(state.driverTrucks),
    routeLinks: linksByRoute(state.driverRoutes),
  };
}

// Names are read from the rows at each drawing; only the links are looked up.
function driverText(routeNumber, { drivers, trucks, truckLinks, routeLinks }) {
  return (routeLinks.get(routeNumber) ?? [])
    .map((link) => drivers.get(link.driver_id))
    .filter(Boolean)
    .map((driver) => {
      const names = (truckLinks.get(driver.id) ?? []).map((link) => trucks.get(link.truck_id)?.name).filter(Boolean);
      return names.length ? `${driver.name} (${names.join(', ')})` : driver.name;
    })
    .join(', ');
}

const SYNC_ACTION = '<button type="button" data-card-action="sync">SYNC TO DEVICE</button>';

function countsHtml(stops, date) {
  let needs = 0;
  for (const wp of stops) if (wp.needs_geocode) needs += 1;
  const count = escapeHtml(formatVisibleWaypointCount(stops, { date }));
  return needs ? `${count} · <span class="alert-text">${needs} need geocode</span>` : count;
}

// A card out of view is skipped, content and all (style.css); it is named after its
// route so that a screen reader still finds every route in the list.
function cardMarkup(n, title, subtitle) {
  return `<div class="route-card" data-route-card="${n}" role="group" aria-label="${escapeHtml(title)}">
<span class="route-chip">${n}</span>
<div class="route-card-body"><div class="route-card-title">${escapeHtml(title)}</div><div class="route-card-sub">${subtitle}</div>
<div class="route-sync"><div class="sync-bar" id="sync-bar-${n}"></div><div class="route-sync-action" id="route-sync-action-${n}">${SYNC_ACTION}</div></div></div>
<div class="route-card-buttons"><button type="button" data-card-action="simulate">SIMULATE</button><button type="button" data-card-action="capture">CAPTURE</button><button type="button" data-card-action="duplicate">DUPLICATE</button><button type="button" data-card-action="edit">EDIT</button></div>
</div>`;
}

// Each card's markup, kept by route number with the texts it was made from: a drawing
// works out every card's texts from the state, and makes afresh only the markup of a
// card whose texts changed, so an unchanged card is the same string as last time.
let cardMemo = new Map();

function cardHtml(route, date, lookups, memo) {
  const n = route.route_number;
  const stops = lookups.stops.get(n) ?? [];
  const days = normalizeWeekdays(route.weekdays);
  const drivers = driverText(n, lookups);
  const title = routeDisplayName(route, n);
  const subtitle = [
    countsHtml(stops, date),
    days.length ? escapeHtml(days.join('·')) : '<span class="alert-text">no weekdays</span>',
    drivers ? escapeHtml(drivers) : '',
  ]
    .filter(Boolean)
    .join(' · ');
  let held = cardMemo.get(n);
  if (!held || held.title !== title || held.subtitle !== subtitle) {
    held = { title, subtitle, html: cardMarkup(n, title, subtitle) };
  }
  memo.set(n, held);
  return held.html;
}

function openCardHtml(route, n) {
  const stops = getRouteStops(n, state.routeWaypoints, state.waypoints);
  const width = Math.max(8, state.routeDraftName.length + 2);
  return `<div class="route-card is-open" data-route-card="${n}" role="group" aria-label="${escapeHtml(routeDisplayName(route, n))}" tabindex="-1">
<span class="route-chip">${n}</span>
<input class="route-name-input" data-route-name value="${escapeHtml(state.routeDraftName)}" style="width:${width}ch" aria-label="Route name">
<span class="route-card-sub">${countsHtml(stops, new Date())}</span>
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
  // A card opened or closed from the keyboard (a click with no pointer count) takes the
  // focus with it: the button pressed is put away with the list or the open card.
  const byKeys = event.detail === 0;
  if (action === 'back') {
    closeRouteEditor();
    if (byKeys) document.querySelector(`.route-stack [data-route-card="${n}"] [data-card-action="edit"]`)?.focus();
    return;
  }
  if (action === 'simulate') return routeHooks.simulateRoute(n);
  if (action === 'capture') return routeHooks.captureRoute(n);
  if (action === 'duplicate') return void duplicateRoute(n);
  selectRoute(n);
  if (byKeys) document.querySelector('.route-card.is-open')?.focus();
}

// "Create New Route" is a card, not a button of one: Enter or Space on it creates the
// route as a click does, and the new route's open card takes the focus.
async function onCardKey(event) {
  if (!(event.target instanceof Element) || !event.target.matches('[data-create-route]')) return;
  if ((event.key !== 'Enter' && event.key !== ' ') || event.repeat || event.altKey || event.ctrlKey || event.metaKey) return;
  event.preventDefault();
  if ((await createNewRoute()) !== null) document.querySelector('.route-card.is-open')?.focus();
}

const NEW_CARD = '<div class="route-card route-card-new" data-create-route role="button" tabindex="0" aria-label="Create New Route"><span class="route-chip">+</span><div class="route-card-title">Create New Route</div></div>';

// The cards as last written: each route's markup and node, in drawing order, inside a
// stack of their own with the "Create New Route" card after them, and the sync bar and
// action cell of each node once looked up. A drawing works out every card's markup from
// the state, and writes only the cards whose markup changed, so a redraw with nothing
// changed leaves the page alone. While a route is open the stack stays in the list but
// is put away (`is-away`: skipped like a tab that is away, out of sight, of the
// accessibility tree, of find and of the focus order), and the open card is drawn before
// it; closing shows the stack again as it was laid out, instead of styling and laying
// out hundreds of cards afresh.
//
// While the Routes tab is away the stack is out of the document altogether (`away`),
// and drawings still keep it current. Hundreds of cards skipped in place would each
// stay watched for coming into view, which every frame of every other tab pays for.
let written = null;
let away = false;

function parseCards(htmls) {
  const template = document.createElement('template');
  template.innerHTML = htmls.join('');
  return [...template.content.children];
}

// A card kept from an earlier drawing shows its sync area as a new card would: an empty
// bar, and the first action while the route's own sync is running (no device check
// answers for it then). Every other action cell is answered by the check that follows.
function freshSyncArea(i) {
  let area = written.areas[i];
  if (!area) {
    const node = written.nodes[i];
    area = written.areas[i] = { bar: node.querySelector('.sync-bar'), cell: node.querySelector('.route-sync-action') };
  }
  const { bar, cell } = area;
  if (bar && (bar.firstChild || bar.className !== 'sync-bar')) {
    bar.replaceChildren();
    bar.className = 'sync-bar';
  }
  if (!routeHooks.syncRunning(written.numbers[i])) return;
  if (cell && !cell.querySelector('[data-card-action="sync"]')) {
    cell.innerHTML = SYNC_ACTION;
  }
}

function drawCards(list, routes) {
  const date = new Date();
  const lookups = cardLookups();
  const numbers = routes.map((route) => route.route_number);
  const memo = new Map();
  const htmls = routes.map((route) => cardHtml(route, date, lookups, memo));
  cardMemo = memo;
  const same = stackIn(list) && written.numbers.length === numbers.length && written.numbers.every((n, i) => n === numbers[i]);
  if (!same) {
    const stack = document.createElement('div');
    stack.className = 'route-stack';
    stack.innerHTML = `${htmls.join('')}${NEW_CARD}`;
    if (away) list.replaceChildren();
    else list.replaceChildren(stack);
    const nodes = [...stack.children].slice(0, routes.length);
    written = { list, stack, numbers, htmls, nodes, areas: new Array(nodes.length).fill(null) };
    return;
  }
  showStack();
  const changed = [];
  for (let i = 0; i < htmls.length; i += 1) if (htmls[i] !== written.htmls[i]) changed.push(i);
  if (changed.length) {
    const nodes = parseCards(changed.map((i) => htmls[i]));
    changed.forEach((i, k) => {
      written.nodes[i].replaceWith(nodes[k]);
      written.nodes[i] = nodes[k];
      written.areas[i] = null;
    });
  }
  written.htmls = htmls;
  for (let i = 0; i < numbers.length; i += 1) freshSyncArea(i);
}

const stackIn = (list) => written?.list === list && written.stack.parentNode === (away ? null : list);

// The stack taken out of the document while the Routes tab is away, and put back (after
// the open card, if a route is open) when the tab shows.
export function setRouteCardsAway(value) {
  if (away === Boolean(value)) return;
  away = Boolean(value);
  if (!written) return;
  if (away && written.stack.parentNode === written.list) written.stack.remove();
  else if (!away && !written.stack.parentNode) written.list.append(written.stack);
}

// The open card taken out, so that the list holds the stack alone.
function dropOpenCard() {
  const { list, stack } = written;
  for (const node of [...list.children]) if (node !== stack) node.remove();
}

function showStack() {
  dropOpenCard();
  written.stack.classList.remove('is-away');
}

// The open route's card drawn before the stack, which is put away; without a stack in
// the list (no drawing yet) the open card is the list.
function drawOpenCard(list, html) {
  if (!stackIn(list)) {
    list.innerHTML = html;
    return;
  }
  dropOpenCard();
  written.stack.classList.add('is-away');
  list.insertAdjacentHTML('afterbegin', html);
}

let syncRound = 0;

export function renderRouteCards() {
  const list = document.getElementById('routeList');
  if (!list) return;
  const open = state.selectedRouteNumber;
  if (open !== null) {
    const route = state.routes.find((r) => r.route_number === open);
    // The open card is drawn anew each time: the keyboard's place on it (the card or its
    // BACK) goes to the new one.
    const held = document.activeElement?.closest('.route-card.is-open') ? document.activeElement : null;
    const heldBack = held?.matches('[data-card-action="back"]');
    drawOpenCard(list, openCardHtml(route, open));
    if (held && !held.isConnected && (heldBack || held.matches('.route-card'))) {
      list.querySelector(heldBack ? '.route-card.is-open [data-card-action="back"]' : '.route-card.is-open')?.focus({ preventScroll: true });
    }
    const input = list.querySelector('[data-route-name]');
    input.addEventListener('input', () => {
      state.routeDraftName = input.value;
      input.style.width = `${Math.max(8, input.value.length + 2)}ch`;
    });
    input.addEventListener('blur', () => void saveRoute());
  } else {
    const routes = state.routes.slice().sort((a, b) => a.route_number - b.route_number);
    drawCards(list, routes);
    // The device store is asked about every route at once; a newer drawing asks again
    // for the same cells, so the answer of an older one is dropped.
    const round = (syncRound += 1);
    void routeHooks.updateRouteSyncActions(
      routes.map((route) => route.route_number),
      () => round === syncRound,
    );
  }
  if (!list.dataset.wired) {
    list.dataset.wired = '1';
    list.addEventListener('click', onCardClick);
    list.addEventListener('keydown', onCardKey);
  }
}
