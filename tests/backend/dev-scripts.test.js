// backend/dev.sh start, make run's tools/run-app.sh and make test's tools/run-tests.sh:
// a running server whose program
// was rebuilt is restarted, a recorded pid that is no server (killed a moment ago, or
// taken by another program) does not pass for one, a server still on its way to its
// exec is not taken for a dead one, a failed start says why in its message (the
// harness's error too, after the state folder is gone), run-app stops what it started
// when the window closes, and only that, and run-tests gives the node files the build
// folder it was given. The window, ctest and node are stand-in scripts.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { after, before, describe, test } from 'node:test';

import { startBackend } from './harness.js';
import { fileLimit, hookLimit, suiteLimit, testLimit, HOOK_MS } from '../support/limits.js';

fileLimit(import.meta);
const run = promisify(execFile);
const ROOT = path.resolve(import.meta.dirname, '../..');
const DEV = path.join(ROOT, 'backend/dev.sh');
const BUILD = process.env.QV_BUILD_DIR ?? path.join(ROOT, 'build');

let backend, build;
const pidFile = () => path.join(backend.dir, 'qv-backend.pid');
const serverPid = () => Number(fs.readFileSync(pidFile(), 'utf8'));
const alive = (pid) => {
  try {
    process.kill(pid, 0);
    return fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1][0] !== 'Z';
  } catch {
    return false;
  }
};
const answers = () => fetch(`${backend.url}/rest/v1/`, { signal: AbortSignal.timeout(5000) }).then(() => true, () => false);
const dev = (command, env = {}) => run('bash', [DEV, command], { env: { ...backend.env, QV_BUILD_DIR: build, ...env }, timeout: HOOK_MS - 30_000 });

// A build folder of its own, so that the test can "rebuild" qv-backend: a copy of the
// real one, replaced by a new file as a linker does.
function rebuildServer() {
  const next = path.join(build, 'qv-backend.new');
  fs.copyFileSync(path.join(BUILD, 'qv-backend'), next);
  fs.chmodSync(next, 0o755);
  fs.renameSync(next, path.join(build, 'qv-backend'));
}

// A PATH whose nohup waits before it runs the real one: for that long the server that
// dev.sh started is this script, not yet qv-backend.
function slowNohupPath() {
  const real = process.env.PATH.split(':').map((dir) => path.join(dir, 'nohup')).find((file) => fs.existsSync(file));
  const dir = path.join(build, 'slow-nohup');
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'nohup'), `#!/bin/sh\nsleep 2\nexec ${real} "$@"\n`, { mode: 0o755 });
  return `${dir}:${process.env.PATH}`;
}

// Listens on `port` of 127.0.0.1 and drops every connection: the port is taken, and
// nothing answers there.
async function holdPort(port) {
  const server = net.createServer((socket) => socket.destroy());
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', resolve);
  });
  return () => new Promise((resolve) => server.close(resolve));
}

before(async () => {
  build = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-dev-build-'));
  rebuildServer();
  fs.symlinkSync(path.join(BUILD, 'qv-invoke'), path.join(build, 'qv-invoke'));
  backend = await startBackend();
  await dev('start');
}, hookLimit);
after(async () => {
  await backend?.stop();
  if (build) fs.rmSync(build, { recursive: true, force: true });
}, hookLimit);

describe('backend/dev.sh start', suiteLimit, () => {
  test('keeps a current server and restarts one whose program was rebuilt', testLimit, async () => {
    const first = serverPid();
    await dev('start');
    assert.equal(serverPid(), first, 'nothing changed: the same server serves on');

    rebuildServer();
    const { stderr } = await dev('start');
    assert.match(stderr, /rebuilt: restarting qv-backend/);
    const second = serverPid();
    assert.notEqual(second, first);
    assert.equal(alive(first), false, 'the old server is gone');
    assert.equal(alive(second), true);
    assert.equal(await answers(), true);
  });

  const killServer = () => {
    const pid = serverPid();
    process.kill(pid, 'SIGKILL');
    return pid;
  };
  // Each case leaves in the pid file something that is not a working server; the last
  // one also starts the new server through a nohup that is slow to run it.
  const cases = [
    ['right after a kill -9', killServer],
    ['when the recorded pid is another program', () => {
      process.kill(serverPid(), 'SIGKILL');
      const other = spawn('sleep', ['120'], { stdio: 'ignore', detached: true });
      other.unref();
      fs.writeFileSync(pidFile(), `${other.pid}\n`);
      return other.pid;
    }],
    ['whose exec comes late', killServer, () => ({ PATH: slowNohupPath() })],
  ];
  for (const [name, breakIt, env = () => ({})] of cases) {
    test(`really starts a server ${name}`, testLimit, async () => {
      const old = breakIt();
      try {
        await dev('start', env());
        const pid = serverPid();
        assert.notEqual(pid, old);
        assert.equal(alive(pid), true);
        assert.match(fs.readlinkSync(`/proc/${pid}/exe`), /qv-backend/);
        assert.equal(await answers(), true);
      } finally {
        if (alive(old) && !fs.readlinkSync(`/proc/${old}/exe`).includes('qv-backend')) process.kill(old, 'SIGKILL');
      }
    });
  }
});

describe('a failed start', suiteLimit, () => {
  // Each case holds the port of one of the two servers, which then ends at its start;
  // the message has its log's last lines, the log's own words among them.
  const cases = [
    ['qv-backend', () => new URL(backend.url).port, /qv-backend stopped at start/, (port) => `cannot listen on 127.0.0.1:${port}`],
    ['Postgres', () => backend.env.QV_DB_PORT, /Postgres did not start/, () => 'Address already in use'],
  ];
  for (const [name, port, failure, logLine] of cases) {
    test(`says why ${name} did not start`, testLimit, async () => {
      await dev('stop');
      const release = await holdPort(Number(port()));
      try {
        const error = await dev('start').then(() => null, (e) => e);
        assert.ok(error, 'the start failed');
        assert.match(error.stderr, failure);
        assert.ok(error.stderr.includes(logLine(port())), error.stderr);
      } finally {
        await release();
      }
    });
  }

  test('the harness keeps the cause after it has removed the state folder', testLimit, async () => {
    const broken = path.join(build, 'broken');
    fs.mkdirSync(broken, { recursive: true });
    fs.writeFileSync(path.join(broken, 'qv-backend'), '#!/bin/sh\necho "no storage folder: the disk is full" >&2\nexit 1\n', { mode: 0o755 });
    const error = await startBackend({ env: { QV_BUILD_DIR: broken } }).then(() => null, (e) => e);
    assert.ok(error, 'the start failed');
    assert.match(error.message.split('\n')[0], /qv-backend stopped at start/, 'the first line, which the run\'s summary shows, names the failure');
    assert.match(error.message, /no storage folder: the disk is full/);
  });
});

describe('tools/run-app.sh', suiteLimit, () => {
  // The window: notes the settings it was given, whether the route service answers a
  // leg between two demo stops and what the update host's manifest says to a client
  // that trusts only the bundle it was given, then closes at once.
  function standInWindow(notes) {
    const file = path.join(build, 'quorvanel');
    fs.writeFileSync(file, `#!/usr/bin/env bash
{
  echo "backend=$QUORVANEL_BACKEND_URL"
  echo "routes=\${QUORVANEL_SETTING_OSRM_ROUTE_URL:-}"
  if [[ -n \${QUORVANEL_SETTING_OSRM_ROUTE_URL:-} ]]; then
    curl -s --max-time 30 "$QUORVANEL_SETTING_OSRM_ROUTE_URL/route/v1/driving/7.4246,43.7384;7.4197,43.7311" | head -c 20; echo
  fi
  echo "updates=\${QUORVANEL_UPDATE_ENDPOINT:-}"
  if [[ -n \${QUORVANEL_UPDATE_ENDPOINT:-} ]]; then
    echo "manifest=$(curl -s --noproxy '*' --max-time 30 --proto =https --cacert "\${QUORVANEL_UPDATE_CA_FILE:-/nonexistent}" "$QUORVANEL_UPDATE_ENDPOINT")"
  fi
} >${JSON.stringify(notes)}
`);
    fs.chmodSync(file, 0o755);
  }
  const runApp = (env) =>
    run('bash', [path.join(ROOT, 'tools/run-app.sh'), build], {
      env: { ...backend.env, XDG_DATA_HOME: path.join(build, 'data'), QV_SERVICES_PORT: '0', ...env },
      timeout: HOOK_MS - 30_000,
      maxBuffer: 1 << 20,
    });

  test('stops the backend and the outside services it started when the window closes', { timeout: HOOK_MS }, async () => {
    await dev('stop');
    const notes = path.join(build, 'notes-offline.txt');
    standInWindow(notes);
    const { stdout } = await runApp({});
    const seen = fs.readFileSync(notes, 'utf8');
    assert.match(seen, new RegExp(`^backend=${backend.url}$`, 'm'));
    const routes = /^routes=(http:\/\/127\.0\.0\.1:\d+)$/m.exec(seen)?.[1];
    assert.ok(routes, `the window was aimed at the local route service: ${seen}`);
    assert.match(seen, /^\{"code":"Ok"/m, 'the route service answered while the window was open');
    assert.match(seen, /^updates=https:\/\/127\.0\.0\.1:\d+\//m, `the update check was aimed at loopback: ${seen}`);
    const manifest = JSON.parse(/^manifest=(.*)$/m.exec(seen)?.[1] || 'null');
    const { version } = JSON.parse(fs.readFileSync(path.join(ROOT, 'app.config.json'), 'utf8'));
    assert.deepEqual({ version: manifest?.version, platforms: manifest?.platforms }, { version, platforms: {} }, 'it offers no update');
    assert.match(stdout, /stopped the outside services/);
    assert.match(stdout, /stopped the local backend/);
    assert.equal(await answers(), false, 'the backend is stopped');
    await assert.rejects(fetch(routes, { signal: AbortSignal.timeout(5000) }), 'the outside services are stopped');
    await assert.rejects(dev('running'));
  });

  test('leaves a backend that was already running', testLimit, async () => {
    await dev('start');
    const pid = serverPid();
    const notes = path.join(build, 'notes-public.txt');
    standInWindow(notes);
    const { stdout } = await runApp({ QV_PUBLIC_SERVICES: '1' });
    assert.match(fs.readFileSync(notes, 'utf8'), /^routes=$/m, 'the public services: no setting replaced');
    assert.match(fs.readFileSync(notes, 'utf8'), /^updates=$/m, 'the update host of the configuration');
    assert.doesNotMatch(stdout, /stopped/);
    assert.equal(serverPid(), pid);
    assert.equal(await answers(), true);
  });
});

describe('tools/run-tests.sh', suiteLimit, () => {
  // ctest passes and node notes the build folder it was given, so only the script runs.
  const cases = [
    ['a relative build folder, from the checkout', 'build-x', path.join(ROOT, 'build-x')],
    ['an absolute build folder, as it is', '/var/tmp/qv-build', '/var/tmp/qv-build'],
  ];
  for (const [name, given, expected] of cases) {
    test(`gives the node files ${name}`, testLimit, async () => {
      const bin = fs.mkdtempSync(path.join(build, 'run-tests-bin-'));
      const notes = path.join(bin, 'notes');
      fs.writeFileSync(path.join(bin, 'ctest'), '#!/bin/sh\nexit 0\n', { mode: 0o755 });
      fs.writeFileSync(path.join(bin, 'node'), `#!/bin/sh\necho "$QV_BUILD_DIR" >>${JSON.stringify(notes)}\n`, { mode: 0o755 });
      await run('bash', [path.join(ROOT, 'tools/run-tests.sh'), given], {
        env: { ...process.env, PATH: `${bin}:${process.env.PATH}` }, timeout: HOOK_MS - 30_000,
      });
      assert.equal(fs.readFileSync(notes, 'utf8').split('\n')[0], expected);
    });
  }
});
