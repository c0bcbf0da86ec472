// The driver app in the real desktop window with a GPS receiver on a pseudo-terminal as
// the stored port: the page connects it by itself, the CONFIG sheet's GPS section shows
// the receiver's quality and sentence rate, the truck's speed and course come from its
// sentences, and when the receiver goes away browser positioning takes over. The shell
// lists ports from a device tree of the test's own, in which the terminal is the one port.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { fileLimit, hookLimit } from '../support/limits.js';
import { startBackend } from '../backend/harness.js';
import { startReceiver } from './shell/receiver.js';
import {
  closeWindow, driverState, openWindow, signedInTeam, startShell, waitFor, windowSkip,
} from './shell/app-env.js';

const skip = windowSkip({ backend: true });
fileLimit(import.meta);

let shell;
let session;
let backend;
let origin;
let receiver;

before(async () => {
  if (skip) return;
  backend = await startBackend();
  const signed = await signedInTeam(backend, 'pier', 'rope 9 knot');
  receiver = await startReceiver(['--gga']);
  shell = await startShell({
    name: 'serial-shell',
    backend,
    recordStatus: true,
    serialPorts: true,
  });
  shell.ports.addPort(receiver.portName);
  ({ origin } = shell);
  session = await openWindow(shell, {
    timeouts: { script: 20000, pageLoad: 20000 },
    team: signed,
    storage: { quorvanel_gps_port: receiver.portName, quorvanel_gps_baud: '9600' },
  });
}, hookLimit);

after(async () => {
  receiver?.stop();
  await closeWindow({ session, ...shell });
  await backend?.stop();
}, hookLimit);

const pageValue = (expr) => driverState(session, expr);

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

  receiver.stop();
  await waitFor(async () => (await pageValue('!state.serialGps.active && state.gpsWatchId !== null')), 'geolocation back after the receiver ended');
});
