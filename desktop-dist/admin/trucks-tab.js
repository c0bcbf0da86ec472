// The Trucks tab: the list, the detail pane under the selected row, the save, and the
// helpers that detect the GPS port (inside the desktop shell) and the side cameras.
import { supabase } from '../shared/supabase.js';
import { isInShell, listSerialPorts, pickSerialPort } from '../shared/gps.js';
import { TABLES, state } from './state.js';
import { loadAllData } from './data.js';
import { setStatus } from './status.js';
import { DEFAULT_TRUCK_BAUD, truckCaption, truckRowFromForm, truckSubtitle } from './people-rules.js';
import { deleteOpenRecord, drawRecordList, el, failureText, recordRow, selectedRecord, writeRowById } from './record-dom.js';

const $ = (id) => document.getElementById(id);
const statusLine = () => $('truckStatus');

// The camera enumeration and picker live with the driver app's camera code
// (camera-picking.js registers them); without them "Detect cameras..." stays hidden.
export const cameraPicking = {
  enumerateUvcVideoInputs: null,
  pickCamDevice: null,
  persistableCamDeviceId: null,
};

function selectedTruck() {
  return selectedRecord(state.trucks, state.selectedTruckId);
}

let drawnSignature = null;

export function renderTruckList() {
  const list = $('truckList');
  const pane = $('truckDetail');
  if (!list || !pane) return;
  if (state.selectedTruckId && state.selectedTruckId !== 'new' && !selectedTruck()) state.selectedTruckId = null;
  drawRecordList({
    list,
    pane,
    home: $('trucksSection'),
    records: state.trucks,
    selectedId: state.selectedTruckId,
    emptyText: 'No trucks yet.',
    rowFor: (truck, selected) => {
      const row = recordRow({
        key: truck.id,
        name: truck.name,
        caption: truckCaption(truck),
        subtitle: truckSubtitle(truck, state),
        active: truck.active !== false,
        selected,
        onOpen: () => selectTruck(truck.id),
      });
      row.dataset.truckId = truck.id;
      return row;
    },
  });
}

function textField(label, id, value, { type = 'text', placeholder = '' } = {}) {
  const wrap = el('label', 'record-field');
  const input = document.createElement('input');
  input.id = id;
  input.type = type;
  input.value = value ?? '';
  if (placeholder) input.placeholder = placeholder;
  wrap.append(el('span', 'record-label', label), input);
  return wrap;
}

function button(id, className, text, onClick) {
  const node = el('button', className, text);
  node.id = id;
  node.type = 'button';
  node.addEventListener('click', onClick);
  return node;
}

export function renderTruckDetail() {
  const pane = $('truckDetail');
  if (!pane) return;
  const id = state.selectedTruckId;
  const signature = id ? JSON.stringify([id, selectedTruck()]) : null;
  if (!signature) {
    pane.replaceChildren();
    pane.hidden = true;
    drawnSignature = null;
    return;
  }
  if (signature === drawnSignature) return;
  drawnSignature = signature;
  const truck = selectedTruck() ?? {};
  const isNew = id === 'new';
  pane.replaceChildren();
  pane.hidden = false;
  pane.className = 'record-detail';

  const baud = textField('GPS baud', 'truckBaudInput', String(truck.gps_baud || DEFAULT_TRUCK_BAUD), { type: 'number', placeholder: '9600' });
  baud.querySelector('input').min = '300';
  const gps = el('div', 'record-block');
  gps.append(textField('GPS COM port', 'truckPortInput', truck.gps_port, { placeholder: 'e.g. COM3 or /dev/ttyUSB0' }), baud);
  if (isInShell()) gps.append(button('detectPortsBtn', 'secondary-button', 'Detect ports...', () => void detectPorts()));

  const provider = document.createElement('select');
  provider.id = 'truckCamProviderSelect';
  provider.append(new Option('USB / UVC (desk + truck)', 'usb'), new Option('Mock (no hardware)', 'mock'));
  provider.value = truck.cam_provider === 'mock' ? 'mock' : 'usb';
  const providerField = el('label', 'record-field');
  providerField.append(el('span', 'record-label', 'Cam provider'), provider);
  const cams = el('div', 'record-block');
  cams.append(
    providerField,
    textField('Left USB device id', 'truckCamLeftInput', truck.cam_left_device_id),
    textField('Right USB device id', 'truckCamRightInput', truck.cam_right_device_id),
  );
  if (cameraPicking.pickCamDevice && navigator.mediaDevices?.enumerateDevices) {
    cams.append(button('detectCamerasBtn', 'secondary-button', 'Detect cameras...', () => void detectCameras()));
  }

  const actions = el('div', 'record-actions');
  actions.append(
    button('saveTruckBtn', 'primary-button', 'Save Truck', () => void saveTruck()),
    button('truckBackBtn', 'secondary-button', 'BACK', () => selectTruck(null)),
  );
  if (!isNew) actions.append(button('deleteTruckBtn', 'danger-button', 'Delete Truck', () => void deleteTruck()));

  pane.append(
    textField('Name', 'truckNameInput', truck.name),
    textField('VIN', 'truckVinInput', truck.vin),
    textField('NYSDOT', 'truckNysdotInput', truck.nysdot),
    textField('Make', 'truckMakeInput', truck.make),
    textField('Model', 'truckModelInput', truck.model),
    textField('Year', 'truckYearInput', truck.year),
    textField('Notes', 'truckNotesInput', truck.notes),
    gps,
    cams,
    actions,
  );
}

function selectTruck(id) {
  state.selectedTruckId = id;
  setStatus(statusLine(), '');
  renderTruckList();
  renderTruckDetail();
}

export function startNewTruck() {
  selectTruck('new');
  $('truckNameInput')?.focus();
}

function readForm() {
  const value = (id) => $(id).value;
  return {
    name: value('truckNameInput'),
    vin: value('truckVinInput'),
    nysdot: value('truckNysdotInput'),
    make: value('truckMakeInput'),
    model: value('truckModelInput'),
    year: value('truckYearInput'),
    notes: value('truckNotesInput'),
    gpsPort: value('truckPortInput'),
    gpsBaud: value('truckBaudInput'),
    camProvider: value('truckCamProviderSelect'),
    camLeft: value('truckCamLeftInput'),
    camRight: value('truckCamRightInput'),
  };
}

let saving = false;

export async function saveTruck() {
  if (saving || !$('truckNameInput')) return;
  const status = statusLine();
  const row = truckRowFromForm(readForm());
  if (!row.name) return setStatus(status, 'Truck name is required.', 'error');
  saving = true;
  setStatus(status, 'Saving...');
  try {
    if (state.selectedTruckId === 'new') {
      const { data, error } = await supabase.from(TABLES.trucks).insert(row).select('id').single();
      if (error) throw error;
      state.selectedTruckId = data.id;
    } else {
      await writeRowById(TABLES.trucks, state.selectedTruckId, row, 'this truck no longer exists.');
    }
    drawnSignature = null;
    await loadAllData();
    setStatus(status, 'Truck saved.', 'success');
  } catch (error) {
    setStatus(status, failureText('Save failed: ', error), 'error');
  } finally {
    saving = false;
  }
}

export function deleteTruck() {
  return deleteOpenRecord({
    table: TABLES.trucks,
    record: selectedTruck(),
    question: 'Delete this truck?',
    status: statusLine(),
    onDeleted: () => {
      state.selectedTruckId = null;
    },
  });
}

export async function detectPorts() {
  const status = statusLine();
  try {
    const ports = await listSerialPorts();
    if (ports.length === 0) return setStatus(status, 'No serial ports detected on this machine.', 'error');
    const field = $('truckPortInput');
    const picked = await pickSerialPort({
      ports,
      savedPort: field.value.trim() || null,
      title: 'Pick GPS port for this truck',
    });
    if (!picked) return;
    field.value = picked;
    setStatus(status, `Port set to ${picked}. Save to persist.`);
  } catch (error) {
    setStatus(status, `Detect failed: ${error?.message ?? error}`, 'error');
  }
}

export async function detectCameras() {
  const status = statusLine();
  const { enumerateUvcVideoInputs, pickCamDevice, persistableCamDeviceId } = cameraPicking;
  try {
    setStatus(status, 'Scanning USB / UVC cameras…');
    const found = await enumerateUvcVideoInputs();
    if (found?.permission === 'denied') return setStatus(status, 'Camera permission denied on this machine.', 'error');
    const devices = found?.videos ?? [];
    if (devices.length === 0) return setStatus(status, found?.error || 'No UVC cameras detected on this machine.', 'error');
    const sides = [
      ['truckCamLeftInput', 'Left camera for this truck', 'left'],
      ['truckCamRightInput', 'Right camera for this truck', 'right'],
    ];
    let picked = false;
    for (const [id, title, side] of sides) {
      const field = $(id);
      const device = await pickCamDevice({ videos: devices, title, side, selectedId: field.value.trim() || null });
      if (device) {
        field.value = persistableCamDeviceId(device);
        picked = true;
      }
    }
    if (!picked) return setStatus(status, 'Detect cancelled.');
    $('truckCamProviderSelect').value = 'usb';
    setStatus(status, 'Cameras set. Save Truck to persist L/R ids.');
  } catch (error) {
    setStatus(status, `Detect cameras failed: ${error?.message ?? error}`, 'error');
  }
}
