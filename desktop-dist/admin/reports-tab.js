// The Reports tab: the toolbar and the run list, with the hand-over of a run opened
// from the dashboard. The open report itself is report-detail.js.
import { supabase } from '../shared/supabase.js';
import { deriveSessionStatus } from '../shared/reporting.js';
import { state } from './state.js';
import { registerHooks } from './hooks.js';
import { escapeHtml } from './markup.js';
import { setStatus } from './status.js';
import { _formatStopsServiced, _sessionPlannedStops } from './route-rules.js';
import { formatDateTime, formatDuration, formatMiles, localDayBoundIso, statusPillHtml } from './report-format.js';
import { RUNS, closeStaleSessions, readRecentFixTimes, recentFixBySession, routeStopsFor, truckName, userName } from './report-data.js';
import { closeReport, openReport } from './report-detail.js';

const LIST_LIMIT = 500;
const $ = (id) => document.getElementById(id);
const text = (value) => escapeHtml(value === null || value === undefined ? '' : String(value));

let sessions = [];
let built = false;
let loadTicket = 0;

function build() {
  if (built) return;
  built = true;
  $('reportsSection').innerHTML = `
    <div id="reportsToolbar" class="reports-toolbar">
      <label>From <input id="reportFrom" type="date"></label>
      <label>To <input id="reportTo" type="date"></label>
      <label>Truck <select id="reportTruck"></select></label>
      <label class="check"><input id="reportIncludeSim" type="checkbox"> Include simulations</label>
      <button id="reportRefresh" type="button" class="secondary-button">Refresh</button>
      <span id="reportStatus" class="status-line"></span>
    </div>
    <div id="reportList" class="report-list"></div>
    <div id="reportDetail" class="report-detail" hidden></div>`;
  for (const id of ['reportFrom', 'reportTo', 'reportTruck', 'reportIncludeSim']) $(id).addEventListener('change', () => void loadReports());
  $('reportRefresh').addEventListener('click', () => void loadReports());
}

// The truck choices follow the loaded trucks (the tab may be shown before the first
// load ends); the chosen truck stays chosen.
function fillTruckChoices() {
  const select = $('reportTruck');
  const options = [['', 'All trucks'], ...state.trucks.map((t) => [t.id, t.name || 'Truck'])];
  if (state.simulatorTruck) options.push([state.simulatorTruck.id, `${state.simulatorTruck.name || 'Simulator'} (sim)`]);
  const key = JSON.stringify(options);
  if (select.dataset.choices === key) return;
  const chosen = select.value;
  select.replaceChildren(...options.map(([value, label]) => {
    const option = document.createElement('option');
    option.value = value;
    option.textContent = label;
    return option;
  }));
  select.dataset.choices = key;
  select.value = options.some(([value]) => value === chosen) ? chosen : '';
}

function runsQuery() {
  let q = supabase.from(RUNS).select('*').eq('superseded_by_split', false);
  const from = localDayBoundIso($('reportFrom').value);
  const to = localDayBoundIso($('reportTo').value, true);
  if (from) q = q.gte('started_at', from);
  if (to) q = q.lte('started_at', to);
  if ($('reportTruck').value) q = q.eq('truck_id', $('reportTruck').value);
  if (!$('reportIncludeSim').checked) q = q.eq('is_simulation', false);
  return q.order('started_at', { ascending: false }).limit(LIST_LIMIT);
}

function statusFor(session) {
  return deriveSessionStatus(session, { lastFixAt: recentFixBySession.get(session.id) ?? null });
}

function drawList() {
  const list = $('reportList');
  if (!sessions.length) {
    list.innerHTML = '<p class="empty-line">No route runs match these filters.</p>';
    return;
  }
  const rows = sessions.map((s, i) => {
    const planned = _sessionPlannedStops(s, routeStopsFor(s.route_number));
    const sim = s.is_simulation ? ' <span class="badge badge-sim">SIM</span>' : '';
    return `<tr tabindex="0" data-run-index="${i}" data-run-id="${text(s.id)}">
      <td>${text(formatDateTime(s.started_at))}</td>
      <td>${text(userName(s.driver_id) ?? '—')}</td>
      <td>${text(truckName(s.truck_id) ?? '—')}${sim}</td>
      <td class="is-center">${text(s.route_number ?? '—')}</td>
      <td class="is-right">${text(s.ended_at ? formatDuration(s.started_at, s.ended_at) : '—')}</td>
      <td class="is-right">${text(formatMiles(s.distance_meters, 1))}</td>
      <td class="is-right">${text(_formatStopsServiced(s.stops_serviced, planned))}</td>
      <td class="is-right">${text(s.total_extra_gallons ?? 0)}</td>
      <td>${statusPillHtml(statusFor(s))}</td></tr>`;
  }).join('');
  list.innerHTML = `<table class="data-table report-table"><thead><tr><th>Started</th><th>Driver</th><th>Truck</th><th class="is-center">Route</th><th class="is-right">Duration</th><th class="is-right">Miles</th><th class="is-right">Stops</th><th class="is-right">Extra gal</th><th>Status</th></tr></thead><tbody>${rows}</tbody></table>`;
  for (const tr of list.querySelectorAll('tbody tr')) {
    const session = sessions[Number(tr.dataset.runIndex)];
    tr.addEventListener('click', () => void openReport(session));
    tr.addEventListener('keydown', (event) => {
      if (event.key === 'Enter') void openReport(session);
    });
  }
}

export async function loadReports() {
  build();
  fillTruckChoices();
  const ticket = (loadTicket += 1);
  closeReport();
  const status = $('reportStatus');
  setStatus(status, 'Loading…');
  $('reportList').textContent = 'Loading…';
  try {
    await closeStaleSessions();
    const { data, error } = await runsQuery();
    if (error) throw error;
    let list = (data ?? []).filter((s) => s.session_type !== 'order_capture');
    const pending = state.pendingReportSessionId;
    if (pending && !list.some((s) => s.id === pending)) {
      const found = await supabase.from(RUNS).select('*').eq('id', pending).limit(1);
      if (found.error) throw found.error;
      if (found.data?.[0]) list = [found.data[0], ...list];
    }
    let fixes = new Map();
    try {
      fixes = await readRecentFixTimes(list.map((s) => s.id));
    } catch (fixError) {
      console.warn('Recent GPS lookup for report status failed:', fixError);
    }
    if (ticket !== loadTicket) return;
    sessions = list;
    recentFixBySession.clear();
    for (const [id, at] of fixes) recentFixBySession.set(id, at);
    drawList();
    setStatus(status, `${sessions.length} run(s)`);
    if (pending) {
      state.pendingReportSessionId = null;
      const session = sessions.find((s) => s.id === pending);
      if (session) void openReport(session);
    }
  } catch (error) {
    if (ticket !== loadTicket) return;
    $('reportList').textContent = `Failed to load runs: ${error?.message ?? error}`;
    setStatus(status, 'Error', 'error');
  }
}

registerHooks({ initReports: () => void loadReports() });
