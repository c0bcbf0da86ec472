// The Dashboard tab: the week's figures, the recent runs and the routes due in the
// next days. Loaded each time the tab is drawn and by its Refresh button.
import { supabase } from '../shared/supabase.js';
import {
  DASHBOARD_LIVE_WINDOW_MIN, DASHBOARD_SESSION_LIMIT, DASHBOARD_UPCOMING_DAYS, buildDashboardKpis, daysAgoIso,
  filterDashboardSessions, formatKpiNumber, recentDashboardSessions, upcomingRouteDays,
} from '../shared/dashboard.js';
import { deriveSessionStatus, formatStopsServiced, plannedCustomerStops } from '../shared/reporting.js';
import { weekdayCodeForDate } from '../shared/scheduling.js';
import { TABLES, state } from './state.js';
import { registerHooks } from './hooks.js';
import { switchTab } from './render.js';
import { escapeHtml } from './markup.js';
import { setStatus } from './status.js';
import { calendarIndex, routeDueCounts } from './calendar-rules.js';
import { renderSortTable } from './sort-table.js';
import { durationMinutes, formatDuration, formatShortDateTime, statusPillHtml } from './report-format.js';
import {
  LATEST, PICKUPS, RUNS, closeStaleSessions, readPaged, readRecentFixTimes, recentFixBySession, routeStopsFor, truckName, userName,
} from './report-data.js';

const PICKUP_CEILING = 5000;
const RUN_COLUMNS = 'id,started_at,ended_at,end_reason,route_number,truck_id,driver_id,stops_serviced,total_stops_planned,total_extra_gallons,distance_meters,is_simulation,session_type,superseded_by_split';

const model = { sessions: [], recent: [], upcoming: [], kpis: null, pickupsCut: false, lastFixAt: new Map() };
const sorts = { recent: { key: 'started', dir: 'desc', type: 'date' }, upcoming: { key: 'date', dir: 'asc', type: 'date' } };
let loading = false;
let built = false;

const $ = (id) => document.getElementById(id);
const text = (value) => escapeHtml(value === null || value === undefined ? '' : String(value));

function build() {
  if (built) return;
  built = true;
  $('dashboardSection').innerHTML = `
    <div class="dash-head"><h2>Dashboard</h2><button id="dashRefreshBtn" type="button" class="secondary-button">Refresh</button><span id="dashStatus" class="status-line"></span></div>
    <div id="dashKpis" class="kpi-grid"></div>
    <p id="dashCaveat" class="dash-caveat"></p>
    <div class="dash-tables">
      <section class="dash-card"><div class="dash-card-head"><h3>Recent runs</h3><button id="dashOpenReports" type="button" class="secondary-button">Open Reports</button></div><div id="dashRecent"></div></section>
      <section class="dash-card"><div class="dash-card-head"><h3>Upcoming routes</h3><button id="dashOpenCalendar" type="button" class="secondary-button">Open Calendar</button></div><div id="dashUpcoming"></div></section>
    </div>`;
  $('dashRefreshBtn').addEventListener('click', () => void loadDashboard());
  $('dashOpenReports').addEventListener('click', () => switchTab('reports'));
  $('dashOpenCalendar').addEventListener('click', () => openCalendarOn(state.calendarSelectedDate || todayText(), null));
}

function todayText(now = new Date()) {
  const pad = (n) => String(n).padStart(2, '0');
  return `${now.getFullYear()}-${pad(now.getMonth() + 1)}-${pad(now.getDate())}`;
}

function openCalendarOn(date, routeNumber) {
  const [y, m] = date.split('-').map(Number);
  state.calendarSelectedDate = date;
  state.calendarYear = y;
  state.calendarMonth = m - 1;
  if (routeNumber !== null && routeNumber !== undefined) {
    state.calendarFilterRoute = routeNumber;
    state.calendarRouteHighlight = routeNumber;
    state.calendarDayRouteFocus = routeNumber;
  }
  switchTab('calendar');
}

function openRun(session) {
  state.pendingReportSessionId = session.id;
  switchTab('reports');
}

function kpiCard(label, value, hint) {
  return `<div class="kpi-card"><div class="kpi-label">${text(label)}</div><div class="kpi-value">${text(formatKpiNumber(value))}</div><div class="kpi-hint">${text(hint)}</div></div>`;
}

const STOP_HINTS = { pickups: 'Pickup events, last 7 days', sessions: 'Session totals (pickup log unavailable)' };

function drawKpis() {
  const k = model.kpis;
  const day = weekdayCodeForDate(new Date());
  $('dashKpis').innerHTML = [
    kpiCard('Runs · 7 days', k.runs7d, 'Ended trips'),
    kpiCard('Stops · 7 days', k.stops7d, STOP_HINTS[k.stops7dSource] ?? 'Pickup log unavailable'),
    kpiCard('Live trucks', k.liveTrucks, `GPS in the last ${DASHBOARD_LIVE_WINDOW_MIN} min`),
    kpiCard('Routes due today', k.routesDueToday, day ? `${day} · from route weekdays` : 'From route weekdays'),
  ].join('');
  $('dashCaveat').textContent = k.caveat;
}

function plannedFor(session) {
  return plannedCustomerStops(session, routeStopsFor(session.route_number));
}

const RECENT_COLUMNS = [
  { key: 'started', label: 'Started', type: 'date', value: (s) => s.started_at, cell: (s) => text(formatShortDateTime(s.started_at)) },
  { key: 'driver', label: 'Driver', type: 'text', value: (s) => userName(s.driver_id), cell: (s) => text(userName(s.driver_id) ?? '—') },
  { key: 'truck', label: 'Truck', type: 'text', value: (s) => truckName(s.truck_id), cell: (s) => text(truckName(s.truck_id) ?? '—') },
  { key: 'route', label: 'Route', type: 'number', align: 'center', value: (s) => s.route_number, cell: (s) => text(s.route_number ?? '—') },
  { key: 'duration', label: 'Duration', type: 'number', value: (s) => (s.ended_at ? durationMinutes(s.started_at, s.ended_at) : null), cell: (s) => text(s.ended_at ? formatDuration(s.started_at, s.ended_at) : '—') },
  { key: 'stops', label: 'Stops', type: 'number', value: (s) => s.stops_serviced, cell: (s) => text(formatStopsServiced(s.stops_serviced, plannedFor(s))) },
  { key: 'status', label: 'Status', type: 'text', value: (s) => statusOf(s).label, cell: (s) => statusPillHtml(statusOf(s)) },
];

function statusOf(session) {
  return deriveSessionStatus(session, { lastFixAt: model.lastFixAt.get(session.id) ?? recentFixBySession.get(session.id) ?? null });
}

const UPCOMING_COLUMNS = [
  { key: 'date', label: 'Date', type: 'date', value: (r) => `${r.date}T12:00:00`, cell: (r) => `${text(r.date)}${r.isToday ? ' <span class="muted">today</span>' : ''}` },
  { key: 'day', label: 'Day', type: 'text', value: (r) => r.weekday, cell: (r) => text(r.weekday ?? '—') },
  { key: 'route', label: 'Route', type: 'number', value: (r) => r.route_number, cell: (r) => text(r.route_number ?? '—') },
  { key: 'name', label: 'Name', type: 'text', value: (r) => r.name, cell: (r) => text(r.name) },
  {
    key: 'due', label: 'Due stops', type: 'number', value: (r) => r.due_stops,
    cell: (r) => text(Number.isFinite(r.due_total) ? `${r.due_stops} / ${r.due_total}` : r.due_stops ?? '—'),
  },
];

function drawTables() {
  renderSortTable($('dashRecent'), {
    columns: RECENT_COLUMNS, rows: model.recent, sort: sorts.recent, rowKey: (s) => s.id,
    empty: 'No recent runs (excluding simulations and Capture Order).',
    onSort: (next) => { sorts.recent = next; drawTables(); },
    onOpen: openRun,
  });
  renderSortTable($('dashUpcoming'), {
    columns: UPCOMING_COLUMNS, rows: model.upcoming, sort: sorts.upcoming, rowKey: (r) => `${r.date}-${r.route_number}`,
    empty: 'No routes with weekdays are due in the next 7 days.',
    onSort: (next) => { sorts.upcoming = next; drawTables(); },
    onOpen: (row) => openCalendarOn(row.date, row.route_number ?? null),
  });
}

async function readPickups(now) {
  try {
    const result = await readPaged(() => supabase.from(PICKUPS).select('id,pickup_outcome,recorded_at,session_id')
      .gte('recorded_at', daysAgoIso(7, now)).order('recorded_at', { ascending: false }).order('id', { ascending: false }), PICKUP_CEILING);
    if (result.error) throw result.error;
    return { rows: result.data, cut: result.cut, ok: true };
  } catch (error) {
    console.warn('Dashboard pickup query failed:', error);
    return { rows: [], cut: false, ok: false };
  }
}

// The runs, and the newest recent fix of each open one among the recent runs: an open
// run that began long ago is running or abandoned by its fixes, so the table is drawn
// only once they are known. A failed lookup is logged and leaves the runs to their rows.
async function readRuns(now) {
  const runs = await supabase.from(RUNS).select(RUN_COLUMNS).eq('superseded_by_split', false).eq('is_simulation', false)
    .order('started_at', { ascending: false }).limit(DASHBOARD_SESSION_LIMIT);
  let fixes = new Map();
  const open = runs.error ? [] : recentDashboardSessions(runs.data ?? []).filter((s) => !s.ended_at).map((s) => s.id);
  if (open.length) {
    try {
      fixes = await readRecentFixTimes(open, DASHBOARD_LIVE_WINDOW_MIN, now);
    } catch (error) {
      console.warn('Recent GPS lookup for dashboard status failed:', error);
    }
  }
  return { ...runs, fixes };
}

// The simulator trucks' fixes are left out: simulation runs are not among the runs read,
// so a simulation that has ended would still count its truck as live.
async function readLive(now) {
  try {
    const [{ data, error }, simulators] = await Promise.all([
      supabase.from(LATEST).select('truck_id,driver_id,route_number,recorded_at')
        .gte('recorded_at', new Date(now - DASHBOARD_LIVE_WINDOW_MIN * 60000).toISOString()),
      supabase.from(TABLES.trucks).select('id').eq('is_simulator', true),
    ]);
    if (error) throw error;
    const simulated = new Set((simulators.data ?? []).map((truck) => String(truck.id)));
    if (state.simulatorTruck) simulated.add(String(state.simulatorTruck.id));
    return (data ?? []).filter((row) => !simulated.has(String(row.truck_id)));
  } catch (error) {
    console.warn('Dashboard live trucks query failed:', error);
    return [];
  }
}

export async function loadDashboard() {
  build();
  if (loading) return;
  loading = true;
  const status = $('dashStatus');
  setStatus(status, 'Loading…');
  if (!$('dashKpis').children.length) $('dashKpis').textContent = 'Loading activity…';
  try {
    await closeStaleSessions();
    const now = Date.now();
    const [runs, pickups, live] = await Promise.all([
      readRuns(now),
      readPickups(now),
      readLive(now),
    ]);
    if (runs.error) throw runs.error;
    model.sessions = filterDashboardSessions(runs.data ?? []);
    model.lastFixAt = runs.fixes;
    const kept = new Set(model.sessions.map((s) => s.id));
    const usedPickups = pickups.rows.filter((p) => !p.session_id || kept.has(p.session_id));
    model.pickupsCut = pickups.cut;
    const index = calendarIndex(state);
    model.upcoming = upcomingRouteDays(state.routes, new Date(now), DASHBOARD_UPCOMING_DAYS).map((row) => {
      const counts = routeDueCounts(index, row.route_number, row.date);
      return { ...row, due_stops: counts.due, due_total: counts.total };
    });
    model.kpis = buildDashboardKpis({ sessions: model.sessions, pickups: usedPickups, pickupsAvailable: pickups.ok, liveRows: live, upcoming: model.upcoming, now });
    model.recent = recentDashboardSessions(model.sessions);
    drawKpis();
    drawTables();
    setStatus(status, `${model.sessions.length} recent run(s) loaded.${model.pickupsCut ? ' Pickup log capped at 5,000 rows.' : ''}`);
  } catch (error) {
    console.error('Dashboard load failed:', error);
    setStatus(status, 'Could not load dashboard.', 'error');
    $('dashKpis').textContent = `Failed to load activity: ${error?.message ?? error}`;
  } finally {
    loading = false;
  }
}

registerHooks({ initDashboard: () => void loadDashboard() });
