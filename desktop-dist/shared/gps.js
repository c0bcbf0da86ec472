// Serial GPS receiver through the desktop shell: the four serial commands, the device's
// saved port and baud rate, and the port picker dialog. Outside the shell every wrapper
// answers its neutral value so that browser pages carry on.

export const GPS_PORT_KEY = 'quorvanel_gps_port';
export const GPS_BAUD_KEY = 'quorvanel_gps_baud';
export const DEFAULT_BAUD = 9600;

const DIALOG_STYLE_ID = 'qv-gps-picker-style';

export function isInShell() {
  return Boolean(globalThis.__QV_SHELL__);
}

function call(name, args) {
  return globalThis.__QV_SHELL__.core.call(name, args);
}

function usableBaud(value) {
  const baud = Number(value);
  return Number.isFinite(baud) && baud > 0 ? baud : null;
}

export function getSavedBaud() {
  try {
    const raw = localStorage.getItem(GPS_BAUD_KEY);
    return (raw !== null && raw.trim() !== '' && usableBaud(raw)) || DEFAULT_BAUD;
  } catch {
    return DEFAULT_BAUD;
  }
}

export function setSavedBaud(baud) {
  const value = typeof baud === 'string' && baud.trim() === '' ? null : usableBaud(baud);
  if (value) localStorage.setItem(GPS_BAUD_KEY, String(Math.round(value)));
  else localStorage.removeItem(GPS_BAUD_KEY);
}

export function getSavedPort() {
  try {
    return localStorage.getItem(GPS_PORT_KEY) || null;
  } catch {
    return null;
  }
}

export function setSavedPort(name) {
  if (name) localStorage.setItem(GPS_PORT_KEY, String(name));
  else localStorage.removeItem(GPS_PORT_KEY);
}

export async function listSerialPorts() {
  if (!isInShell()) return [];
  try {
    const ports = await call('list_serial_ports');
    return Array.isArray(ports) ? ports : [];
  } catch {
    return [];
  }
}

export async function isSerialGpsActive() {
  if (!isInShell()) return false;
  try {
    return Boolean(await call('is_serial_gps_active'));
  } catch {
    return false;
  }
}

export async function connectSerialGps(portName, baudRate = DEFAULT_BAUD) {
  if (!isInShell()) throw new Error('Serial GPS requires the desktop app.');
  const baud = usableBaud(baudRate) ?? DEFAULT_BAUD;
  const reply = await call('connect_serial_gps', { portName, baudRate: baud });
  localStorage.setItem(GPS_PORT_KEY, portName);
  setSavedBaud(baud);
  return reply;
}

export async function disconnectSerialGps() {
  if (!isInShell()) return;
  try {
    await call('disconnect_serial_gps');
  } catch {
    // Nothing to stop.
  }
}

// Also styles dialogs of other pages that should look like the port picker.
export function addDialogStyle() {
  if (document.getElementById(DIALOG_STYLE_ID)) return;
  const style = document.createElement('style');
  style.id = DIALOG_STYLE_ID;
  style.textContent = `
.qv-gps-backdrop { position: fixed; inset: 0; z-index: 9999; background: rgba(15, 12, 8, 0.55);
  display: flex; align-items: center; justify-content: center; padding: 16px; }
.qv-gps-card { width: 100%; max-width: 440px; border-radius: 14px; background: var(--panel, #fffffb);
  color: var(--text, #201912); border: 1px solid var(--line, rgba(32, 25, 18, 0.1));
  box-shadow: 0 18px 48px rgba(0, 0, 0, 0.3); font-family: "Helvetica Neue", Helvetica, Arial, sans-serif; }
.qv-gps-head { display: flex; align-items: center; justify-content: space-between; padding: 14px 16px 6px; }
.qv-gps-title { font-weight: 700; font-size: 16px; }
.qv-gps-close { border: 0; background: transparent; color: var(--muted, #78695d); font-size: 22px;
  line-height: 1; cursor: pointer; padding: 2px 6px; }
.qv-gps-help { margin: 0; padding: 0 16px 10px; color: var(--muted, #78695d); font-size: 13px; line-height: 1.4; }
.qv-gps-help code { font-family: 'SF Mono', 'Fira Code', 'Consolas', monospace; }
.qv-gps-list { max-height: 280px; overflow-y: auto; padding: 0 16px; display: flex; flex-direction: column; gap: 8px; }
.qv-gps-port { display: block; width: 100%; text-align: left; padding: 10px 12px; border-radius: 10px;
  border: 1px solid var(--line, rgba(32, 25, 18, 0.1)); background: var(--panel-2, #f7f3ec);
  color: var(--text, #201912); cursor: pointer; font: inherit; }
.qv-gps-port:hover { background: var(--panel-3, #efe9df); }
.qv-gps-port.saved { border: 2px solid var(--accent, #3b82f6); }
.qv-gps-port strong { display: block; font-size: 15px; }
.qv-gps-port span { display: block; font-size: 12px; color: var(--muted, #78695d); margin-top: 2px; }
.qv-gps-foot { display: flex; justify-content: flex-end; gap: 8px; padding: 12px 16px 14px; }
.qv-gps-foot button { padding: 8px 14px; border-radius: 8px; border: 1px solid var(--line, rgba(32, 25, 18, 0.1));
  background: var(--panel-2, #f7f3ec); color: var(--text, #201912); cursor: pointer; font: inherit; }
`;
  document.head.appendChild(style);
}

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function renderPorts(list, ports, savedPort, choose) {
  list.replaceChildren();
  for (const port of ports) {
    const button = element('button', 'qv-gps-port');
    button.type = 'button';
    const saved = savedPort != null && port.name === savedPort;
    if (saved) button.classList.add('saved');
    button.append(
      element('strong', '', String(port.name ?? '')),
      element('span', '', `${port.port_type || 'Serial'}${saved ? ' · last used' : ''}`),
    );
    button.addEventListener('click', () => choose(port.name));
    list.append(button);
  }
}

// Asks the user for a port. One port or none answers at once without a dialog.
export async function pickSerialPort({ ports, savedPort = null, title = 'Choose GPS port' } = {}) {
  const initial = ports ?? (await listSerialPorts());
  if (initial.length === 0) return null;
  if (initial.length === 1) return initial[0].name;

  addDialogStyle();
  return new Promise((resolve) => {
    const backdrop = element('div', 'qv-gps-backdrop');
    const card = element('div', 'qv-gps-card');
    card.setAttribute('role', 'dialog');
    card.setAttribute('aria-modal', 'true');

    const finish = (name) => {
      backdrop.remove();
      resolve(name ?? null);
    };

    const head = element('div', 'qv-gps-head');
    const close = element('button', 'qv-gps-close', '×');
    close.type = 'button';
    close.setAttribute('aria-label', 'Close');
    close.addEventListener('click', () => finish(null));
    head.append(element('div', 'qv-gps-title', title), close);

    const help = element(
      'p',
      'qv-gps-help',
      'Select the serial port your GPS is plugged into. The Panasonic Toughbook usually exposes the GPS as ',
    );
    help.append(element('code', '', 'COM3'), ' or higher.');

    const list = element('div', 'qv-gps-list');
    renderPorts(list, initial, savedPort, finish);

    const foot = element('div', 'qv-gps-foot');
    const cancel = element('button', 'qv-gps-cancel', 'Cancel');
    cancel.type = 'button';
    cancel.addEventListener('click', () => finish(null));
    const rescan = element('button', 'qv-gps-rescan', 'Rescan');
    rescan.type = 'button';
    rescan.addEventListener('click', async () => {
      renderPorts(list, await listSerialPorts(), savedPort, finish);
    });
    foot.append(cancel, rescan);

    card.append(head, help, list, foot);
    backdrop.append(card);
    backdrop.addEventListener('click', (event) => {
      if (event.target === backdrop) finish(null);
    });
    document.body.append(backdrop);
  });
}

export async function connectGpsInteractive({ title } = {}) {
  const ports = await listSerialPorts();
  const saved = getSavedPort();
  let name = null;
  if (saved && ports.some((port) => port.name === saved)) name = saved;
  else if (ports.length === 1) name = ports[0].name;
  else name = await pickSerialPort({ ports, savedPort: saved, title });
  if (!name) return null;
  await connectSerialGps(name, DEFAULT_BAUD);
  return name;
}
