// The Users tab: the list of the team's people, the detail pane under the selected
// row, and the save that writes the row, the credentials and a driver's links.
import { supabase } from '../shared/supabase.js';
import { TABLES, state } from './state.js';
import { loadAllData } from './data.js';
import { isUserUnlocked, promptUserPassword, unlockUser } from './gate.js';
import { passwordInputProblem, userRoleFormRule } from './gate-rules.js';
import { setStatus } from './status.js';
import {
  driverSlots,
  passwordToSend,
  pinProblem,
  pinToSend,
  roleLabel,
  routeLinksFromSlots,
  routeOptionLabel,
  truckOptionLabel,
  userRowFromForm,
  userSubtitle,
} from './people-rules.js';
import { deleteOpenRecord, drawRecordList, el, failureText, recordRow, selectedRecord, writeRowById } from './record-dom.js';

const $ = (id) => document.getElementById(id);
const statusLine = () => $('driverStatus');

function selectedUser() {
  return selectedRecord(state.drivers, state.selectedDriverId);
}

// The pane is drawn again only when the selection or its stored rows change, so a
// reload started elsewhere never wipes what is being typed.
let drawnSignature = null;

function paneSignature() {
  const id = state.selectedDriverId;
  if (!id) return null;
  if (id === 'new') return `new|${state.routes.length}|${state.trucks.map((t) => t.id).join(',')}`;
  return JSON.stringify([
    selectedUser(),
    state.driverRoutes.filter((l) => String(l.driver_id) === String(id)),
    state.driverTrucks.filter((l) => String(l.driver_id) === String(id)),
    state.routes.map((r) => [r.route_number, r.name]),
    state.trucks.map((t) => [t.id, t.name, t.year, t.make]),
  ]);
}

export function renderDriverList() {
  const list = $('driverList');
  const pane = $('driverDetail');
  if (!list || !pane) return;
  if (state.selectedDriverId && state.selectedDriverId !== 'new' && !selectedUser()) state.selectedDriverId = null;
  drawRecordList({
    list,
    pane,
    home: $('driversSection'),
    records: state.drivers,
    selectedId: state.selectedDriverId,
    emptyText: 'No users yet.',
    rowFor: (user, selected) => {
      const row = recordRow({
        key: user.id,
        name: user.name,
        subtitle: userSubtitle(user, state),
        active: user.active !== false,
        selected,
        onOpen: () => openUser(user),
      });
      row.dataset.userId = user.id;
      return row;
    },
  });
}

function field(label, input) {
  const wrap = el('label', 'record-field');
  wrap.append(el('span', 'record-label', label), input);
  return wrap;
}

function input(id, { type = 'text', value = '', placeholder = '' } = {}) {
  const node = document.createElement('input');
  node.id = id;
  node.type = type;
  node.value = value ?? '';
  if (placeholder) node.placeholder = placeholder;
  return node;
}

function applyRoleVisibility() {
  const role = $('userRoleSelect').value;
  const toggle = $('userAdminToggle');
  if (role === 'administrator') toggle.checked = true;
  const rule = userRoleFormRule(role, toggle.checked);
  for (const id of ['userPinField', 'userRoutesBlock', 'userTrucksBlock']) $(id).hidden = !rule.showDriverFields;
  $('userAdminField').hidden = !rule.showAdminToggle;
}

function slotSelect(position, routeNumber) {
  const wrap = el('label', 'record-field');
  wrap.append(el('span', 'record-label', `Slot ${position}`));
  const select = document.createElement('select');
  select.dataset.slot = String(position);
  select.append(new Option('(none)', ''));
  for (const route of state.routes) {
    const option = new Option(routeOptionLabel(route), String(route.route_number));
    option.selected = Number(route.route_number) === routeNumber;
    select.append(option);
  }
  wrap.append(select);
  return wrap;
}

export function renderDriverDetail() {
  const pane = $('driverDetail');
  if (!pane) return;
  const signature = paneSignature();
  if (!signature) {
    pane.replaceChildren();
    pane.hidden = true;
    drawnSignature = null;
    return;
  }
  if (signature === drawnSignature) return;
  drawnSignature = signature;
  const user = selectedUser() ?? { name: '', role: 'driver', is_admin: false, phone: '', email: '', notes: '' };
  const isNew = state.selectedDriverId === 'new';
  pane.replaceChildren();
  pane.hidden = false;
  pane.className = 'record-detail';

  const role = document.createElement('select');
  role.id = 'userRoleSelect';
  for (const value of ['driver', 'office_staff', 'administrator']) role.append(new Option(roleLabel(value), value));
  if (![...role.options].some((o) => o.value === user.role)) role.append(new Option(roleLabel(user.role), user.role));
  role.value = user.role ?? 'driver';
  role.addEventListener('change', applyRoleVisibility);

  const pin = input('userPinInput', { placeholder: '4-digit PIN' });
  pin.maxLength = 6;
  pin.inputMode = 'numeric';
  pin.autocomplete = 'off';
  const password = input('userPasswordInput', { type: 'password' });
  password.autocomplete = 'new-password';
  const notes = document.createElement('textarea');
  notes.id = 'userNotesInput';
  notes.value = user.notes ?? '';
  const admin = input('userAdminToggle', { type: 'checkbox' });
  admin.checked = user.is_admin === true;

  const pinField = field('PIN (drivers)', pin);
  pinField.id = 'userPinField';
  if (!isNew && user.role === 'driver') {
    pinField.append(el('span', 'record-hint', Number(user.pin_length) > 0 ? 'A PIN is set.' : 'No PIN set.'));
  }
  const passwordField = field('Password', password);
  if (!isNew) passwordField.append(el('span', 'record-hint', user.has_password ? 'A password is set.' : 'No password set.'));
  const adminField = field('Admin access', admin);
  adminField.id = 'userAdminField';

  const routes = el('div', 'record-block');
  routes.id = 'userRoutesBlock';
  routes.append(el('h4', '', 'Assigned Routes'));
  for (const slot of driverSlots(state.driverRoutes, isNew ? null : user.id)) routes.append(slotSelect(slot.position, slot.routeNumber));

  const trucks = el('div', 'record-block');
  trucks.id = 'userTrucksBlock';
  trucks.append(el('h4', '', 'Assigned Trucks'));
  if (state.trucks.length === 0) trucks.append(el('p', 'empty-note', 'No trucks yet. Create trucks first.'));
  const linked = new Set(
    state.driverTrucks.filter((l) => !isNew && String(l.driver_id) === String(user.id)).map((l) => String(l.truck_id)),
  );
  for (const truck of state.trucks) {
    const box = input('', { type: 'checkbox' });
    box.removeAttribute('id');
    box.dataset.truckId = truck.id;
    box.checked = linked.has(String(truck.id));
    const label = el('label', 'record-check');
    label.append(box, document.createTextNode(` ${truckOptionLabel(truck)}`));
    trucks.append(label);
  }

  const actions = el('div', 'record-actions');
  const save = el('button', 'primary-button', 'Save User');
  save.id = 'saveUserBtn';
  save.type = 'button';
  save.addEventListener('click', () => void saveDriver());
  const back = el('button', 'secondary-button', 'BACK');
  back.type = 'button';
  back.addEventListener('click', () => selectUser(null));
  actions.append(save, back);
  if (!isNew) {
    const del = el('button', 'danger-button', 'Delete User');
    del.id = 'deleteUserBtn';
    del.type = 'button';
    del.addEventListener('click', () => void deleteDriver());
    actions.append(del);
  }

  pane.append(
    field('Name', input('userNameInput', { value: user.name, placeholder: 'User name' })),
    field('Role', role),
    field('Phone', input('userPhoneInput', { value: user.phone })),
    field('Email', input('userEmailInput', { type: 'email', value: user.email })),
    pinField,
    passwordField,
    field('Notes', notes),
    adminField,
    routes,
    trucks,
    actions,
  );
  applyRoleVisibility();
}

function redraw() {
  renderDriverList();
  renderDriverDetail();
}

function selectUser(id) {
  state.selectedDriverId = id;
  setStatus(statusLine(), '');
  redraw();
}

async function openUser(user) {
  if (String(user.id) === String(state.selectedDriverId)) return;
  if (user.has_password === true && !isUserUnlocked(user.id)) {
    if (!(await promptUserPassword(user))) return;
    unlockUser(user.id);
  }
  selectUser(user.id);
}

export function startNewUser() {
  selectUser('new');
  $('userNameInput')?.focus();
}

function readForm() {
  return {
    name: $('userNameInput').value,
    role: $('userRoleSelect').value,
    phone: $('userPhoneInput').value,
    email: $('userEmailInput').value,
    notes: $('userNotesInput').value,
    pin: $('userPinInput').value,
    password: $('userPasswordInput').value,
    adminChecked: $('userAdminToggle').checked,
    slots: [...document.querySelectorAll('#userRoutesBlock select[data-slot]')].map((select) => ({
      position: Number(select.dataset.slot),
      routeNumber: select.value === '' ? null : Number(select.value),
    })),
    truckIds: [...document.querySelectorAll('#userTrucksBlock input[data-truck-id]')]
      .filter((box) => box.checked)
      .map((box) => box.dataset.truckId),
  };
}

async function rpc(name, args) {
  const { error } = await supabase.rpc(name, args);
  if (error) throw error;
}

let saving = false;

export async function saveDriver() {
  if (saving || !$('userNameInput')) return;
  const status = statusLine();
  const form = readForm();
  const row = userRowFromForm(form, userRoleFormRule(form.role, form.adminChecked).isAdmin);
  if (!row.name) return setStatus(status, 'Name is required.', 'error');
  const pinIssue = pinProblem(form.role, form.pin);
  if (pinIssue) return setStatus(status, pinIssue, 'error');
  const password = passwordToSend(form.password);
  if (password !== null && passwordInputProblem(password)) return setStatus(status, passwordInputProblem(password), 'error');

  saving = true;
  setStatus(status, 'Saving...');
  try {
    let id = state.selectedDriverId;
    if (id === 'new') {
      const { data, error } = await supabase.from(TABLES.users).insert(row).select('id').single();
      if (error) throw error;
      id = data.id;
      state.selectedDriverId = id;
    } else {
      await writeRowById(TABLES.users, id, row, 'this user no longer exists.');
    }
    if (password !== null) await rpc('map_set_user_password', { p_user_id: id, p_password: password });
    const pin = pinToSend(form.role, form.pin);
    if (pin !== null) await rpc('map_set_driver_pin', { p_user_id: id, p_pin: pin });
    if (password !== null) unlockUser(id);
    if (form.role === 'driver') {
      await rpc('map_set_driver_links', {
        p_driver_id: id,
        p_routes: routeLinksFromSlots(form.slots),
        p_truck_ids: form.truckIds,
      });
    }
    drawnSignature = null;
    await loadAllData();
    setStatus(status, 'User saved.', 'success');
  } catch (error) {
    setStatus(status, failureText('Save failed: ', error), 'error');
    drawnSignature = null;
    await loadAllData().catch(() => {});
  } finally {
    saving = false;
  }
}

export function deleteDriver() {
  return deleteOpenRecord({
    table: TABLES.users,
    record: selectedUser(),
    question: 'Delete this user?',
    status: statusLine(),
    onDeleted: () => {
      state.selectedDriverId = null;
    },
  });
}

export function openDriverHasPassword() {
  return selectedUser()?.has_password === true;
}

export function closeDriverDetail() {
  state.selectedDriverId = null;
}
