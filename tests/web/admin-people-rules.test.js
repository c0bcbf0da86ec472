// The rules of the console's Users and Trucks tabs and its Team block.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { fileLimit, suiteLimit, testLimit } from '../support/limits.js';
import {
  baudValue,
  driverSlots,
  passwordToSend,
  pinProblem,
  pinToSend,
  roleLabel,
  routeLinksFromSlots,
  teamSaveProblem,
  truckCaption,
  truckOptionLabel,
  truckRowFromForm,
  truckSubtitle,
  userRowFromForm,
  userSubtitle,
} from '../../desktop-dist/admin/people-rules.js';

fileLimit(import.meta);

describe('users', suiteLimit, () => {
  test('PIN: drivers only, four to six digits, zeros kept; others always clear theirs', testLimit, () => {
    const cases = [
      ['driver', '0042', null, '0042'],
      ['driver', ' 123456 ', null, '123456'],
      ['driver', '123', 'PIN must be 4-6 digits.', '123'],
      ['driver', '1234567', 'PIN must be 4-6 digits.', '1234567'],
      ['driver', '12a4', 'PIN must be 4-6 digits.', '12a4'],
      ['driver', '١٢٣٤', 'PIN must be 4-6 digits.', '١٢٣٤'],
      ['driver', '', null, null],
      ['office_staff', '123', null, ''],
      ['administrator', '0042', null, ''],
    ];
    for (const [role, typed, problem, sent] of cases) {
      assert.equal(pinProblem(role, typed), problem, `${role} ${typed}`);
      if (!problem) assert.equal(pinToSend(role, typed), sent, `${role} ${typed}`);
    }
  });

  test('passwords go as typed; only blanks keep the stored one', testLimit, () => {
    assert.equal(passwordToSend(' two words '), ' two words ');
    assert.equal(passwordToSend('   '), null);
    assert.equal(passwordToSend(''), null);
  });

  test('the written row carries only the editable columns', testLimit, () => {
    const row = userRowFromForm({ name: ' Ann ', role: 'driver', phone: ' 1 ', email: '', notes: ' n ', pin: '1234', password: 'x' }, false);
    assert.deepEqual(row, { name: 'Ann', role: 'driver', is_admin: false, phone: '1', email: '', notes: 'n', active: true });
  });

  test('subtitle: role, admin, routes by slot, trucks skipping missing ones', testLimit, () => {
    const data = {
      driverRoutes: [
        { driver_id: 'u1', route_number: 7, position: 3 },
        { driver_id: 'u1', route_number: 2, position: 1 },
        { driver_id: 'u2', route_number: 9, position: 1 },
      ],
      driverTrucks: [
        { driver_id: 'u1', truck_id: 't1' },
        { driver_id: 'u1', truck_id: 'gone' },
      ],
      trucks: [{ id: 't1', name: 'Unit 4' }],
    };
    assert.equal(userSubtitle({ id: 'u1', role: 'driver' }, data), 'Driver · Routes: 2, 7 · Trucks: Unit 4');
    assert.equal(userSubtitle({ id: 'u3', role: 'office_staff', is_admin: true }, data), 'Office Staff · Admin');
    assert.equal(userSubtitle({ id: 'u4', role: 'dispatcher' }, data), 'dispatcher');
    assert.equal(roleLabel('administrator'), 'Administrator');
  });

  test('slots run to one past the highest; a saved gap stays a gap', testLimit, () => {
    const links = [
      { driver_id: 'd', route_number: 5, position: 1 },
      { driver_id: 'd', route_number: 8, position: 3 },
    ];
    const slots = driverSlots(links, 'd');
    assert.deepEqual(slots.map((s) => [s.position, s.routeNumber]), [[1, 5], [2, null], [3, 8], [4, null]]);
    assert.deepEqual(driverSlots([], 'new').map((s) => s.position), [1]);
    assert.deepEqual(routeLinksFromSlots(slots), [
      { route_number: 5, position: 1 },
      { route_number: 8, position: 3 },
    ]);
  });
});

describe('trucks and team', suiteLimit, () => {
  test('baud: a finite number above 0 rounded, else 9600', testLimit, () => {
    for (const [typed, baud] of [['', 9600], ['abc', 9600], ['0', 9600], ['-4800', 9600], ['4800.6', 4801], ['115200', 115200], ['Infinity', 9600]]) {
      assert.equal(baudValue(typed), baud, typed);
    }
  });

  test('captions, option labels and driver subtitles', testLimit, () => {
    assert.equal(truckCaption({ year: '2019', make: 'Mack', model: ' LR ' }), '(2019 Mack LR)');
    assert.equal(truckCaption({ name: 'x' }), '');
    assert.equal(truckOptionLabel({ name: 'Unit 4', make: 'Mack', model: 'LR' }), 'Unit 4 (Mack)');
    assert.equal(truckOptionLabel({ name: 'Unit 5' }), 'Unit 5');
    const drivers = [{ id: 'a', name: 'Ann' }, { id: 'b', name: 'Bo' }];
    const driverTrucks = [{ driver_id: 'a', truck_id: 't' }, { driver_id: 'b', truck_id: 't' }, { driver_id: 'gone', truck_id: 't' }];
    assert.equal(truckSubtitle({ id: 't' }, { drivers, driverTrucks }), 'Drivers: Ann, Bo');
    assert.equal(truckSubtitle({ id: 'u' }, { drivers, driverTrucks }), 'No drivers assigned');
  });

  test('the truck row: trimmed texts, baud, camera columns', testLimit, () => {
    const row = truckRowFromForm({ name: ' T ', gpsPort: ' COM3 ', gpsBaud: '', camProvider: 'other', camLeft: ' L ', camRight: '' });
    assert.equal(row.name, 'T');
    assert.equal(row.gps_port, 'COM3');
    assert.equal(row.gps_baud, 9600);
    assert.deepEqual([row.cam_provider, row.cam_left_device_id, row.cam_right_device_id], ['usb', 'L', null]);
    assert.equal(row.active, true);
  });

  test('team block: a name is needed, a typed password has four characters', testLimit, () => {
    assert.equal(teamSaveProblem('  ', ''), 'Enter a team display name.');
    assert.equal(teamSaveProblem('Crew', 'abc'), 'Team password must be at least 4 characters.');
    assert.equal(teamSaveProblem('Crew', 'abcd'), null);
    assert.equal(teamSaveProblem('Crew', ''), null);
  });
});
