// Launcher: who is driving, which truck, which route, then the driver app. Inside the
// desktop shell it paints at once from the cached document and refreshes from the
// backend underneath, so a truck in a dead zone never waits on a network.
import { supabase, fetchAllRows, fetchDriverRows } from './shared/supabase.js';
import { requireTeamSession, signOutTeam, dropRefusedTeamSession } from './shared/team-auth.js';
import { applyTheme, animateWordmark, bindThemeButton, loadWebFont } from './shared/theme.js';
import { showVersion } from './shared/version.js';
import {
  isInShell,
  isSerialGpsActive,
  connectSerialGps,
  disconnectSerialGps,
  getSavedPort,
  getSavedBaud,
  setSavedPort,
  setSavedBaud,
  addDialogStyle,
} from './shared/gps.js';
import { buildDriverRouteUrl } from './shared/navigation.js';
import { holdFocus } from './shared/dialog-focus.js';
import {
  LOAD_CAP_MS,
  TRIP_LOG_CAP_MS,
  PIN_PASSED_KEY,
  PUBLISHED_COLUMNS,
  normalizeLists,
  buildCacheDocument,
  parseCacheDocument,
  offlineBadgeText,
  initial,
  hasPin,
  teamLabel,
  trucksForDriver,
  groupPublishedByRoute,
  routeCardsForDriver,
  resumePlan,
  truckGpsSettings,
  gpsPillState,
  withTimeCap,
  listsFromReplies,
  pinMatches,
} from './launcher-rules.js';
import { openKeypad } from './launcher-keypad.js';

const LOGIN_PATH = './login/';
const session = requireTeamSession(LOGIN_PATH);

const PILL_POLL_MS = 2500;
const SHELL_RECHECK_MS = 200;

const $ = (id) => document.getElementById(id);
const grid = $('selectionGrid');
const heading = $('stepHeading');
const badge = $('offlineBadge');
const backButton = $('backButton');
const gpsButton = $('gpsButton');
const captureRow = $('captureRow');
const captureToggle = $('captureToggle');

const state = {
  step: 'driver',
  driver: null,
  truck: null,
  capture: false,
  drivers: [],
  trucks: [],
  driverRoutes: [],
  driverTrucks: [],
  routes: [],
  publishedWaypoints: [],
  publishedByRoute: new Map(),
  keypad: null, // { driverId, handle }
  opening: false,
};

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function shellCall(name, args) {
  return globalThis.__QV_SHELL__.core.call(name, args);
}

// --- data -------------------------------------------------------------------------------

function applyLists(source) {
  Object.assign(state, normalizeLists(source));
  state.publishedByRoute = groupPublishedByRoute(state.publishedWaypoints);
}

async function readCache() {
  let text;
  try {
    text = await shellCall('read_launcher_cache');
    // The paint goal counts from here: reading the document is part of it.
    performance.mark('launcher:cache-reply');
  } catch (error) {
    console.warn('read_launcher_cache failed:', error);
    return null;
  }
  return parseCacheDocument(text, session.teamId);
}

async function loadFresh() {
  const replies = await Promise.all([
    fetchDriverRows('*'),
    supabase.from('map_trucks').select('*').eq('active', true).order('name'),
    // Every driver's slots and trucks: a team's links can pass the server's row cap.
    fetchAllRows('map_driver_routes', (query) => query.order('id'), supabase),
    fetchAllRows('map_driver_trucks', (query) => query.order('driver_id').order('truck_id'), supabase),
    supabase.from('map_routes').select('route_number,name,is_active').order('route_number'),
    fetchAllRows(
      'map_published_waypoints',
      (query) => query.order('route_number').order('sort_order').order('id'),
      supabase,
      PUBLISHED_COLUMNS,
    ),
  ]);
  return listsFromReplies(replies);
}

function writeCache() {
  const doc = buildCacheDocument(state, session.teamId, new Date().toISOString());
  shellCall('write_launcher_cache', { json: JSON.stringify(doc) }).catch((error) =>
    console.warn('write_launcher_cache failed:', error),
  );
}

// A refused device token: every read will keep failing, and what the truck collects
// would be refused later. Sign in again, back to this page.
async function signInAgain() {
  await dropRefusedTeamSession();
  try {
    requireTeamSession(LOGIN_PATH);
  } catch {
    // It throws to stop a module's top level; here the navigation is all we want.
  }
}

function showRetry() {
  const text = navigator.onLine === false
    ? 'No internet and no cached data on this device. Connect once to sync.'
    : 'Could not load data.';
  const panel = element('div', 'grid-message');
  const retry = element('button', 'primary-button', 'Retry');
  retry.type = 'button';
  retry.addEventListener('click', () => void loadData());
  panel.append(element('p', '', text), retry);
  setGridColumns(1);
  grid.replaceChildren(panel);
}

async function loadData() {
  showGridMessage('Loading...');
  let cached = false;
  if (isInShell()) {
    const doc = await readCache();
    if (doc) {
      cached = true;
      applyLists(doc);
      showBadge(offlineBadgeText(doc.savedAt));
      resumeFromAddress();
      draw();
      performance.mark('launcher:cache-drawn');
    }
  }

  let result;
  try {
    result = await withTimeCap(loadFresh(), LOAD_CAP_MS, 'launcher load');
  } catch (error) {
    result = { error, status: null };
  }
  if (result.error) {
    console.warn('Launcher online load failed:', result.error);
    if (result.status === 401) {
      await signInAgain();
      return;
    }
    if (!cached) showRetry();
    return;
  }

  applyLists(result.lists);
  if (isInShell()) writeCache();
  showBadge('');
  if (state.driver) state.driver = state.drivers.find((row) => row.id === state.driver.id) ?? state.driver;
  if (state.truck) state.truck = state.trucks.find((row) => row.id === state.truck.id) ?? state.truck;
  if (!cached) {
    resumeFromAddress();
    draw();
  } else if (state.step === 'driver' && !state.keypad) {
    draw();
  }
}

function showBadge(text) {
  badge.textContent = text;
  badge.hidden = !text;
}

// --- resume --------------------------------------------------------------------------

function pinPassedDriverId() {
  try {
    return sessionStorage.getItem(PIN_PASSED_KEY);
  } catch {
    return null;
  }
}

function markPinPassed(driverId) {
  try {
    sessionStorage.setItem(PIN_PASSED_KEY, String(driverId));
  } catch {
    // Without session storage the next resume asks for the PIN again.
  }
}

function addressPlan() {
  const params = new URLSearchParams(location.search);
  return resumePlan({
    driverId: params.get('driver'),
    truckId: params.get('truck'),
    drivers: state.drivers,
    trucks: state.trucks,
    driverTrucks: state.driverTrucks,
    pinPassedDriverId: pinPassedDriverId(),
  });
}

function completeResume(driver, truck) {
  state.driver = driver;
  state.truck = truck;
  void applyTruckGps(truck);
  changeStep('route');
  // A manual refresh must not replay the pick.
  const url = new URL(location.href);
  url.searchParams.delete('driver');
  url.searchParams.delete('truck');
  history.replaceState(history.state, '', url);
}

// The PIN is asked on a resume unless this tab passed it for that driver; the keypad
// opens once the driver step is drawn.
let resumeKeypadFor = null;

function resumeFromAddress() {
  const plan = addressPlan();
  if (!plan) return;
  if (plan.needsPin) resumeKeypadFor = plan.driver.id;
  else completeResume(plan.driver, plan.truck);
}

// --- drawing -----------------------------------------------------------------------------

function setGridColumns(count) {
  grid.style.gridTemplateColumns = `repeat(${Math.max(1, Math.min(count, 4))}, minmax(0, 1fr))`;
}

function showGridMessage(text) {
  setGridColumns(1);
  grid.replaceChildren(element('p', 'grid-message', text));
}

function card({ initialText, label, name, detail, disabled = false, onPick }) {
  const node = element('div', disabled ? 'pick-card disabled' : 'pick-card');
  const button = element('button', 'pick-button', initialText);
  button.type = 'button';
  button.setAttribute('aria-label', label);
  button.disabled = disabled;
  node.append(button, element('div', 'pick-name', name), element('div', 'pick-detail', detail ?? ''));
  if (!disabled) node.addEventListener('click', () => onPick(node));
  return node;
}

function fillGrid(cards, emptyText) {
  if (cards.length === 0) {
    showGridMessage(emptyText);
    return;
  }
  setGridColumns(cards.length);
  grid.replaceChildren(...cards);
}

function drawDrivers() {
  heading.textContent = 'Who is driving today?';
  const cards = state.drivers.map((driver) => {
    const node = card({
      initialText: initial(driver.name),
      label: `Select ${driver.name ?? ''}`,
      name: driver.name ?? '',
      detail: driver.phone ?? '',
      onPick: (target) => pickDriver(driver, target),
    });
    node.dataset.driverId = driver.id;
    return node;
  });
  fillGrid(cards, 'No drivers set up yet. Add drivers in Admin.');
}

function drawTrucks() {
  heading.textContent = `${state.driver?.name ?? ''}, which truck?`;
  const trucks = trucksForDriver(state.driver?.id, state.trucks, state.driverTrucks);
  const cards = trucks.map((truck) =>
    card({
      initialText: initial(truck.name),
      label: `Select ${truck.name ?? ''}`,
      name: truck.name ?? '',
      detail: truck.identifier ?? '',
      onPick: () => pickTruck(truck),
    }),
  );
  fillGrid(cards, 'No trucks assigned to this driver. Update in Admin.');
}

function drawRoutes() {
  heading.textContent = `${state.driver?.name ?? ''}'s routes`;
  const entries = routeCardsForDriver(state.driver?.id, state.driverRoutes, state.routes, state.publishedByRoute);
  const cards = entries.map((entry) =>
    card({
      initialText: String(entry.position ?? ''),
      label: `Open route ${entry.routeNumber}`,
      name: entry.caption,
      detail: entry.detail,
      disabled: entry.disabled,
      onPick: () => void pickRoute(entry.routeNumber),
    }),
  );
  fillGrid(cards, 'No routes assigned to this driver. Update in Admin.');
}

// A step drawn from a pick or Back on the grid: the cards that had the focus are gone,
// so the keyboard goes on at the new step's first card (its heading when it has none).
function keepFocusOnStep() {
  const first = grid.querySelector('.pick-button:not(:disabled)');
  if (first) return first.focus();
  heading.tabIndex = -1;
  heading.focus();
}

function draw() {
  const at = document.activeElement;
  const carry = grid.contains(at) || at === backButton;
  closeKeypad();
  backButton.hidden = state.step === 'driver';
  gpsButton.hidden = !isInShell();
  captureRow.hidden = state.step !== 'route';
  if (state.step === 'driver') drawDrivers();
  else if (state.step === 'truck') drawTrucks();
  else drawRoutes();
  if (state.step === 'driver' && resumeKeypadFor) {
    const driver = state.drivers.find((row) => row.id === resumeKeypadFor);
    const target = [...grid.querySelectorAll('.pick-card')].find((node) => node.dataset.driverId === resumeKeypadFor);
    resumeKeypadFor = null;
    if (driver && target) showKeypad(driver, target);
  }
  const dropped = !document.activeElement || document.activeElement === document.body || backButton.hidden;
  if (carry && dropped) keepFocusOnStep();
}

function changeStep(step) {
  closeKeypad();
  if (state.step === 'route' && step !== 'route') {
    state.capture = false;
    captureToggle.checked = false;
  }
  state.step = step;
}

// --- picking -----------------------------------------------------------------------------

function closeKeypad() {
  state.keypad?.handle.close();
  state.keypad = null;
}

function showKeypad(driver, target) {
  if (state.keypad?.driverId === driver.id) return;
  closeKeypad();
  const length = Number(driver.pin_length);
  const handle = openKeypad(target, length, async (entry) => {
    // The rows in memory, fresh or cached: the check works the same offline.
    const current = state.drivers.find((row) => row.id === driver.id) ?? driver;
    if (!(await pinMatches(current, entry))) return false;
    if (state.keypad?.handle !== handle) return true;
    markPinPassed(current.id);
    closeKeypad();
    const plan = addressPlan();
    if (plan && plan.driver.id === current.id && !plan.needsPin) {
      completeResume(plan.driver, plan.truck);
    } else {
      state.driver = current;
      changeStep('truck');
    }
    draw();
    return true;
  });
  state.keypad = { driverId: driver.id, handle };
}

function pickDriver(driver, target) {
  if (hasPin(driver)) {
    showKeypad(driver, target);
    return;
  }
  state.driver = driver;
  changeStep('truck');
  draw();
}

function pickTruck(truck) {
  state.truck = truck;
  void applyTruckGps(truck);
  changeStep('route');
  draw();
}

async function pickRoute(routeNumber) {
  if (state.opening) return;
  state.opening = true;
  const driverId = state.driver?.id ?? '';
  const truckId = state.truck?.id ?? '';
  if (!state.capture) {
    try {
      // A device that claims to be online without a usable network must not hold the
      // driver here until the request gives up.
      const { error } = await withTimeCap(
        supabase.from('map_trip_log').insert({ driver_id: driverId, truck_id: truckId, route_number: Number(routeNumber) }),
        TRIP_LOG_CAP_MS,
        'trip log',
      );
      if (error) console.warn('Trip log failed:', error);
    } catch (error) {
      console.warn('Trip log failed:', error);
    }
  }
  location.assign(buildDriverRouteUrl({ routeNumber, driverId, truckId, capture: state.capture }));
}

function goBack() {
  if (state.step === 'truck') {
    state.driver = null;
    changeStep('driver');
  } else if (state.step === 'route') {
    state.truck = null;
    changeStep('truck');
  }
  draw();
}

// --- GPS ---------------------------------------------------------------------------------

async function applyTruckGps(truck) {
  const { port, baud } = truckGpsSettings(truck);
  try {
    if (!port) {
      // Otherwise the driver app would reconnect to the previous truck's receiver.
      setSavedPort(null);
      setSavedBaud(null);
      if (isInShell() && (await isSerialGpsActive())) await disconnectSerialGps();
      return;
    }
    setSavedPort(port);
    setSavedBaud(baud);
    if (!isInShell()) return;
    // A receiver already streaming stays connected, even on another port.
    if (!(await isSerialGpsActive())) await connectSerialGps(port, baud);
  } catch (error) {
    console.warn('Truck GPS auto-connect failed:', error);
  } finally {
    void refreshPill();
  }
}

async function bootConnect() {
  const port = getSavedPort();
  if (!port) return;
  try {
    if (!(await isSerialGpsActive())) await connectSerialGps(port, getSavedBaud());
  } catch (error) {
    console.warn('Boot GPS auto-connect failed:', error);
  }
  void refreshPill();
}

async function refreshPill() {
  if (!isInShell()) return;
  const active = await isSerialGpsActive();
  const pill = gpsPillState(getSavedPort(), active);
  gpsButton.dataset.state = pill.state;
  gpsButton.textContent = pill.text;
}

function showGpsNotice() {
  if (document.querySelector('.gps-notice')) return;
  addDialogStyle();
  const backdrop = element('div', 'qv-gps-backdrop gps-notice');
  const dialog = element('div', 'qv-gps-card');
  dialog.setAttribute('role', 'dialog');
  dialog.setAttribute('aria-modal', 'true');
  let release = null;
  const close = () => {
    backdrop.remove();
    release?.();
  };

  const head = element('div', 'qv-gps-head');
  const mark = element('button', 'qv-gps-close', '×');
  mark.type = 'button';
  mark.setAttribute('aria-label', 'Close');
  mark.addEventListener('click', close);
  head.append(element('div', 'qv-gps-title', 'GPS hardware'), mark);

  const text = element('p', 'qv-gps-help', 'GPS is configured once per truck by an administrator. Open Admin → Trucks → ');
  const truckName = state.truck?.name;
  text.append(
    truckName ? element('strong', '', String(truckName)) : 'this truck',
    ' and set the GPS COM port. The driver app then auto-connects every time you log in on this truck.',
  );

  const foot = element('div', 'qv-gps-foot');
  const closeButton = element('button', '', 'Close');
  closeButton.type = 'button';
  closeButton.addEventListener('click', close);
  const admin = element('button', '', 'Open Admin');
  admin.type = 'button';
  admin.addEventListener('click', () => location.assign('./admin/'));
  foot.append(closeButton, admin);

  dialog.append(head, text, foot);
  backdrop.append(dialog);
  backdrop.addEventListener('click', (event) => {
    if (event.target === backdrop) close();
  });
  document.body.append(backdrop);
  release = holdFocus(dialog, { trap: true, onEscape: close, returnTo: gpsButton });
}

// --- updates -----------------------------------------------------------------------------

// Loaded apart, so that a fault in the update module never keeps the driver list away.
async function startUpdates() {
  let updater;
  try {
    updater = await import('./shared/updater.js');
  } catch (error) {
    console.warn('Update check unavailable:', error);
    return;
  }
  updater.initAutoUpdate();
  if (!isInShell()) return;
  const button = $('checkUpdatesButton');
  $('updateSeparator').hidden = false;
  button.hidden = false;
  button.addEventListener('click', async () => {
    const label = button.textContent;
    button.disabled = true;
    button.textContent = 'Checking…';
    try {
      await updater.checkNow();
    } catch (error) {
      console.warn('Update check failed:', error);
    } finally {
      button.textContent = label;
      button.disabled = false;
    }
  });
}

// --- start -------------------------------------------------------------------------------

function showShellControls() {
  $('downloadLink').hidden = isInShell();
  gpsButton.hidden = !isInShell();
}

function start() {
  applyTheme();
  bindThemeButton($('themeToggle'));
  showVersion('homeVersion');
  void loadWebFont();
  $('teamName').textContent = teamLabel(session);
  $('signOutButton').addEventListener('click', () => signOutTeam(LOGIN_PATH));
  animateWordmark(document.querySelector('.wordmark'));
  backButton.addEventListener('click', goBack);
  gpsButton.addEventListener('click', showGpsNotice);
  captureToggle.addEventListener('change', () => {
    state.capture = captureToggle.checked;
  });
  showShellControls();

  const shellAtStart = isInShell();
  void refreshPill();
  let poll = setInterval(() => void refreshPill(), PILL_POLL_MS);
  addEventListener('pagehide', () => clearInterval(poll));
  // Back from the driver app, the page may come out of the back-forward cache as it was
  // left: mid-way through opening a route, with its poll stopped.
  addEventListener('pageshow', (event) => {
    if (!event.persisted) return;
    state.opening = false;
    clearInterval(poll);
    poll = setInterval(() => void refreshPill(), PILL_POLL_MS);
    void refreshPill();
  });
  if (shellAtStart) void bootConnect();

  void loadData().finally(() => {
    if (shellAtStart) return;
    setTimeout(() => {
      if (!isInShell()) return;
      showShellControls();
      void refreshPill();
    }, SHELL_RECHECK_MS);
  });
  void startUpdates();
}

start();
