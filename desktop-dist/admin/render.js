// Redrawing from the state record and switching tabs. Switching never reloads the
// master tables; it only shows a section and starts or stops what that tab runs.
import { state } from './state.js';
import { hooks } from './hooks.js';
import { prepareCalendarIndex, renderCalendar, setWeekdayListAway } from './calendar.js';
import { openSettingsTab } from './settings-tab.js';
import { placeRowWindows } from './row-window.js';

// button id, activeTab value, section id
export const TABS = Object.freeze([
  ['tabDashboard', 'dashboard', 'dashboardSection'],
  ['tabRoutes', 'routes', 'routesSection'],
  ['tabDrivers', 'drivers', 'driversSection'],
  ['tabTrucks', 'trucks', 'trucksSection'],
  ['tabClients', 'clients', 'clientsSection'],
  ['tabServices', 'services', 'servicesSection'],
  ['tabCalendar', 'calendar', 'calendarSection'],
  ['tabLiveMap', 'liveMap', 'liveMapSection'],
  ['tabReports', 'reports', 'reportsSection'],
  ['settingsBtn', 'settings', 'settingsSection'],
]);

function markTabs() {
  for (const [buttonId, tab, sectionId] of TABS) {
    const button = document.getElementById(buttonId);
    button?.classList.toggle('is-active', tab === state.activeTab);
    // A screen reader is told which section shows by the tab list's selected tab.
    button?.setAttribute('aria-selected', String(tab === state.activeTab));
    document.getElementById(sectionId)?.classList.toggle('hidden', tab !== state.activeTab);
  }
  // The long lists of route cards and weekday rows leave the document while their tab
  // is away.
  hooks.setRouteCardsAway(state.activeTab !== 'routes');
  setWeekdayListAway(state.activeTab !== 'calendar');
}

export function renderTabs() {
  markTabs();
  placeRowWindows();
  if (state.activeTab === 'liveMap') {
    hooks.initLiveMap();
    hooks.startLivePolling();
  } else {
    hooks.stopLivePolling();
  }
  if (state.activeTab === 'dashboard') hooks.initDashboard();
  if (state.activeTab === 'reports') hooks.initReports();
  if (state.activeTab === 'settings') openSettingsTab();
  if (state.activeTab === 'calendar') renderCalendar();
}

export function renderAll() {
  performance.mark('renderAll-start');
  try {
    markTabs();
    hooks.renderRouteList();
    hooks.renderRouteEditor();
    hooks.renderClientList();
    hooks.renderServiceList();
    hooks.renderServiceDetail();
    hooks.renderDriverList();
    hooks.renderDriverDetail();
    hooks.renderTruckList();
    hooks.renderTruckDetail();
    if (state.activeTab === 'calendar') renderCalendar();
    if (state.activeTab === 'dashboard') hooks.initDashboard();
    if (state.activeTab === 'reports') hooks.initReports();
  } finally {
    performance.measure('renderAll', 'renderAll-start');
  }
  prepareCalendarIndex();
}

export function switchTab(tab) {
  state.activeTab = tab;
  renderTabs();
}
