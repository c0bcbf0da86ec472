// A window opened right after another one closed, in the real desktop window (WebKitGTK
// under Xvfb, through WebKitWebDriver), on the same home folder, web view profile and
// page port: the shell's display keeps going when its last client leaves, the new
// window comes up every time, and a window that cannot start says why at once.
import assert from 'node:assert/strict';
import { connect } from 'node:net';
import { after, before, test } from 'node:test';

import { startXvfb } from './shell/display.js';
import { closeWindow, openWindow, startShell, waitForStartPage, windowSkip } from './shell/app-env.js';
import { WAIT_MS, fileLimit, hookLimit, testLimit, within } from '../support/limits.js';

fileLimit(import.meta);

const skip = windowSkip();
const TIMEOUTS = { script: 30000, pageLoad: 30000 };
// Enough windows one after another that a display lost between two of them shows.
const RESTARTS = 8;

let shell;
let session;

before(async () => {
  if (skip) return;
  shell = await startShell({ name: 'window-restart' });
}, hookLimit);

after(async () => {
  await closeWindow({ session, ...shell });
}, hookLimit);

// --- A bare X client: a property of the root window read and written ---------------
const WM_NAME = 39; // predefined atoms
const STRING = 31;

// A connection to `display` (":N"), answering { send(bytes), reply(), end() } once the
// server accepted it, with the root window of its first screen as `root`.
async function xConnect(display) {
  const socket = connect(`/tmp/.X11-unix/X${display.slice(1)}`);
  let buffered = Buffer.alloc(0);
  let waiting = null;
  socket.on('data', (chunk) => {
    buffered = Buffer.concat([buffered, chunk]);
    waiting?.();
  });
  socket.on('error', () => waiting?.());
  socket.on('close', () => waiting?.());
  const take = async (size) => {
    while (buffered.length < (typeof size === 'function' ? size(buffered) : size)) {
      if (socket.destroyed) throw new Error(`the display ${display} closed the connection`);
      await new Promise((resolve) => { waiting = resolve; });
    }
    const length = typeof size === 'function' ? size(buffered) : size;
    const bytes = buffered.subarray(0, length);
    buffered = buffered.subarray(length);
    return bytes;
  };
  await new Promise((resolve, reject) => socket.once('connect', resolve).once('error', reject));
  // Little-endian, protocol 11.0, no authorisation.
  socket.write(Buffer.from([0x6c, 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0]));
  const setup = await take((b) => (b.length < 8 ? 8 : 8 + 4 * b.readUInt16LE(6)));
  if (setup[0] !== 1) throw new Error(`the display ${display} refused the connection`);
  const vendor = setup.readUInt16LE(24);
  const formats = setup[29];
  const root = setup.readUInt32LE(40 + Math.ceil(vendor / 4) * 4 + 8 * formats);
  return {
    root,
    send: (bytes) => socket.write(bytes),
    reply: () => take((b) => (b.length < 32 ? 32 : 32 + 4 * b.readUInt32LE(4))),
    end: () => new Promise((resolve) => socket.end(resolve)),
  };
}

async function readRootName(x) {
  const request = Buffer.alloc(24);
  request.writeUInt8(20, 0); // GetProperty
  request.writeUInt16LE(6, 2);
  request.writeUInt32LE(x.root, 4);
  request.writeUInt32LE(WM_NAME, 8);
  request.writeUInt32LE(0, 12); // any type
  request.writeUInt32LE(0, 16);
  request.writeUInt32LE(64, 20);
  x.send(request);
  const reply = await x.reply();
  if (reply[0] !== 1) throw new Error(`GetProperty failed with error ${reply[1]}`);
  return reply.readUInt32LE(8) === 0 ? null : reply.subarray(32, 32 + reply.readUInt32LE(16)).toString('latin1');
}

function writeRootName(x, text) {
  const data = Buffer.from(text, 'latin1');
  const padded = Math.ceil(data.length / 4) * 4;
  const request = Buffer.alloc(24 + padded);
  request.writeUInt8(18, 0); // ChangeProperty, replace
  request.writeUInt16LE(6 + padded / 4, 2);
  request.writeUInt32LE(x.root, 4);
  request.writeUInt32LE(WM_NAME, 8);
  request.writeUInt32LE(STRING, 12);
  request.writeUInt8(8, 16);
  request.writeUInt32LE(data.length, 20);
  data.copy(request, 24);
  x.send(request);
}

test('the shell\'s display keeps going when its last client leaves', { ...testLimit, skip }, async () => {
  const xvfb = await startXvfb();
  try {
    const first = await within(xConnect(xvfb.display), 'the first client\'s connection', WAIT_MS);
    writeRootName(first, 'left by the first window');
    assert.equal(await within(readRootName(first), 'the first client\'s read', WAIT_MS), 'left by the first window');
    await first.end();
    // A server that resets when its last client leaves drops what that client left, and
    // turns away a client that comes while it resets.
    const second = await within(xConnect(xvfb.display), 'the second client\'s connection', WAIT_MS);
    assert.equal(await within(readRootName(second), 'the second client\'s read', WAIT_MS), 'left by the first window');
    await second.end();
  } finally {
    await xvfb.stop();
  }
});

test('a window opened right after the last one closed comes up, time after time', { ...testLimit, timeout: 4 * testLimit.timeout, skip }, async () => {
  session = await openWindow(shell, { timeouts: TIMEOUTS });
  for (let i = 0; i < RESTARTS; i += 1) {
    await session.close();
    session = null;
    session = await openWindow(shell, { timeouts: TIMEOUTS });
    await waitForStartPage(session);
  }
});

test('a window that cannot start says why, without waiting out the driver', { ...testLimit, skip }, async () => {
  // The same program on a display that does not exist: it ends at once.
  const lost = await startShell({ name: 'window-no-display', env: { DISPLAY: ':65000' } });
  try {
    const error = await openWindow(lost).then(() => null, (e) => e);
    assert.ok(error, 'the window did not come up');
    assert.match(error.message, /the program could not start: running the application failed: cannot open the display/);
    assert.match(error.message, /WebKitWebDriver and the program wrote meanwhile:\n[^]*cannot open the display/);
    assert.doesNotMatch(error.message, /no answer in/);
  } finally {
    await closeWindow(lost);
  }
});
