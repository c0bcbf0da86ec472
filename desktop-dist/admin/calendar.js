// The Calendar tab, the compact calendar of a customer's detail, the weekday list and
// the saving of a route's weekdays. What each cell and the day panel show is decided
// in calendar-rules.js; this module draws it and handles the clicks.
import { supabase } from '../shared/supabase.js';
import {
  WEEKDAY_CODES,
  buildMonthGrid,
  formatLocalDate,
  normalizeWeekdays,
  routeRunsOnDate,
  toLocalDate,
} from '../shared/scheduling.js';
import { TABLES, state } from './state.js';
import { escapeHtml } from './markup.js';
import { hooks } from './hooks.js';
import { setStatus } from './status.js';
import { inferWeekdaysFromRouteName, routeDisplayName, getPrimaryCadenceForWaypoint } from './route-rules.js';
import {
  calendarIndex,
  calendarCellContent,
  dayPanelModel,
  matchCustomers,
  routesNeedingWeekdays,
} from './calendar-rules.js';
import { createWeekdaySaveQueue } from './weekday-queue.js';
import { routeNumbersByWaypoint, waypointsByCustomer, whenIdle } from './state-index.js';
import { renderAll } from './render.js';

const $ = (id) => document.getElementById(id);
const attr = (value) => escapeHtml(value === 0 ? '0' : String(value ?? ''));
const MARK_MS = 2000;

function today() {
  return formatLocalDate(new Date());
}

// Made once: each toLocaleDateString call sets up a new formatter, a noticeable part of
// opening a customer.
const MONTH_TITLE = new Intl.DateTimeFormat('en-US', { month: 'long', year: 'numeric' });
const LONG_DATE = new Intl.DateTimeFormat('en-US', { weekday: 'long', month: 'long', day: 'numeric', year: 'numeric' });

function monthTitle(year, month) {
  return MONTH_TITLE.format(new Date(year, month, 1, 12));
}

function longDate(date) {
  return LONG_DATE.format(toLocalDate(date));
}

function routeWeekdaysOf(number) {
  return normalizeWeekdays(state.routes.find((r) => r.route_number === number)?.weekdays);
}

function routeName(number) {
  return routeDisplayName(state.routes.find((r) => r.route_number === number), number);
}

// Each toggle's markup, off and on, per data attribute name: the weekday list draws
// seven for every route.
const toggleMarkup = new Map();

function togglesFor(dataName) {
  let held = toggleMarkup.get(dataName);
  if (!held) {
    const button = (code, on) =>
      `<button type="button" class="weekday-toggle${on ? ' is-active' : ''}" data-${dataName}="${code}" aria-pressed="${on}">${code}</button>`;
    held = WEEKDAY_CODES.map((code) => [button(code, false), button(code, true)]);
    toggleMarkup.set(dataName, held);
  }
  return held;
}

// Seven Mon-Sun toggles; `dataName` is the data attribute carrying each code.
export function renderWeekdayToggleButtons(selected, dataName = 'weekday') {
  const on = normalizeWeekdays(selected);
  const toggles = togglesFor(dataName);
  return WEEKDAY_CODES.map((code, i) => toggles[i][on.includes(code) ? 1 : 0]).join('');
}

function markRow(row) {
  if (!row) return;
  row.classList.add('wp-stop-row--highlight');
  setTimeout(() => row.classList.remove('wp-stop-row--highlight'), MARK_MS);
}

function stopRow(wpId) {
  return document.querySelector(`[data-wp-row="${CSS.escape(String(wpId))}"]`);
}

// `focus`: opened from the keyboard, whose focus goes with it to the stop's label.
export function openWaypointInCustomers(wpId, { focus = false } = {}) {
  const wp = state.waypoints.find((w) => String(w.id) === String(wpId));
  if (!wp?.customer_id) {
    setStatus($('serviceStatus'), 'That waypoint has no customer — open it from Routes.', 'error');
    return;
  }
  state.activeTab = 'clients';
  state.selectedClientId = wp.customer_id;
  const primary = getPrimaryCadenceForWaypoint(wp.id, state.waypointServices, state.services);
  if (primary) state.serviceExpandedKeys.add(`clients:${wp.id}:${primary.service_id}`);
  state.calendarPendingOpenWpId = null;
  renderAll();
  const row = stopRow(wp.id);
  row?.scrollIntoView({ block: 'center' });
  markRow(row);
  if (focus) row?.querySelector('[data-wp-label]')?.focus({ preventScroll: true });
}

// --- the grid and the day panel ---

function cellClasses(cell, content, filters) {
  const classes = ['calendar-cell'];
  if (!cell.inMonth) classes.push('is-outside');
  if (cell.date === today()) classes.push('is-today');
  if (filters.customerId && content.active && filters.highlight === null) classes.push('has-customer-due');
  if (!filters.customerId && content.active) classes.push('has-routes');
  if (filters.highlight !== null) {
    if (content.highlight) classes.push('is-route-highlight');
    else if (content.muted) classes.push('is-route-muted');
  }
  return classes.join(' ');
}

function cellHtml(cell, index, filters) {
  const content = calendarCellContent(index, cell.date, filters);
  let inner = `<span class="calendar-day">${cell.day}</span>`;
  if (filters.customerId) {
    if (content.active) inner += `<span class="calendar-dot" title="${attr(content.title)}">${escapeHtml(content.label)}</span>`;
  } else {
    inner += content.chips
      .map((n) => `<span class="calendar-chip${n === filters.highlight ? ' is-route-chip-active' : ''}">R${n}</span>`)
      .join('');
    if (content.more) inner += `<span class="calendar-chip calendar-more">+${content.more}</span>`;
  }
  return `<button type="button" class="${cellClasses(cell, content, filters)}" data-date="${cell.date}" title="${attr(content.title)}">${inner}</button>`;
}

function customerName(id) {
  return state.clients.find((c) => c.id === id)?.name ?? '';
}

function dayPanelHtml(index, filters) {
  const date = state.calendarSelectedDate;
  if (!date) return '<h3>Select a day</h3><p class="muted">Click any day to preview.</p>';
  const model = dayPanelModel(index, date, { ...filters, focus: state.calendarDayRouteFocus });
  let html = `<h3>${escapeHtml(longDate(date))}</h3>`;
  if (model.kind === 'customer') {
    if (model.stops.length === 0) return `${html}<p class="muted">This customer has no waypoints.</p>`;
    return (
      html +
      model.stops
        .map((stop) => {
          const routes = stop.routes.length
            ? stop.routes
                .map(
                  (r) =>
                    `<button type="button" class="calendar-route-btn${r.due ? ' is-due' : ''}${r.active ? ' is-active' : ''}" data-highlight-route="${r.route_number}" title="${attr(`Highlight ${r.name} on calendar`)}">${escapeHtml(r.name)}${r.due ? ' · due' : ''}</button>`,
                )
                .join('')
            : '<span class="muted">Not on a route</span>';
          return `<div class="calendar-stop" data-scroll-stop="${attr(stop.id)}"><strong>${escapeHtml(stop.title)}</strong> <span class="muted">${escapeHtml(stop.cadence)} · ${escapeHtml(stop.status)}</span><div class="calendar-stop-routes">${routes}</div></div>`;
        })
        .join('')
    );
  }
  if (model.kind === 'empty') return `${html}<p class="muted">${escapeHtml(model.message)}</p>`;
  state.calendarDayRouteFocus = model.focusedRoute;
  html += `<div class="calendar-pills">${model.pills
    .map(
      (p) =>
        `<button type="button" class="calendar-pill${p.active ? ' is-active' : ''}" data-focus-route="${p.route_number}"><strong>R${p.route_number}</strong> ${escapeHtml(p.name)} <span>${escapeHtml(p.text)}</span></button>`,
    )
    .join('')}</div>`;
  const stopHtml = (row) => {
    const pending = String(state.calendarPendingOpenWpId) === String(row.id);
    const prompt = pending
      ? `<div class="calendar-open-prompt">Open <strong>${escapeHtml(customerName(row.customerId) || 'this customer')}</strong> in Customers? <button type="button" data-open-customer="${attr(row.id)}">Go to customer</button> <button type="button" data-cancel-open>Cancel</button></div>`
      : '';
    return `<li class="calendar-stop-row${pending ? ' is-pending' : ''}" data-pending-stop="${attr(row.id)}"><strong>${escapeHtml(row.title)}</strong> <span class="muted">${escapeHtml(row.detail)}</span>${prompt}</li>`;
  };
  const { card } = model;
  const pendingInNotDue = card.notDue.some((row) => String(row.id) === String(state.calendarPendingOpenWpId));
  html += `<div class="calendar-route-card"><h4>${escapeHtml(card.name)}</h4><p>${escapeHtml(card.summary)}</p>`;
  html += `<h5>Due (${card.due.length})</h5>${card.due.length ? `<ul>${card.due.map(stopHtml).join('')}</ul>` : '<p class="muted">None due</p>'}`;
  html += `<details${pendingInNotDue ? ' open' : ''}><summary>Not due this day (${card.notDue.length})</summary><ul>${card.notDue.map(stopHtml).join('')}</ul></details></div>`;
  return html;
}

function filtersFor(options) {
  return {
    customerId: options.customerId ?? state.calendarFilterCustomerId ?? null,
    routeFilter: options.routeNumber ?? state.calendarFilterRoute ?? null,
    highlight: state.calendarRouteHighlight ?? null,
  };
}

function headingHtml(filters) {
  if (filters.customerId) {
    return `<p class="calendar-filter-note">Showing cadence for <strong>${escapeHtml(customerName(filters.customerId) || 'customer')}</strong></p>`;
  }
  if (filters.routeFilter !== null) {
    return `<p class="calendar-filter-note">Filtered to <strong>${escapeHtml(routeName(filters.routeFilter))}</strong></p>`;
  }
  return '';
}

function navRowHtml() {
  return `<div class="calendar-nav"><button type="button" data-cal-nav="prev" aria-label="Previous month">‹</button><span class="calendar-month">${escapeHtml(monthTitle(state.calendarYear, state.calendarMonth))}</span><button type="button" data-cal-nav="next" aria-label="Next month">›</button><button type="button" data-cal-nav="today">Today</button></div>`;
}

function moveMonth(step) {
  const m = state.calendarMonth + step;
  state.calendarYear += Math.floor(m / 12);
  state.calendarMonth = ((m % 12) + 12) % 12;
  state.calendarPendingOpenWpId = null;
}

function goToday() {
  const now = new Date();
  state.calendarYear = now.getFullYear();
  state.calendarMonth = now.getMonth();
  state.calendarSelectedDate = today();
  state.calendarDayRouteFocus = null;
  state.calendarPendingOpenWpId = null;
  const hl = state.calendarRouteHighlight;
  if (hl !== null && !routeRunsOnDate(routeWeekdaysOf(hl), state.calendarSelectedDate)) state.calendarRouteHighlight = null;
}

function selectDay(date) {
  const hl = state.calendarRouteHighlight;
  if (hl !== null && !routeRunsOnDate(routeWeekdaysOf(hl), date)) state.calendarRouteHighlight = null;
  state.calendarSelectedDate = date;
  state.calendarDayRouteFocus = null;
  state.calendarPendingOpenWpId = null;
}

function toggleHighlight(number) {
  state.calendarRouteHighlight = state.calendarRouteHighlight === number ? null : number;
}

// The routes running on each weekday, in their loaded order, from one pass over the
// routes (a month's cells ask for each weekday; the customer's calendar on each open).
function routesByWeekday(routes) {
  const byCode = new Map(WEEKDAY_CODES.map((code) => [code, []]));
  for (const route of routes) for (const code of normalizeWeekdays(route.weekdays)) byCode.get(code).push(route);
  return byCode;
}

// The calendar's lookups are built in idle time after a load, so the first open of a
// customer (its calendar) or of the tab does not build them.
export function prepareCalendarIndex() {
  whenIdle(() => calendarIndex(state));
}

// What each calendar element was last given: the rows above the month, the month and
// the day panel, each as markup, with the grid and panel nodes written, and whether
// the panel's list of stops not due was open then. A drawing rewrites only the parts
// whose markup changed, and a part still as it was written is left alone (the one
// thing a user changes in place is that list's open state). The selected day is not
// part of the month's markup: it is a class moved from cell to cell, so a click on a
// day redraws the day panel and leaves the month's cells as they are.
const mounted = new WeakMap();
const notDueList = (panel) => panel.querySelector('details');

function writeCalendar(element, { top, grid, panel }) {
  let held = mounted.get(element);
  if (!held || held.top !== top || !element.contains(held.gridNode) || !element.contains(held.panelNode)) {
    element.innerHTML = `${top}${grid}<div class="calendar-day-panel">${panel}</div>`;
    held = {
      top,
      grid,
      panel,
      gridNode: element.querySelector(':scope > .calendar-grid'),
      panelNode: element.querySelector(':scope > .calendar-day-panel'),
    };
  } else {
    if (held.grid !== grid) {
      const template = document.createElement('template');
      template.innerHTML = grid;
      const node = template.content.firstElementChild;
      held.gridNode.replaceWith(node);
      Object.assign(held, { grid, gridNode: node });
    }
    if (held.panel !== panel || (notDueList(held.panelNode)?.open ?? null) !== held.open) {
      held.panelNode.innerHTML = panel;
      held.panel = panel;
    }
  }
  held.open = notDueList(held.panelNode)?.open ?? null;
  mounted.set(element, held);
  markSelectedDay(held.gridNode);
}

function markSelectedDay(grid) {
  const date = state.calendarSelectedDate;
  const was = grid.querySelector('.calendar-cell.is-selected');
  if (was?.dataset.date === date) return;
  was?.classList.remove('is-selected');
  if (date) grid.querySelector(`.calendar-cell[data-date="${CSS.escape(date)}"]`)?.classList.add('is-selected');
}

// Draws a calendar into `element`. Options: customerId (a customer's compact calendar
// always filters to it), routeNumber, compact (its own month row), onNavigate (the
// redraw after a click; the element is redrawn with the same options by default),
// onSelect (the redraw after a click that keeps the month: a day, a route, a stop;
// onNavigate when not given).
export function mountCalendarView(element, options = {}) {
  if (!element) return;
  const filters = filtersFor(options);
  // Weekdays are patched into the loaded route rows, so the routes of a weekday are
  // kept for this drawing only, and so are the cadence verdicts (the day panel's pills
  // ask for the same few on every route) and the cells' titles (a weekday's cells
  // share theirs).
  const shared = calendarIndex(state);
  const index = { ...shared, running: routesByWeekday(shared.routes), cadences: new Map(), titles: new Map() };
  const weeks = buildMonthGrid(state.calendarYear, state.calendarMonth);
  const head = WEEKDAY_CODES.map((code) => `<div class="calendar-head">${code}</div>`).join('');
  const cells = weeks.flat().map((cell) => cellHtml(cell, index, filters)).join('');
  writeCalendar(element, {
    top: (options.compact ? navRowHtml() : '') + headingHtml(filters),
    grid: `<div class="calendar-grid${options.compact ? ' is-compact' : ''}">${head}${cells}</div>`,
    panel: dayPanelHtml(index, filters),
  });
  const redraw = options.onNavigate ?? (() => mountCalendarView(element, options));
  const reselect = options.onSelect ?? redraw;
  element.onclick = (event) => onCalendarClick(event, element, redraw, reselect);
}

function onCalendarClick(event, element, redraw, reselect) {
  const target = event.target instanceof Element ? event.target : null;
  if (!target) return;
  const nav = target.closest('[data-cal-nav]');
  const cell = target.closest('.calendar-cell');
  const highlight = target.closest('[data-highlight-route]');
  const pill = target.closest('[data-focus-route]');
  const open = target.closest('[data-open-customer]');
  const cancel = target.closest('[data-cancel-open]');
  const pendingRow = target.closest('[data-pending-stop]');
  const scrollStop = target.closest('[data-scroll-stop]');
  if (nav) {
    if (nav.dataset.calNav === 'today') goToday();
    else moveMonth(nav.dataset.calNav === 'next' ? 1 : -1);
    redraw();
    return;
  }
  if (cell) {
    selectDay(cell.dataset.date);
  } else if (highlight) {
    toggleHighlight(Number(highlight.dataset.highlightRoute));
  } else if (pill) {
    const number = Number(pill.dataset.focusRoute);
    state.calendarDayRouteFocus = number;
    toggleHighlight(number);
  } else if (open) {
    openWaypointInCustomers(open.dataset.openCustomer);
    return;
  } else if (cancel) {
    state.calendarPendingOpenWpId = null;
  } else if (pendingRow) {
    state.calendarPendingOpenWpId = pendingRow.dataset.pendingStop;
    reselect();
    element.querySelector(`[data-pending-stop="${CSS.escape(state.calendarPendingOpenWpId)}"]`)?.scrollIntoView({ block: 'nearest' });
    return;
  } else if (scrollStop) {
    const row = stopRow(scrollStop.dataset.scrollStop);
    row?.scrollIntoView({ block: 'nearest' });
    markRow(row);
    return;
  } else {
    return;
  }
  reselect();
}

let compactCustomerId = null;

// The compact calendar of the open customer's detail.
export function remountClientCalendar() {
  const element = $('clientCalendarMount');
  const customerId = state.selectedClientId && state.selectedClientId !== 'new' ? state.selectedClientId : null;
  if (!element || !customerId) return;
  if (compactCustomerId !== customerId) {
    if (compactCustomerId !== null) state.calendarRouteHighlight = null;
    compactCustomerId = customerId;
  }
  mountCalendarView(element, { customerId, compact: true, onNavigate: remountClientCalendar });
}

// --- weekdays ---

function showSaveError(error) {
  const banner = $('calendarSaveError');
  if (!banner) return;
  const message = error?.message || 'Apply the backend update that adds route weekdays, then try again.';
  banner.innerHTML = `<strong>Could not save weekdays.</strong> ${escapeHtml(message)}`;
  banner.hidden = false;
}

async function saveWeekdays(routeNumber, days) {
  let error = null;
  try {
    ({ error } = await supabase.from(TABLES.routes).update({ weekdays: days }).eq('route_number', routeNumber));
  } catch (thrown) {
    error = thrown;
  }
  if (error) {
    showSaveError(error);
    return { error };
  }
  $('calendarSaveError')?.setAttribute('hidden', '');
  const route = state.routes.find((r) => r.route_number === routeNumber);
  if (route) route.weekdays = days;
  if (state.selectedRouteNumber === routeNumber) state.routeDraftWeekdays = days;
  showRouteWeekdays(routeNumber);
  return { error: null };
}

// Whether the customer open in the Customers tab has a stop on the route.
function openCustomerOnRoute(routeNumber) {
  const id = state.selectedClientId;
  if (!id || id === 'new') return false;
  const routesOf = routeNumbersByWaypoint(state.routeWaypoints);
  return (waypointsByCustomer(state.waypoints).get(id) ?? []).some((wp) => routesOf.get(wp.id)?.has(routeNumber));
}

// A weekday save patches the route's loaded row and no load follows, so the views
// that show the route's days are drawn again here, whichever tab shows: the route
// cards (a drawing writes only the cards whose text changed; while a route is open
// they are put away and drawn from the rows on closing), the open route's
// toggles, the open customer's stops on the route with its calendar, and the Calendar
// tab while it shows. The Dashboard reads the rows each time it is shown.
function showRouteWeekdays(routeNumber) {
  if (state.selectedRouteNumber === null) hooks.renderRouteList();
  else if (state.selectedRouteNumber === routeNumber) renderRouteWeekdaysEditor();
  if (openCustomerOnRoute(routeNumber)) hooks.renderClientList();
  if (state.activeTab === 'calendar') renderCalendar();
}

const weekdaySaves = createWeekdaySaveQueue(saveWeekdays);

// Saves a route's weekdays (normalised). Saves of one route run in turn.
export function persistRouteWeekdays(routeNumber, days) {
  return weekdaySaves.request(routeNumber, normalizeWeekdays(days));
}

function weekdayRowHtml(route, days) {
  const inferred = days.length ? [] : inferWeekdaysFromRouteName(route.name);
  const name = String(route.name ?? '').trim();
  // Named after its route: a row out of view is skipped, content and all (style.css).
  const label = `R${route.route_number}${name ? ` ${name}` : ''}`;
  return `<div class="weekday-row" data-route="${route.route_number}" role="group" aria-label="${escapeHtml(label)}"><span class="weekday-route"><strong>R${route.route_number}</strong> ${escapeHtml(name)}</span>${days.length ? '' : '<span class="muted">Not on calendar</span>'}<span class="weekday-toggles">${renderWeekdayToggleButtons(days, 'weekday')}</span>${inferred.length ? `<button type="button" class="weekday-infer" data-infer="${inferred.join(',')}">Use “${escapeHtml(inferred.join(', '))}” from name</button>` : ''}</div>`;
}

// Each route's row, kept by route number with the name and days it shows: a drawing
// remakes only the rows of routes whose name or days changed (a weekday toggle patches
// the loaded row; a load brings new rows with the same values).
let weekdayRows = new Map();

function weekdayListRows() {
  if (state.routes.length === 0) return ['<p class="muted">No routes yet.</p>'];
  const next = new Map();
  const rows = state.routes.map((route) => {
    const days = normalizeWeekdays(route.weekdays);
    const key = days.join(',');
    let held = weekdayRows.get(route.route_number);
    if (!held || held.name !== route.name || held.key !== key) {
      held = { name: route.name, key, html: weekdayRowHtml(route, days) };
    }
    next.set(route.route_number, held);
    return held.html;
  });
  weekdayRows = next;
  return rows;
}

function onWeekdayListClick(event) {
  const target = event.target instanceof Element ? event.target : null;
  const row = target?.closest('.weekday-row');
  if (!row) return;
  const number = Number(row.dataset.route);
  const toggle = target.closest('[data-weekday]');
  const infer = target.closest('[data-infer]');
  const route = state.routes.find((r) => r.route_number === number);
  if (toggle) void weekdaySaves.toggle(number, toggle.dataset.weekday, route?.weekdays);
  else if (infer) void persistRouteWeekdays(number, infer.dataset.infer.split(','));
}

// The route editor's toggles for the open route's draft days; a toggle changes the
// draft, redraws and saves the route.
export function renderRouteWeekdaysEditor(container = $('routeWeekdaysEditor')) {
  if (!container) return;
  const days = normalizeWeekdays(state.routeDraftWeekdays);
  const hint = days.length
    ? `Runs ${days.join('·')}. Open Calendar to preview stops by day.`
    : 'No weekdays set — this route will not appear on the Calendar until you pick days.';
  container.innerHTML = `<div class="weekday-toggles">${renderWeekdayToggleButtons(days, 'draft-weekday')}</div><p class="muted">${escapeHtml(hint)}</p>`;
  container.onclick = (event) => {
    const button = event.target instanceof Element ? event.target.closest('[data-draft-weekday]') : null;
    if (!button) return;
    const code = button.dataset.draftWeekday;
    const current = normalizeWeekdays(state.routeDraftWeekdays);
    state.routeDraftWeekdays = normalizeWeekdays(current.includes(code) ? current.filter((d) => d !== code) : [...current, code]);
    renderRouteWeekdaysEditor(container);
    hooks.saveOpenRoute();
  };
}

// --- the Calendar tab ---

// The route picker and the weekday list hold a row for each route and only this module
// writes them: a redraw that would write the same rows leaves them as they are. The
// rows are compared one by one (a row kept from the last drawing is the same string),
// so an unchanged list of hundreds of routes is never joined or compared whole.
const written = new WeakMap();
function setRows(element, rows) {
  const held = written.get(element);
  if (held && held.length === rows.length && held.every((row, i) => row === rows[i])) return;
  element.innerHTML = rows.join('');
  written.set(element, rows);
}

// While the Calendar is away its weekday rows are out of the document, held as they
// were drawn: hundreds of rows skipped in place would each stay watched for coming into
// view, which every frame of every other tab pays for. The list is drawn only while the
// tab shows, so the rows held are the ones last written.
let awayRows = null;
export function setWeekdayListAway(away) {
  const list = $('calendarWeekdayList');
  if (!list || Boolean(away) === Boolean(awayRows)) return;
  if (away) {
    awayRows = document.createDocumentFragment();
    awayRows.append(...list.childNodes);
  } else {
    list.append(awayRows);
    awayRows = null;
  }
}

function routeFilterOptions() {
  const options = ['<option value="">All routes</option>'];
  for (const route of state.routes) {
    const name = String(route.name ?? '').trim() || 'Route';
    const selected = state.calendarFilterRoute === route.route_number ? ' selected' : '';
    options.push(`<option value="${route.route_number}"${selected}>R${route.route_number} — ${escapeHtml(name)}</option>`);
  }
  return options;
}

export function renderCalendar() {
  const section = $('calendarSection');
  if (!section || section.classList.contains('hidden')) return;
  performance.mark('renderCalendar-start');
  if (!state.calendarSelectedDate) state.calendarSelectedDate = today();
  const missing = routesNeedingWeekdays(state.routes);
  const banner = $('calendarBanner');
  if (missing > 0 && !state.calendarFilterCustomerId) {
    banner.innerHTML = `<strong>${missing}${missing === 1 ? ' route' : ' routes'} need weekdays</strong> before they show on the calendar. Set them in the list below (or in Routes → Runs on).`;
    banner.hidden = false;
  } else {
    banner.hidden = true;
  }
  $('calendarMonthLabel').textContent = monthTitle(state.calendarYear, state.calendarMonth);
  setRows($('calendarRouteFilter'), routeFilterOptions());
  const search = $('calendarCustomerSearch');
  if (document.activeElement !== search) search.value = state.calendarFilterCustomerQuery;
  // A click in the month or the day panel changes nothing outside them: only the
  // mount is drawn again (the month moves through the tab's own row).
  const mount = $('calendarMount');
  const options = { onNavigate: renderCalendar, onSelect: () => mountCalendarView(mount, options) };
  mountCalendarView(mount, options);
  setRows($('calendarWeekdayList'), weekdayListRows());
  performance.measure('renderCalendar', 'renderCalendar-start');
}

function showSuggestions(query) {
  const box = $('calendarCustomerSuggestions');
  const matches = matchCustomers(state.clients, query);
  if (!String(query).trim()) {
    box.hidden = true;
    return;
  }
  box.innerHTML = matches.length
    ? matches.map((c) => `<button type="button" data-pick-customer="${attr(c.id)}">${escapeHtml(c.name)}</button>`).join('')
    : '<span class="muted">No customers</span>';
  box.hidden = false;
}

export function wireCalendar() {
  $('calendarWeekdayList').addEventListener('click', onWeekdayListClick);
  $('calendarHeaderNav').addEventListener('click', (event) => {
    const nav = event.target instanceof Element ? event.target.closest('[data-cal-nav]') : null;
    if (!nav) return;
    if (nav.dataset.calNav === 'today') goToday();
    else moveMonth(nav.dataset.calNav === 'next' ? 1 : -1);
    renderCalendar();
  });
  $('calendarRouteFilter').addEventListener('change', (event) => {
    const value = event.target.value;
    state.calendarFilterRoute = value === '' ? null : Number(value);
    state.calendarDayRouteFocus = null;
    state.calendarRouteHighlight = null;
    state.calendarPendingOpenWpId = null;
    renderCalendar();
  });
  const search = $('calendarCustomerSearch');
  search.addEventListener('input', () => {
    const text = search.value;
    state.calendarFilterCustomerQuery = text;
    if (!text.trim()) {
      const had = state.calendarFilterCustomerId !== null;
      state.calendarFilterCustomerId = null;
      state.calendarRouteHighlight = null;
      $('calendarCustomerSuggestions').hidden = true;
      if (had) renderCalendar();
      return;
    }
    if (state.calendarFilterCustomerId !== null && text !== customerName(state.calendarFilterCustomerId)) {
      state.calendarFilterCustomerId = null;
      renderCalendar();
    }
    showSuggestions(text);
  });
  $('calendarCustomerSuggestions').addEventListener('click', (event) => {
    const pick = event.target instanceof Element ? event.target.closest('[data-pick-customer]') : null;
    if (!pick) return;
    state.calendarFilterCustomerId = pick.dataset.pickCustomer;
    state.calendarFilterCustomerQuery = customerName(state.calendarFilterCustomerId);
    search.value = state.calendarFilterCustomerQuery;
    $('calendarCustomerSuggestions').hidden = true;
    renderCalendar();
  });
  document.addEventListener('click', (event) => {
    if (!(event.target instanceof Element) || !event.target.closest('.calendar-search')) {
      $('calendarCustomerSuggestions').hidden = true;
    }
  });
  $('calendarClearFilters').addEventListener('click', () => {
    state.calendarFilterRoute = null;
    state.calendarFilterCustomerId = null;
    state.calendarDayRouteFocus = null;
    state.calendarRouteHighlight = null;
    state.calendarPendingOpenWpId = null;
    state.calendarFilterCustomerQuery = '';
    search.value = '';
    renderCalendar();
  });
}
