// Truck cameras: finding a stored camera again across id forms, the effective assignment
// with a device override, the still providers over fake media devices, and the camera
// section's health, option and label tables.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import {
  MOCK_JPEG_BYTES,
  captureBothStills,
  createCamProvider,
  matchUsbVideoDevice,
  persistableCamDeviceId,
  usbDeviceIdsMatch,
} from '../../desktop-dist/shared/cam-provider.js';
import { TRUCK_CAM_LOCAL_KEY, normalizeTruckCamConfig, resolveTruckCamConfig, truckCamColumnsFromConfig } from '../../desktop-dist/shared/truck-cam-config.js';
import {
  buildCamSideSelectOptions,
  camConnectionLabel,
  camPermissionCss,
  camPermissionLabel,
  classifyCamSideHealth,
  detectedCamerasSummary,
  enumerateUvcVideoInputs,
  renderSelectOptionsHtml,
  resolveSelectedVideo,
  videoInputDisplayLabel,
} from '../../desktop-dist/shared/cam-config-ui.js';
import { fileLimit, suiteLimit, testLimit } from '../support/limits.js';

fileLimit(import.meta);

const PATH = 'USB\\VID_0C45&PID_6366&MI_00\\7&2B3C4D5E&0&0000';
const ARDUCAM = { kind: 'videoinput', deviceId: 'a1b2c3d4e5f6', groupId: 'g1', label: `Arducam IMX291 (${PATH.toLowerCase()})` };
const WEBCAM = { kind: 'videoinput', deviceId: 'ffee', groupId: 'g2', label: 'Integrated Webcam' };

describe('camera ids', suiteLimit, () => {
  test('ids match across forms: case, doubled backslashes, one inside the other', testLimit, () => {
    const cases = [
      [PATH.toUpperCase().replace(/\\/g, '\\\\'), ARDUCAM.label, true],
      [' ffee ', 'FFEE', true],
      ['cam', 'Arducam', true],
      ['', '', false],
      ['x', null, false],
      ['abc', 'abd', false],
    ];
    for (const [a, b, same] of cases) assert.equal(usbDeviceIdsMatch(a, b), same, `${a} / ${b}`);
  });

  test('the first listed input wins; an empty wanted id finds nothing', testLimit, () => {
    const videos = [WEBCAM, ARDUCAM, { ...ARDUCAM, deviceId: 'zz', label: 'Arducam second' }];
    assert.equal(matchUsbVideoDevice(videos, 'arducam'), ARDUCAM);
    assert.equal(matchUsbVideoDevice(videos, 'g2'), WEBCAM);
    assert.equal(matchUsbVideoDevice(videos, ''), null);
    assert.equal(matchUsbVideoDevice(videos, 'nothing-like-it'), null);
  });

  test('the persistable id is the instance path in the label, else the device id', testLimit, () => {
    assert.equal(persistableCamDeviceId(ARDUCAM), PATH.toLowerCase());
    assert.equal(persistableCamDeviceId({ label: 'Cam USB\\VID_1&PID_2\\3 rear', deviceId: 'x' }), 'USB\\VID_1&PID_2\\3');
    assert.equal(persistableCamDeviceId({ label: 'Cam', deviceId: ' x1 ' }), 'x1');
  });
});

function memoryStorage(initial = {}) {
  const data = new Map(Object.entries(initial));
  return { getItem: (k) => data.get(k) ?? null, setItem: (k, v) => data.set(k, String(v)), removeItem: (k) => data.delete(k) };
}

describe('effective assignment', suiteLimit, () => {
  const row = { cam_provider: 'usb', cam_left_device_id: ' row-left ', cam_right_device_id: 'row-right' };

  test('either name set reads, the assignment names first; anything else is usb', testLimit, () => {
    assert.deepEqual(normalizeTruckCamConfig(row), { provider: 'usb', leftDeviceId: 'row-left', rightDeviceId: 'row-right' });
    assert.deepEqual(normalizeTruckCamConfig({ provider: 'MOCK', cam_provider: 'usb', leftDeviceId: '', cam_left_device_id: 'col' }), { provider: 'mock', leftDeviceId: '', rightDeviceId: '' });
    assert.equal(normalizeTruckCamConfig({ provider: 'ip' }).provider, 'usb');
    assert.deepEqual(truckCamColumnsFromConfig({ leftDeviceId: 'l' }), { cam_provider: 'usb', cam_left_device_id: 'l', cam_right_device_id: '' });
  });

  test('the override names the provider and fills only the sides it sets', testLimit, () => {
    const cases = [
      [null, { provider: 'usb', leftDeviceId: 'row-left', rightDeviceId: 'row-right' }],
      [{ provider: 'mock' }, { provider: 'mock', leftDeviceId: 'row-left', rightDeviceId: 'row-right' }],
      [{ provider: 'usb', leftDeviceId: '', rightDeviceId: 'own-right' }, { provider: 'usb', leftDeviceId: 'row-left', rightDeviceId: 'own-right' }],
      ['{not json', { provider: 'usb', leftDeviceId: 'row-left', rightDeviceId: 'row-right' }],
    ];
    for (const [overlay, expected] of cases) {
      const store = memoryStorage(overlay === null ? {} : { [TRUCK_CAM_LOCAL_KEY]: typeof overlay === 'string' ? overlay : JSON.stringify(overlay) });
      assert.deepEqual(resolveTruckCamConfig(row, store), expected, JSON.stringify(overlay));
    }
  });
});

// Media devices of a machine with `videos`; every opened stream is recorded with its
// tracks, so a test can tell that each was stopped.
function fakeEnv(videos, { permission = true } = {}) {
  const opened = [];
  const jpeg = new Blob([new Uint8Array([0xff, 0xd8, 0xff, 0xe0, 1, 2])], { type: 'image/jpeg' });
  const env = {
    opened,
    now: () => new Date('2026-01-02T10:00:00.000Z'),
    mediaDevices: {
      enumerateDevices: async () => (permission || opened.length ? videos : videos.map((v) => ({ ...v, deviceId: '', label: '' }))),
      getUserMedia: async (constraints) => {
        const wanted = constraints.video?.deviceId?.exact;
        if (wanted && !videos.some((v) => v.deviceId === wanted)) throw Object.assign(new Error('no such camera'), { name: 'OverconstrainedError' });
        const track = { stopped: false, deviceId: wanted ?? videos[0]?.deviceId, stop() { this.stopped = true; } };
        const stream = { getTracks: () => [track], getVideoTracks: () => [track] };
        opened.push({ constraints, track });
        return stream;
      },
    },
    ImageCapture: class {
      constructor(track) {
        this.track = track;
      }
      async takePhoto() {
        return jpeg;
      }
    },
  };
  return env;
}

describe('still providers', suiteLimit, () => {
  test('no ids and one camera: both stills from it, each stream stopped', testLimit, async () => {
    const env = fakeEnv([WEBCAM], { permission: false });
    const { left, right } = await captureBothStills(createCamProvider({ provider: 'usb' }, env));
    assert.deepEqual([left.deviceId, right.deviceId], ['ffee', 'ffee']);
    assert.equal(left.capturedAt, '2026-01-02T10:00:00.000Z');
    assert.ok(env.opened.every((o) => o.track.stopped));
    assert.deepEqual(env.opened.filter((o) => o.constraints.video?.deviceId).map((o) => o.constraints.video.deviceId.exact), ['ffee', 'ffee']);
  });

  test('assigned ids pick their inputs; a side without one fails naming it', testLimit, async () => {
    const env = fakeEnv([WEBCAM, ARDUCAM]);
    const both = await captureBothStills(createCamProvider({ leftDeviceId: PATH.replace(/\\/g, '\\\\'), rightDeviceId: 'integrated' }, env));
    assert.deepEqual([both.left.deviceId, both.right.deviceId], ['a1b2c3d4e5f6', 'ffee']);
    const onlyLeft = createCamProvider({ deviceIds: { left: 'ffee', right: '' } }, env);
    assert.deepEqual(await onlyLeft.health(), { ok: false, sides: { left: true, right: false } });
    await assert.rejects(captureBothStills(onlyLeft), /^Error: UsbCamProvider: right camera unavailable$/);
    await assert.rejects(onlyLeft.captureStill('rear'), /^Error: UsbCamProvider: invalid side "rear"$/);
    const noStreams = createCamProvider({}, { mediaDevices: { enumerateDevices: async () => [WEBCAM] } });
    await assert.rejects(noStreams.captureStill('left'), /getUserMedia is not available/);
    assert.deepEqual((await noStreams.listCameras()).map((c) => [c.id, c.healthy]), [['usb-left', false], ['usb-right', false]]);
  });

  test('the mock still decodes as a 1 × 1 baseline JPEG, whatever the case of its name', testLimit, async () => {
    const still = await createCamProvider({ provider: 'Mock' }).captureStill('right');
    assert.equal(still.deviceId, 'mock-right');
    assert.equal(still.blob.type, 'image/jpeg');
    const bytes = new Uint8Array(await still.blob.arrayBuffer());
    assert.deepEqual(bytes, new Uint8Array(Buffer.from(MOCK_JPEG_BYTES, 'base64')));
    assert.deepEqual([...bytes.slice(0, 2), ...bytes.slice(-2)], [0xff, 0xd8, 0xff, 0xd9]);
    const sof = bytes.findIndex((b, i) => b === 0xff && bytes[i + 1] === 0xc0);
    const view = new DataView(bytes.buffer, sof);
    assert.deepEqual([view.getUint16(5), view.getUint16(7)], [1, 1], 'height and width');
    await assert.rejects(createCamProvider({ provider: 'mock' }).captureStill('up'), /^Error: MockCamProvider: invalid side "up"$/);
  });
});

describe('camera section tables', suiteLimit, () => {
  const videos = [ARDUCAM, WEBCAM];

  test('side health in the order of its tests', testLimit, () => {
    const cases = [
      [{ provider: 'mock', permission: 'denied' }, 'mock', 'Mock (healthy)', 'ok'],
      [{ permission: 'denied', deviceId: 'ffee' }, 'permission-denied', 'Permission denied', 'bad'],
      [{ permission: 'unavailable', deviceId: 'ffee' }, 'unavailable', 'Not available', 'bad'],
      [{ permission: 'granted', canCapture: false, deviceId: 'ffee' }, 'unavailable', 'Not available', 'bad'],
      [{ permission: 'granted', deviceId: '' }, 'not-mapped', 'Not mapped', 'warning'],
      [{ permission: 'granted', deviceId: PATH }, 'present', 'Present', 'ok'],
      [{ permission: 'granted', deviceId: 'unplugged-cam' }, 'missing', 'Missing', 'bad'],
    ];
    for (const [input, status, label, state] of cases) {
      assert.deepEqual(classifyCamSideHealth({ videos, ...input }), { status, label, state }, JSON.stringify(input));
    }
  });

  test('connection, permission and detected lines', testLimit, () => {
    const present = { status: 'present', label: 'Present' };
    const missing = { status: 'missing', label: 'Missing' };
    const notMapped = { status: 'not-mapped', label: 'Not mapped' };
    const cases = [
      [{ provider: 'mock', left: present, right: present }, 'Mock provider (no hardware)', 'ok'],
      [{ permission: 'denied' }, 'Permission denied', 'warning'],
      [{ permission: 'unavailable' }, 'Not available on this device', 'warning'],
      [{ permission: 'granted', left: present, right: present }, 'Both sides present', 'ok'],
      [{ permission: 'granted', left: missing, right: notMapped }, 'L Missing · R Not mapped', 'warning'],
    ];
    for (const [input, text, state] of cases) assert.deepEqual(camConnectionLabel(input), { text, state });
    const permissions = [['granted', 'Granted', 'gps-val-ok'], ['denied', 'Permission denied', 'gps-val-bad'], ['unavailable', 'Not available', 'gps-val-bad'], ['error', 'Enumerate failed', 'gps-val-bad'], ['unknown', '--', '']];
    for (const [p, text, css] of permissions) assert.deepEqual([camPermissionLabel(p), camPermissionCss(p)], [text, css], p);
    assert.deepEqual(detectedCamerasSummary(videos, {}), { text: `${ARDUCAM.label}, Integrated Webcam`, state: 'ok' });
    assert.deepEqual(detectedCamerasSummary([], { leftDeviceId: 'x' }), { text: '(none detected)', state: 'bad' });
    assert.deepEqual(detectedCamerasSummary([], {}), { text: '(none detected)', state: '' });
  });

  test('display names of inputs without a label', testLimit, () => {
    const cases = [[{ label: ' Rear ' }, 'Rear'], [{ deviceId: '123456789012' }, 'Camera 12345678…'], [{ deviceId: '1234567890' }, 'Camera 1234567890'], [{}, 'Camera']];
    for (const [video, text] of cases) assert.equal(videoInputDisplayLabel(video), text);
  });

  test('select options: the empty choice, one per input, a missing configured camera kept selected', testLimit, () => {
    const options = buildCamSideSelectOptions({ videos: [...videos, { ...WEBCAM }], selectedId: PATH, side: 'left' });
    assert.deepEqual(options.map((o) => [o.value, o.label, o.selected]), [
      ['', '— Select left camera —', false],
      ['a1b2c3d4e5f6', ARDUCAM.label, true],
      ['ffee', 'Integrated Webcam', false],
    ]);
    const missing = buildCamSideSelectOptions({ videos, selectedId: 'gone-cam', side: 'right' });
    assert.deepEqual(missing.at(-1), { value: 'gone-cam', label: 'Configured (missing): gone-cam', selected: true });
    assert.equal(missing.filter((o) => o.selected).length, 1);
    const html = renderSelectOptionsHtml([{ value: 'a"><script>', label: '<b>"Cam" & co</b>', selected: true }]);
    assert.equal(html, '<option value="a&quot;&gt;&lt;script&gt;" selected>&lt;b&gt;&quot;Cam&quot; &amp; co&lt;/b&gt;</option>');
    assert.equal(resolveSelectedVideo(videos, 'plain-id').deviceId, 'plain-id');
    assert.equal(resolveSelectedVideo(videos, ''), null);
  });

  test('device listing: granted, refused (still listed), unavailable, failed', testLimit, async () => {
    const granted = await enumerateUvcVideoInputs(fakeEnv([ARDUCAM, { kind: 'audioinput', deviceId: 'mic' }, { kind: 'videoinput' }]).mediaDevices);
    assert.deepEqual([granted.ok, granted.permission, granted.videos.map((v) => v.deviceId)], [true, 'granted', ['a1b2c3d4e5f6']]);
    const refused = await enumerateUvcVideoInputs({
      enumerateDevices: async () => [WEBCAM],
      getUserMedia: async () => {
        throw Object.assign(new Error('Permission denied'), { name: 'NotAllowedError' });
      },
    });
    assert.deepEqual([refused.ok, refused.permission, refused.videos.length, refused.error], [false, 'denied', 1, 'Permission denied']);
    assert.deepEqual(await enumerateUvcVideoInputs(undefined), { ok: false, permission: 'unavailable', videos: [], error: 'MediaDevices not available' });
    const failed = await enumerateUvcVideoInputs({ enumerateDevices: async () => { throw new Error('bus error'); } });
    assert.deepEqual(failed, { ok: false, permission: 'error', videos: [], error: 'bus error' });
  });
});
