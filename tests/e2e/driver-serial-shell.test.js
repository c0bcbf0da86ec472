// The driver app in the real desktop window with a GPS receiver on a pseudo-terminal as
// the stored port: the page connects it by itself, the CONFIG sheet's GPS section shows
// the receiver's quality and sentence rate, the truck's speed and course come from its
// sentences, and when the receiver goes away browser positioning takes over. The shell
// lists ports from a device tree of the test's own, in which the terminal is the one port.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { after, before, test } from 'node:test';
import { fileLimit, hookLimit, within } from '../support/limits.js';
import { startXvfb } from './shell/display.js';
import { createSerialSysfs } from './shell/serial-sysfs.js';
import { Session, freePort, startDriver } from './shell/webdriver.js';
import { waitForStartPage } from './shell/app-env.js';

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
  const proc = spawn('python3', [receiverScript, '--gga'], { stdio: ['ignore', 'pipe', 'inherit'] });
  const portName = await within(
    new Promise((ok, fail) => {
      proc.stdout.once('data', (line) => ok(String(line).trim()));
      proc.once('exit', (code) => fail(new Error(`the receiver exited with ${code}`)));
    }),
    'the receiver to name its terminal',
  );
  receiver = { proc, portName };
  const sysfs = createSerialSysfs(join(home, 'sys'));
  sysfs.addPort(portName);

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
    QUORVANEL_SERIAL_SYSFS_ROOT: sysfs.root,
    QV_APP: app,
    QV_STATUS_FILE: join(home, 'status'),
  });
  session = await Session.create(driver, wrapper, ['--automation']);
  await session.timeouts({ script: 20000, pageLoad: 20000 });
  await waitForStartPage(session);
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

const serialStatus = () =>
  waitFor(async () => {
    const s = await pageValue('state.serialGps?.status?.text ?? ""');
    return s.startsWith('Connected') || s.includes('not detected') || s.startsWith('Failed') ? s : null;
  }, 'the serial status');

const cell = (id) =>
  session.execute(`const el = document.getElementById(arguments[0]); return el ? [el.textContent, el.className] : null;`, [id]);

test('the CONFIG sheet shows the receiver: source, satellites, HDOP, fix and sentence rate', { skip, timeout: 120000 }, async () => {
  await session.navigate(`${origin}/apps/quorvanel/webapp/index.html?route=1`);
  assert.equal(await serialStatus(), `Connected on ${receiver.portName} @ 9600`);
  // The sheet is drawn with the first sync status; CONFIG opens it.
  await waitFor(async () => session.execute(`return Boolean(document.getElementById('cfg-gps-port'));`), 'the GPS section');
  await session.execute(`document.getElementById('nav-config-toggle').click();`);
  await waitFor(async () => (await cell('cfg-gps-src'))?.[0] === 'Serial (COM)', '"Serial (COM)" as the source');
  await waitFor(async () => (await cell('cfg-gps-detected'))?.[0] === receiver.portName, 'the terminal among the detected ports');
  assert.deepEqual(await cell('cfg-gps-detected'), [receiver.portName, 'cfg-value gps-val-ok']);
  assert.deepEqual(await cell('cfg-gps-port'), [receiver.portName, 'cfg-value']);
  assert.deepEqual(await cell('cfg-gps-sats'), ['8', 'cfg-value gps-val-ok']);
  assert.deepEqual(await cell('cfg-gps-hdop'), ['0.9', 'cfg-value gps-val-ok']);
  assert.deepEqual(await cell('cfg-gps-fix'), ['GPS', 'cfg-value gps-val-ok']);
  assert.deepEqual(await cell('cfg-gps-alt'), ['545 m', 'cfg-value']);
  assert.deepEqual(await cell('cfg-gps-serial'), [`Connected on ${receiver.portName}`, 'cfg-value gps-val-ok']);
  assert.deepEqual(await cell('cfg-gps-connection'), [`Connected on ${receiver.portName}`, 'cfg-value']);
  // Five fixes a second, one per RMC (a GGA is no fix). The first window may also hold
  // what queued on the terminal before the port was opened; a later one shows the feed.
  await waitFor(async () => {
    const [text] = (await cell('cfg-gps-rate')) ?? [];
    return /^\d+\.\d$/.test(text ?? '') && Number(text) > 0 && Number(text) <= 6;
  }, 'a sentence rate of the feed');
  assert.equal((await cell('cfg-gps-src'))[0], 'Serial (COM)');
});

test('a receiver on the stored port moves the truck; its end hands over to browser positioning', { skip, timeout: 120000 }, async () => {
  await session.navigate(`${origin}/apps/quorvanel/webapp/index.html?route=1`);
  assert.match(await serialStatus(), /^Connected on .+ @ 9600$/);
  await waitFor(async () => (await session.execute(`return document.getElementById('nav-speed').textContent;`)) === '26 mph', '26 mph');
  assert.equal(await session.execute(`return document.getElementById('nav-heading').textContent;`), '84°');
  assert.equal(await pageValue('state.gpsWatchId'), null, 'no geolocation watch while the receiver runs');

  receiver.proc.kill();
  await waitFor(async () => (await pageValue('!state.serialGps.active && state.gpsWatchId !== null')), 'geolocation back after the receiver ended');
});
