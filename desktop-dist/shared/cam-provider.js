// The truck's two side cameras: finding a stored camera again among the machine's video
// inputs, and the still providers (wired USB/UVC cameras, and a mock for machines
// without any). Every capture lists the devices and opens and closes its own stream;
// nothing is kept between captures. The platform's media objects are parameters
// (`env`), so the rules run under node as well.

export const CAM_SIDES = Object.freeze(['left', 'right']);

// A 1 × 1 grey baseline JPEG: the mock provider's still and the mock preview.
export const MOCK_JPEG_BYTES =
  '/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDAAUDBAQEAwUEBAQFBQUGBwwIBwcHBw8LCwkMEQ8SEhEPERETFhwXExQaFRERGCEYGh0dHx8fExciJCIeJBweHx7/' +
  '2wBDAQUFBQcGBw4ICA4eFBEUHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh7/wAARCAABAAEDASIAAhEBAxEB/8QAFAAB' +
  'AAAAAAAAAAAAAAAAAAAAAP/EABQQAQAAAAAAAAAAAAAAAAAAAAD/xAAUAQEAAAAAAAAAAAAAAAAAAAAA/8QAFBEBAAAAAAAAAAAAAAAAAAAAAP/aAAwDAQACEQMR' +
  'AD8AAA//2Q==';

export const JPEG_QUALITY = 0.85;
// How long a stream may take to start playing and to show its first decoded frame.
const FRAME_WAIT_MS = 8000;
const FALLBACK_SIZE = { width: 320, height: 240 };

export function normalizeCamSide(side) {
  return side === 'left' || side === 'right' ? side : null;
}

export function normalizeUsbDeviceId(id) {
  return id === undefined || id === null ? '' : String(id).trim();
}

const comparable = (id) => normalizeUsbDeviceId(id).toLowerCase().replace(/\\+/g, '\\');

// Stored ids come as the web view's opaque id, a label or an instance path written
// with doubled backslashes; either containing the other counts as the same camera.
export function usbDeviceIdsMatch(a, b) {
  const x = comparable(a);
  const y = comparable(b);
  if (!x || !y) return false;
  return x === y || x.includes(y) || y.includes(x);
}

export function matchUsbVideoDevice(videos, wantedId) {
  if (!normalizeUsbDeviceId(wantedId)) return null;
  return (
    (videos ?? []).find((v) => [v?.deviceId, v?.groupId, v?.label].some((field) => usbDeviceIdsMatch(field, wantedId))) ?? null
  );
}

// The instance path inside a UVC camera's label outlives the web view's id, which is
// only valid for this origin and may change; prefer it.
export function persistableCamDeviceId(device) {
  const label = String(device?.label ?? '');
  const match = /usb\\[^\s)]*/i.exec(label);
  if (match) return match[0];
  return normalizeUsbDeviceId(device?.deviceId);
}

export function mockJpegBlob() {
  const raw = atob(MOCK_JPEG_BYTES);
  const bytes = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i += 1) bytes[i] = raw.charCodeAt(i);
  return new Blob([bytes], { type: 'image/jpeg' });
}

export function createMockCamProvider({ now = () => new Date() } = {}) {
  const cameras = CAM_SIDES.map((side) => ({ id: `mock-${side}`, side, healthy: true, label: `Mock ${side}` }));
  return {
    kind: 'mock',
    async listCameras() {
      return cameras.map((c) => ({ ...c }));
    },
    async health() {
      return { ok: true, sides: { left: true, right: true } };
    },
    async captureStill(side) {
      if (!normalizeCamSide(side)) throw new Error(`MockCamProvider: invalid side "${side}"`);
      return { blob: mockJpegBlob(), capturedAt: now().toISOString(), deviceId: `mock-${side}` };
    },
  };
}

async function isJpeg(blob) {
  if (!blob || typeof blob.slice !== 'function') return false;
  const head = new Uint8Array(await blob.slice(0, 3).arrayBuffer());
  return head.length === 3 && head[0] === 0xff && head[1] === 0xd8 && head[2] === 0xff;
}

function canvasToJpeg(canvas) {
  if (typeof canvas.convertToBlob === 'function') return canvas.convertToBlob({ type: 'image/jpeg', quality: JPEG_QUALITY });
  return new Promise((resolve) => canvas.toBlob(resolve, 'image/jpeg', JPEG_QUALITY));
}

function newCanvas(env, width, height) {
  if (typeof env.OffscreenCanvas === 'function') return new env.OffscreenCanvas(width, height);
  if (!env.document) throw new Error('UsbCamProvider: no frame grabber');
  const canvas = env.document.createElement('canvas');
  canvas.width = width;
  canvas.height = height;
  return canvas;
}

// A canvas asked for a type it cannot write answers PNG, so the answer is checked.
async function encodeJpeg(canvas) {
  const blob = await canvasToJpeg(canvas);
  if (!blob) throw new Error('UsbCamProvider: toBlob failed');
  if (!(await isJpeg(blob))) throw new Error('UsbCamProvider: JPEG encoding failed');
  return blob.type === 'image/jpeg' ? blob : new Blob([blob], { type: 'image/jpeg' });
}

// Photo capture answers whatever the device or the platform likes (PNG on Chromium);
// the proof bucket holds JPEG only, checked by the bytes, not by the label.
export async function ensureJpegStill(blob, env = globalThis) {
  if (await isJpeg(blob)) return blob.type === 'image/jpeg' ? blob : new Blob([blob], { type: 'image/jpeg' });
  if (typeof env.createImageBitmap !== 'function') throw new Error('UsbCamProvider: cannot re-encode the still as JPEG');
  const bitmap = await env.createImageBitmap(blob);
  try {
    const canvas = newCanvas(env, bitmap.width, bitmap.height);
    canvas.getContext('2d').drawImage(bitmap, 0, 0);
    return await encodeJpeg(canvas);
  } finally {
    bitmap.close?.();
  }
}

function bounded(promise, ms, what) {
  let timer;
  const expired = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`UsbCamProvider: ${what}`)), ms);
  });
  return Promise.race([promise, expired]).finally(() => clearTimeout(timer));
}

// readyState 2 (HAVE_CURRENT_DATA) is the first state with a frame to draw.
function decodedFrame(video) {
  if (video.readyState >= 2) return Promise.resolve();
  return new Promise((resolve) => {
    const check = () => {
      if (video.readyState < 2) return;
      for (const name of ['loadeddata', 'canplay', 'playing', 'timeupdate']) video.removeEventListener(name, check);
      resolve();
    };
    for (const name of ['loadeddata', 'canplay', 'playing', 'timeupdate']) video.addEventListener(name, check);
  });
}

async function drawVideoFrame(stream, env) {
  if (!env.document) throw new Error('UsbCamProvider: no frame grabber');
  const video = env.document.createElement('video');
  video.muted = true;
  video.playsInline = true;
  video.srcObject = stream;
  try {
    await bounded(Promise.resolve(video.play()), FRAME_WAIT_MS, 'the camera stream did not start');
    await bounded(decodedFrame(video), FRAME_WAIT_MS, 'no frame from the camera');
    const width = video.videoWidth || FALLBACK_SIZE.width;
    const height = video.videoHeight || FALLBACK_SIZE.height;
    const canvas = env.document.createElement('canvas');
    canvas.width = width;
    canvas.height = height;
    canvas.getContext('2d').drawImage(video, 0, 0, width, height);
    return await encodeJpeg(canvas);
  } finally {
    video.pause?.();
    video.srcObject = null;
  }
}

async function grabFrame(stream, env) {
  const track = stream.getVideoTracks?.()[0];
  if (track && typeof env.ImageCapture === 'function') {
    const photo = await new env.ImageCapture(track).takePhoto();
    return ensureJpegStill(photo, env);
  }
  return drawVideoFrame(stream, env);
}

function stopStream(stream) {
  for (const track of stream?.getTracks?.() ?? []) track.stop();
}

const videoInputs = (devices) => (devices ?? []).filter((d) => d?.kind === 'videoinput');

// deviceIds: {left, right}. env: mediaDevices, document, ImageCapture, OffscreenCanvas,
// createImageBitmap (the page's own by default), now.
export function createUsbCamProvider({ deviceIds = {} } = {}, env = globalThis) {
  const media = () => env.mediaDevices ?? env.navigator?.mediaDevices ?? null;
  const canStream = () => typeof media()?.getUserMedia === 'function';
  const now = env.now ?? (() => new Date());
  const assigned = { left: normalizeUsbDeviceId(deviceIds.left), right: normalizeUsbDeviceId(deviceIds.right) };

  async function listVideos() {
    const devices = media();
    if (typeof devices?.enumerateDevices !== 'function') return [];
    let videos = videoInputs(await devices.enumerateDevices());
    // Before the web view has granted camera access it hides the inputs' ids; a stream
    // opened and closed at once grants it, as the camera section does.
    if (videos.some((v) => !v.deviceId)) {
      try {
        stopStream(await devices.getUserMedia({ video: true, audio: false }));
        videos = videoInputs(await devices.enumerateDevices());
      } catch {
        // Refused: the cameras stay unknown and the capture says so.
      }
    }
    return videos;
  }

  async function listCameras() {
    if (!canStream()) return CAM_SIDES.map((side) => ({ id: assigned[side] || `usb-${side}`, side, healthy: false, label: '' }));
    const videos = await listVideos();
    const anyAssigned = Boolean(assigned.left || assigned.right);
    return CAM_SIDES.map((side, i) => {
      const input = anyAssigned ? matchUsbVideoDevice(videos, assigned[side]) : (videos[i] ?? videos[0] ?? null);
      return {
        id: input?.deviceId || (anyAssigned ? assigned[side] : '') || `usb-${side}`,
        side,
        healthy: Boolean(input),
        label: input?.label ?? '',
      };
    });
  }

  return {
    kind: 'usb',
    listCameras,
    async health() {
      const cams = await listCameras();
      const sides = { left: cams[0].healthy, right: cams[1].healthy };
      return { ok: sides.left && sides.right, sides };
    },
    async captureStill(side) {
      if (!normalizeCamSide(side)) throw new Error(`UsbCamProvider: invalid side "${side}"`);
      if (!canStream()) throw new Error('UsbCamProvider: getUserMedia is not available');
      const camera = (await listCameras()).find((c) => c.side === side);
      if (!camera?.healthy) throw new Error(`UsbCamProvider: ${side} camera unavailable`);
      const stream = await media().getUserMedia({ video: { deviceId: { exact: camera.id } }, audio: false });
      try {
        const capturedAt = now().toISOString();
        const blob = await grabFrame(stream, env);
        return { blob, capturedAt, deviceId: camera.id };
      } finally {
        stopStream(stream);
      }
    },
  };
}

export function createCamProvider(config = {}, env = globalThis) {
  if (String(config?.provider ?? '').toLowerCase() === 'mock') return createMockCamProvider({ now: env.now });
  const deviceIds = config?.deviceIds ?? { left: config?.leftDeviceId, right: config?.rightDeviceId };
  return createUsbCamProvider({ deviceIds }, env);
}

// Left first, then right, never both streaming at once; either failing fails both.
export async function captureBothStills(provider) {
  const left = await provider.captureStill('left');
  const right = await provider.captureStill('right');
  return { left, right };
}
