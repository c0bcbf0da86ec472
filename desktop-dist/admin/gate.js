// The console's sign-in gate, the password prompt and the unlock list.
//
// The gate is a convenience, not a security boundary: the page only runs on a device
// already signed in to the team, and that device's token can read and write every
// team table, as every page of the team needs. The gate chooses who uses the console
// on that device. Passwords are checked by the backend (`map_verify_user_password`,
// which keeps its per-user backoff); no user row or password is kept on the device.
import { supabase } from '../shared/supabase.js';
import { signOutTeam } from '../shared/team-auth.js';
import { TABLES } from './state.js';
import { hooks } from './hooks.js';
import { loadAllData } from './data.js';
import {
  ADMIN_SESSION_KEY,
  GATE_READ_ATTEMPTS,
  USER_UNLOCKS_KEY,
  gateRetryDelayMs,
  isAdministrator,
  parseUnlocks,
  passwordInputProblem,
  pickerLayout,
} from './gate-rules.js';
import { setStatus } from './status.js';

const $ = (id) => document.getElementById(id);

let dataLoaded = false;
let gateRun = 0;
let admins = [];
let pendingPrompt = null; // { user, resolve, busy }

// --- unlock list (session storage) ---

function readUnlocks() {
  try {
    return parseUnlocks(sessionStorage.getItem(USER_UNLOCKS_KEY));
  } catch {
    return [];
  }
}

export function isUserUnlocked(userId) {
  if (!userId) return true;
  return readUnlocks().includes(String(userId));
}

export function unlockUser(userId) {
  if (!userId) return;
  const list = readUnlocks();
  if (list.includes(String(userId))) return;
  list.push(String(userId));
  try {
    sessionStorage.setItem(USER_UNLOCKS_KEY, JSON.stringify(list));
  } catch {
    // Without session storage the prompt simply asks again.
  }
}

export function clearAllUserUnlocks() {
  try {
    sessionStorage.removeItem(USER_UNLOCKS_KEY);
  } catch {
    // nothing stored
  }
}

function rememberedAdminId() {
  try {
    return sessionStorage.getItem(ADMIN_SESSION_KEY);
  } catch {
    return null;
  }
}

function forgetAdmin() {
  try {
    sessionStorage.removeItem(ADMIN_SESSION_KEY);
  } catch {
    // nothing stored
  }
}

// --- the gate ---

function showShell(visible) {
  $('appShell').hidden = !visible;
  $('adminGate').hidden = visible;
}

function gridMessage(text) {
  const grid = $('adminGateGrid');
  grid.style.gridTemplateColumns = 'repeat(1, minmax(0, 1fr))';
  grid.replaceChildren();
  if (text) {
    const line = document.createElement('p');
    line.className = 'gate-grid-message';
    line.textContent = text;
    grid.append(line);
  }
  return grid;
}

async function readAdministrators() {
  const { data, error } = await supabase
    .from(TABLES.users)
    .select('id, name, role, is_admin, active, has_password')
    .order('name');
  if (error) throw error;
  return (data ?? []).filter(isAdministrator);
}

const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export async function showAdminGate() {
  const run = ++gateRun;
  showShell(false);
  $('adminGateRetry').hidden = true;
  const status = $('adminGateStatus');
  setStatus(status, 'Loading administrators…');
  gridMessage('Loading…');

  let lastError = null;
  let list = null;
  for (let attempt = 1; attempt <= GATE_READ_ATTEMPTS && list === null; attempt += 1) {
    try {
      list = await readAdministrators();
    } catch (error) {
      lastError = error;
      if (attempt < GATE_READ_ATTEMPTS) await wait(gateRetryDelayMs(attempt));
    }
    if (run !== gateRun) return;
  }
  if (list === null) {
    setStatus(status, `Could not load users: ${lastError?.message ?? String(lastError)}`, 'error');
    gridMessage('');
    $('adminGateRetry').hidden = false;
    return;
  }
  admins = list;
  setStatus(status, '');

  const remembered = rememberedAdminId();
  if (remembered) {
    const user = admins.find((u) => String(u.id) === remembered);
    if (user) {
      _enterAdmin(user);
      return;
    }
    forgetAdmin();
  }
  drawPicker(run);
}

function drawPicker(run) {
  const layout = pickerLayout(admins);
  if (layout.bootstrap) {
    const grid = gridMessage('No administrator users exist yet.');
    const enter = document.createElement('button');
    enter.type = 'button';
    enter.className = 'gate-bootstrap';
    enter.textContent = 'Continue without sign-in';
    enter.addEventListener('click', () => _enterAdmin(null));
    grid.append(enter);
    return;
  }
  const grid = $('adminGateGrid');
  grid.style.gridTemplateColumns = `repeat(${layout.columns}, minmax(0, 1fr))`;
  grid.replaceChildren(
    ...layout.cards.map((card) => {
      const user = admins.find((u) => String(u.id) === card.id);
      const cell = document.createElement('div');
      cell.className = 'gate-card';
      const button = document.createElement('button');
      button.type = 'button';
      button.className = 'gate-avatar';
      button.textContent = card.initial;
      button.setAttribute('aria-label', card.ariaLabel);
      button.dataset.userId = card.id;
      const caption = document.createElement('span');
      caption.className = 'gate-name';
      caption.textContent = card.caption;
      button.addEventListener('click', () => chooseAdmin(user, run));
      cell.append(button, caption);
      return cell;
    }),
  );
}

async function chooseAdmin(user, run) {
  const status = $('adminGateStatus');
  setStatus(status, '');
  const passed = await promptUserPassword(user);
  if (run !== gateRun) return;
  if (!passed) {
    setStatus(status, 'Sign-in cancelled.');
    return;
  }
  unlockUser(user.id);
  _enterAdmin(user);
}

export function _enterAdmin(user) {
  if (user) {
    try {
      sessionStorage.setItem(ADMIN_SESSION_KEY, String(user.id));
    } catch {
      // The next reload asks again.
    }
  }
  showShell(true);
  if (dataLoaded) return;
  dataLoaded = true;
  loadAllData()
    .then(() => hooks.startCaptureReturnWatch())
    .catch((error) => console.error('loadAllData failed:', error));
}

// --- the password prompt ---

function closePrompt() {
  const input = $('authPasswordInput');
  input.value = '';
  $('authError').hidden = true;
  $('authError').textContent = '';
  $('authUnlockBtn').disabled = false;
  $('authOverlay').hidden = true;
}

function settlePrompt(prompt, answer) {
  if (pendingPrompt !== prompt) return;
  pendingPrompt = null;
  closePrompt();
  prompt.resolve(answer);
}

function showPromptError(text) {
  const line = $('authError');
  line.textContent = text;
  line.hidden = false;
}

async function submitPrompt() {
  const prompt = pendingPrompt;
  if (!prompt || prompt.busy) return;
  const input = $('authPasswordInput');
  const typed = input.value;
  const problem = passwordInputProblem(typed);
  if (problem) {
    showPromptError(problem);
    return;
  }
  prompt.busy = true;
  $('authUnlockBtn').disabled = true;
  let answer;
  try {
    answer = await supabase.rpc('map_verify_user_password', { p_user_id: prompt.user.id, p_password: typed });
  } catch (error) {
    answer = { data: null, error };
  }
  if (pendingPrompt !== prompt) return;
  prompt.busy = false;
  $('authUnlockBtn').disabled = false;
  if (answer.error) {
    // Never unlock on a failed call: the network or the backend's wait message shows.
    showPromptError(answer.error.message || String(answer.error));
    return;
  }
  if (answer.data === true) {
    settlePrompt(prompt, true);
    return;
  }
  showPromptError('Incorrect password.');
  input.select();
}

export function promptUserPassword(user) {
  if (!user) return Promise.resolve(false);
  if (user.has_password !== true) return Promise.resolve(true);
  if (pendingPrompt) settlePrompt(pendingPrompt, false);
  return new Promise((resolve) => {
    pendingPrompt = { user, resolve, busy: false };
    $('authTitle').textContent = 'Password required';
    $('authMessage').textContent = `Enter the password for ${user.name || 'this user'}.`;
    const input = $('authPasswordInput');
    input.value = '';
    $('authError').hidden = true;
    $('authUnlockBtn').disabled = false;
    $('authOverlay').hidden = false;
    setTimeout(() => input.focus(), 30);
  });
}

function wirePrompt() {
  const cancel = () => pendingPrompt && settlePrompt(pendingPrompt, false);
  $('authUnlockBtn').addEventListener('click', submitPrompt);
  $('authCancelBtn').addEventListener('click', cancel);
  $('authPasswordInput').addEventListener('keydown', (event) => {
    if (event.key === 'Enter') {
      event.preventDefault();
      submitPrompt();
    } else if (event.key === 'Escape') {
      event.preventDefault();
      cancel();
    }
  });
  $('authOverlay').addEventListener('click', (event) => {
    if (event.target === $('authOverlay')) cancel();
  });
}

// --- signing out ---

// Settings "Sign Out": back to the picker with no unlocks left.
export function signOutAdmin() {
  clearAllUserUnlocks();
  forgetAdmin();
  if (hooks.openDriverHasPassword()) {
    hooks.closeDriverDetail();
    hooks.renderDriverList();
    hooks.renderDriverDetail();
  }
  return showAdminGate();
}

// The team sign-out from the console. The two keys go first, so a declined
// confirmation leaves the console open without a remembered administrator.
export function signOutTeamFromAdmin() {
  clearAllUserUnlocks();
  forgetAdmin();
  return signOutTeam('../login/');
}

export function wireGate() {
  wirePrompt();
  $('adminGateRetry').addEventListener('click', () => showAdminGate());
}
