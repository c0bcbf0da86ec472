// The update facility in the real window: a copy of the program in a temporary folder,
// pointed by its environment at a loopback HTTPS update host whose certificate and
// minisign key are made here. No update, an update found, a tampered package refused
// with the program untouched, and a signed package installed and started by restart.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import {
  chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync,
  writeFileSync,
} from 'node:fs';
import { createServer } from 'node:https';
import { machine, tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { app as built, buildDir, closeWindow, openWindow, startShell, waitFor } from './shell/app-env.js';
import { fileLimit, hookLimit, suiteLimit, testLimit } from '../support/limits.js';

fileLimit(import.meta);

const repo = resolve(import.meta.dirname, '../..');
const packagePath = `/download/linux/Quorvanel-latest-${machine()}`;

// The program's copy, its update keys and releases; the window's own folders are the shell's.
let home;
let appDir;
let program;
let original;
let statusFile;
let marker;
let host;
let hostUrl;
let shell;
let session;
// What the update host answers: the manifest text and the package bytes.
const offered = { manifest: '{}', package: Buffer.alloc(0) };

function manifestFor(version, signatureFile) {
  return JSON.stringify({
    version,
    notes: `Quorvanel ${version}`,
    pub_date: '2026-12-16T00:00:00.000Z',
    platforms: {
      [`linux-${machine()}`]: {
        signature: readFileSync(signatureFile).toString('base64'),
        url: `${hostUrl}${packagePath}`,
      },
    },
  });
}

function call(name, args) {
  return session.run('return await window.__QV_SHELL__.core.call(a[0], a[1]);', [name, args]);
}

// The driver's transport does not keep key order, so the keys are read in the page.
function checkWithKeys() {
  return session.run(`const value = await window.__QV_SHELL__.core.call('updater.check', { headers: [] });
    return { value, keys: value && Object.keys(value) };`);
}

// Runs download_and_install in the page with a channel that records every message.
async function install(rid) {
  const { value, error } = await session.run(`const s = window.__QV_SHELL__;
    const messages = [];
    const channel = new s.core.Channel();
    channel.onmessage = (m) => messages.push(m);
    try {
      const value = await s.core.call('updater.download_and_install', { onEvent: channel, rid: a[0] });
      return { value, messages: messages.slice() };
    } catch (error) {
      return { error: String(error), messages: messages.slice() };
    }`, [rid]);
  assert.equal(error, undefined, error);
  return value;
}

const folderState = () =>
  readdirSync(appDir).sort().map((name) => [name, readFileSync(join(appDir, name)).toString('base64')]);

before(async () => {
  assert.ok(buildDir, 'QV_BUILD_DIR must name the build folder');
  assert.ok(existsSync(built), `${built} is missing: build the target quorvanel first`);
  home = mkdtempSync(join(tmpdir(), 'qv-update-'));
  appDir = join(home, 'app');
  mkdirSync(appDir);
  program = join(appDir, 'quorvanel');
  copyFileSync(built, program);
  chmodSync(program, 0o755);
  original = readFileSync(program);
  marker = join(home, 'new-program-started');

  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1',
    '-nodes', '-keyout', join(home, 'key.pem'), '-out', join(home, 'cert.pem'), '-days', '2',
    '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1'], { stdio: 'ignore' });
  execFileSync('minisign', ['-G', '-W', '-p', join(home, 'update.pub'), '-s', join(home, 'update.key')],
    { stdio: 'ignore' });

  host = createServer({ key: readFileSync(join(home, 'key.pem')), cert: readFileSync(join(home, 'cert.pem')) },
    (req, res) => {
      if (req.url === '/download/updater.json') {
        res.writeHead(200, { 'content-type': 'application/json' }).end(offered.manifest);
      } else if (req.url === packagePath) {
        res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': offered.package.length });
        res.end(offered.package);
      } else {
        res.writeHead(404).end();
      }
    });
  await new Promise((ok) => host.listen(0, '127.0.0.1', ok));
  hostUrl = `https://127.0.0.1:${host.address().port}`;

  shell = await startShell({
    name: 'update-window',
    program,
    recordStatus: true,
    env: {
      QUORVANEL_UPDATE_ENDPOINT: `${hostUrl}/download/updater.json`,
      QUORVANEL_UPDATE_PUBKEY: readFileSync(join(home, 'update.pub')).toString('base64'),
      QUORVANEL_UPDATE_CA_FILE: join(home, 'cert.pem'),
      QV_UPDATE_MARKER: marker,
      no_proxy: '127.0.0.1',
      NO_PROXY: '127.0.0.1',
    },
  });
  ({ statusFile } = shell);
  // The launcher moves on to the team login when no team is signed in; the tests run
  // their calls on the login page, which stays, once that hand-over is behind them.
  session = await openWindow(shell, { timeouts: { script: 30000, pageLoad: 15000 } });
  await session.navigate(`${shell.origin}/login/index.html`);
}, hookLimit);

after(async () => {
  await closeWindow({ session, driver: shell?.driver });
  try {
    process.kill(Number(readFileSync(`${statusFile}.pid`, 'utf8')), 'SIGKILL');
  } catch {
    // ended already
  }
  await closeWindow({ xvfb: shell?.xvfb, home: shell?.home });
  host?.close();
  if (home) rmSync(home, { recursive: true, force: true });
}, hookLimit);

describe('update facility in the window', suiteLimit, () => {
  test('the same version offers nothing', testLimit, async () => {
    writeFileSync(join(home, 'same'), 'x');
    execFileSync('minisign', ['-S', '-s', join(home, 'update.key'), '-m', join(home, 'same')], { stdio: 'ignore' });
    offered.manifest = manifestFor('4.184.0', join(home, 'same.minisig'));
    assert.deepEqual(await call('updater.check', { headers: [] }), { value: null });
    assert.deepEqual(await call('updater.check', {}), { value: null });
    const refused = await call('updater.check', { headers: [['X-A', 'b\nc']] });
    assert.match(refused.error, /^invalid args `headers` for command `updater.check`: .*control character/);
  });

  test('a newer version is found, described in key order', testLimit, async () => {
    // The release script signs the new program and writes the manifest.
    const release = join(home, 'release');
    const newProgram = join(home, 'new-quorvanel');
    writeFileSync(newProgram, '#!/bin/sh\necho "started $*" > "$QV_UPDATE_MARKER"\n');
    execFileSync(process.execPath, [join(repo, 'tools/sign-update.mjs'), newProgram, release,
      '--version', '4.185', '--host', hostUrl], { env: { ...process.env, QUORVANEL_MINISIGN_KEY: join(home, 'update.key') }, stdio: 'ignore' });
    offered.manifest = readFileSync(join(release, 'updater.json'), 'utf8');
    offered.package = readFileSync(join(release, packagePath.replace('/download/', '')));

    const found = (await checkWithKeys()).value;
    assert.ok(found.value, JSON.stringify(found));
    assert.deepEqual(found.keys, ['rid', 'currentVersion', 'version', 'date', 'body', 'rawJson']);
    assert.equal(found.value.currentVersion, '4.184.0');
    assert.equal(found.value.version, '4.185.0');
    assert.equal(found.value.body, 'Quorvanel 4.185.0');
    assert.deepEqual(found.value.rawJson, JSON.parse(offered.manifest));
    const unknown = await install(found.value.rid + 1000);
    assert.match(unknown.error, /No update is known under the handle/);
  });

  test('a tampered package is refused in the toast; the program and its folder stay', testLimit, async () => {
    const good = offered.package;
    offered.package = Buffer.from(good);
    offered.package[offered.package.length - 2] ^= 0x01;
    const before = folderState();
    const shown = await session.run(`const updater = await import('/shared/updater.js');
      const result = await updater.checkNow();
      return [result, document.querySelector('.qv-update-title')?.textContent];`);
    assert.deepEqual(shown.value, [{ available: true, version: '4.185.0', currentVersion: '4.184.0' },
      'Quorvanel 4.185.0 available']);
    await session.execute(`[...document.querySelectorAll('.qv-update-toast button')]
      .find((b) => b.textContent === 'Install & Restart').click();`);
    const failed = await waitFor(() => session.execute(`const t = document.querySelector('.qv-update-toast');
      const buttons = [...t.querySelectorAll('button')].map((b) => b.textContent);
      return buttons.includes('Retry install') ? [t.querySelector('.qv-update-body').textContent,
        t.querySelector('.qv-update-progress > div').style.width] : null;`), 'the failed install');
    assert.match(failed[0], /^Install failed: .*does not match the downloaded package/);
    assert.equal(failed[1], '100%');
    assert.deepEqual(folderState(), before);
    assert.deepEqual(readFileSync(program), original);
    offered.package = good;
  });

  test('a signed package replaces the program, with its messages in order, and restart runs it', testLimit, async () => {
    const found = await call('updater.check', { headers: [] });
    const result = await install(found.value.rid);
    assert.equal(result.error, undefined, result.error);
    assert.equal(result.value, null);
    const events = result.messages.map((m) => m.event);
    assert.equal(events[0], 'Started');
    assert.equal(events.at(-1), 'Finished');
    assert.ok(events.slice(1, -1).every((e) => e === 'Progress'), events.join());
    assert.deepEqual(result.messages[0].data, { contentLength: offered.package.length });
    const received = result.messages.filter((m) => m.event === 'Progress').reduce((n, m) => n + m.data.chunkLength, 0);
    assert.equal(received, offered.package.length);

    assert.deepEqual(readFileSync(program), offered.package);
    assert.deepEqual(readdirSync(appDir), ['quorvanel'], 'no staged file left');

    await session.run(`window.__QV_SHELL__.core.call('process.restart'); return null;`).catch(() => {});
    const status = await waitFor(() => existsSync(statusFile) && readFileSync(statusFile, 'utf8').trim(),
      'the old program to end');
    assert.equal(status, '0');
    session = null;  // its browser went with the program
    const started = await waitFor(() => existsSync(marker) && readFileSync(marker, 'utf8'), 'the new program');
    assert.match(started, /^started .*--automation/);
  });
});
