import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { installStorage, installShell, removeShell } from './support/page-globals.js';
import {
  GPS_PORT_KEY,
  GPS_BAUD_KEY,
  getSavedBaud,
  setSavedBaud,
  getSavedPort,
  setSavedPort,
  listSerialPorts,
  isSerialGpsActive,
  connectSerialGps,
  disconnectSerialGps,
  pickSerialPort,
} from '../../desktop-dist/shared/gps.js';

let storage;
beforeEach(() => {
  storage = installStorage();
  removeShell();
});

test('stored baud rate reads as 9600 unless a finite number above 0', () => {
  const cases = [[null, 9600], ['abc', 9600], ['0', 9600], ['-5', 9600], ['', 9600], ['Infinity', 9600], ['4800', 4800], ['115200', 115200]];
  for (const [stored, expected] of cases) {
    if (stored === null) storage.removeItem(GPS_BAUD_KEY);
    else storage.setItem(GPS_BAUD_KEY, stored);
    assert.equal(getSavedBaud(), expected, String(stored));
  }
});

test('setSavedBaud rounds usable rates and removes the key otherwise', () => {
  const cases = [[19200.4, '19200'], ['38400', '38400'], [0, null], [-1, null], [NaN, null], ['x', null], [undefined, null]];
  for (const [value, expected] of cases) {
    storage.setItem(GPS_BAUD_KEY, '1');
    setSavedBaud(value);
    assert.equal(storage.getItem(GPS_BAUD_KEY), expected, String(value));
  }
});

test('saved port: empty names remove the key', () => {
  setSavedPort('COM3');
  assert.equal(getSavedPort(), 'COM3');
  for (const value of ['', null, undefined]) {
    setSavedPort('COM3');
    setSavedPort(value);
    assert.equal(storage.getItem(GPS_PORT_KEY), null);
    assert.equal(getSavedPort(), null);
  }
  storage.setItem(GPS_PORT_KEY, '');
  assert.equal(getSavedPort(), null);
});

test('outside the shell the wrappers answer neutral values', async () => {
  assert.deepEqual(await listSerialPorts(), []);
  assert.equal(await isSerialGpsActive(), false);
  assert.equal(await disconnectSerialGps(), undefined);
  await assert.rejects(connectSerialGps('COM4'), { message: 'Serial GPS requires the desktop app.' });
  assert.equal(await pickSerialPort({ ports: [] }), null);
});

test('failing commands give neutral values; connect failures pass through unchanged', async () => {
  installShell({
    list_serial_ports: () => Promise.reject('boom'),
    is_serial_gps_active: () => Promise.reject('boom'),
    disconnect_serial_gps: () => Promise.reject('boom'),
    connect_serial_gps: () => Promise.reject('Failed to open COM9: No such file or directory'),
  });
  storage.setItem(GPS_PORT_KEY, 'COM3');
  storage.setItem(GPS_BAUD_KEY, '4800');
  assert.deepEqual(await listSerialPorts(), []);
  assert.equal(await isSerialGpsActive(), false);
  await disconnectSerialGps();
  await assert.rejects(connectSerialGps('COM9', 9600), (e) => e === 'Failed to open COM9: No such file or directory');
  assert.equal(storage.getItem(GPS_PORT_KEY), 'COM3');
  assert.equal(storage.getItem(GPS_BAUD_KEY), '4800');
});

test('connect stores the port and baud rate after success', async () => {
  const calls = installShell({ connect_serial_gps: () => null, is_serial_gps_active: () => 1 });
  await connectSerialGps('COM4');
  assert.deepEqual(calls.at(-1), { name: 'connect_serial_gps', args: { portName: 'COM4', baudRate: 9600 } });
  assert.equal(storage.getItem(GPS_PORT_KEY), 'COM4');
  assert.equal(storage.getItem(GPS_BAUD_KEY), '9600');
  await connectSerialGps('/dev/ttyUSB0', -3);
  assert.equal(calls.at(-1).args.baudRate, 9600);
  await connectSerialGps('/dev/ttyUSB0', 4800);
  assert.equal(storage.getItem(GPS_BAUD_KEY), '4800');
  assert.equal(await isSerialGpsActive(), true);
});

test('the picker answers without a dialog for zero or one port', async () => {
  installShell({ list_serial_ports: () => [{ name: 'COM5', port_type: 'PCI' }] });
  assert.equal(await pickSerialPort(), 'COM5');
  assert.equal(await pickSerialPort({ ports: [{ name: 'COM7', port_type: '' }] }), 'COM7');
});
