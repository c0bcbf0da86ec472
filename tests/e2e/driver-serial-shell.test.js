// The driver app in the real desktop window with a GPS receiver on a pseudo-terminal as
// the stored port: the page connects it by itself, the truck's speed and course come
// from its sentences, and when the receiver goes away browser positioning takes over.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { after, before, test } from 'node:test';
import { fileLimit, hookLimit, within } from '../support/limits.js';
import { startXvfb } from './shell/display.js';
import { Session, freePort, startDriver } from './shell/webdriver.js';

const buildDir = process.env.QV_BUILD_DIR;
const app = buildDir && resolve(buildDir, 'quorvanel');
const wrapper = resolve(import.meta.dirname, 'shell/record-status.sh');
const receiverScript = resolve(import.meta.dirname, 'shell/nmea-pty.py');
const HARNESS = new URL('../backend/harness.js', import.meta.url);
const skip = !app || !existsSync(app)
  ? 'the application is not built (QV_BUILD_DIR/quorvanel)'
  : !existsSync(HARNESS)
    ? 'the local backend harness is not there'
    : false;
fileLimit(import.meta);

let xvfb;
let driver;
let session;
let home;
let backend;
let origin;
let receiver;

async function waitFor(check, what, ms = 30000) {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    const value = await check();
    if (value) return value;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`timed out waiting for ${what}`);
}

before(async () => {
  if (skip) return;
  home = mkdtempSync(join(tmpdir(), 'qv-serial-shell-'));
  const { startBackend, signIn } = await import(HARNESS);
  backend = await startBackend();
  await backend.createTeam('pier', 'rope 9 knot');
  const signed = await signIn(backend, 'pier', 'rope 9 knot');
  const proc = spawn('python3', [receiverScript], { stdio: ['ignore', 'pipe', 'inherit'] });
  const portName = await within(
    new Promise((ok, fail) => {
      proc.stdout.once('data', (line) => ok(String(line).trim()));
      proc.once('exit', (code) => fail(new Error(`the receiver exited with ${code}`)));
    }),
    'the receiver to name its terminal',
  );
  receiver = { proc, portName };

  const port = await freePort();
  origin = `http://127.0.0.1:${port}`;
  xvfb = await startXvfb();
  driver = await startDriver({
    ...process.env,
    GDK_BACKEND: 'x11',
    DISPLAY: xvfb.display,
    XDG_DATA_HOME: join(home, 'data'),
    XDG_STATE_HOME: join(home, 'state'),
    QUORVANEL_PAGE_PORT: String(port),
    QUORVANEL_BACKEND_URL: backend.url,
    QUORVANEL_BACKEND_KEY: backend.key,
    QV_APP: app,
    QV_STATUS_FILE: join(home, 'status'),
  });
  session = await Session.create(driver, wrapper, ['--automation']);
  await session.timeouts({ script: 20000, pageLoad: 20000 });
  await session.execute(
    `localStorage.setItem('quorvanel_team_session', JSON.stringify(arguments[0]));
     localStorage.setItem('quorvanel_device_token', arguments[1]);
     localStorage.setItem('quorvanel_gps_port', arguments[2]);
     localStorage.setItem('quorvanel_gps_baud', '9600');`,
    [{ teamId: signed.team.id, teamName: signed.team.name, loginName: signed.team.login_name }, signed.token, portName],
  );
}, hookLimit);

after(async () => {
  receiver?.proc.kill();
  if (session) await session.close().catch(() => {});
  if (driver) await driver.stop();
  if (xvfb) await xvfb.stop();
  await backend?.stop();
  if (home) rmSync(home, { recursive: true, force: true });
}, hookLimit);

const pageValue = async (expr) =>
  (await session.run(`const { state } = await import('/apps/quorvanel/webapp/state.js'); return ${expr};`)).value;

test('a receiver on the stored port moves the truck; its end hands over to browser positioning', { skip, timeout: 120000 }, async (t) => {
  await session.navigate(`${origin}/apps/quorvanel/webapp/index.html?route=1`);
  const status = await waitFor(async () => {
    const s = await pageValue('state.serialGps?.status?.text ?? ""');
    return s.startsWith('Connected') || s.includes('not detected') || s.startsWith('Failed') ? s : null;
  }, 'the serial status');
  if (status.includes('not detected')) {
    // The shell lists this machine's real ports and the pseudo-terminal is not among them.
    t.skip(`the machine lists real serial ports, so ${receiver.portName} reads as "${status}"`);
    return;
  }
  assert.match(status, /^Connected on .+ @ 9600$/);
  await waitFor(async () => (await session.execute(`return document.getElementById('nav-speed').textContent;`)) === '26 mph', '26 mph');
  assert.equal(await session.execute(`return document.getElementById('nav-heading').textContent;`), '84°');
  assert.equal(await pageValue('state.gpsWatchId'), null, 'no geolocation watch while the receiver runs');

  receiver.proc.kill();
  await waitFor(async () => (await pageValue('!state.serialGps.active && state.gpsWatchId !== null')), 'geolocation back after the receiver ended');
});
