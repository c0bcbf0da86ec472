// Test harness for the local backend: a throw-away Postgres cluster with our schema
// and a qv-backend in front of it, both on free loopback ports, in a temporary folder.
//
//   import { startBackend, stop } from '../backend/harness.js';
//   const backend = await startBackend();      // options: { dist, demo }
//   backend.url       // "http://127.0.0.1:PORT" (REST at /rest/v1, storage at /storage/v1,
//                     // the pages' folder at /, /shared/settings.js rewritten to this URL and key)
//   backend.key       // the public API key (HS256 JWT)
//   backend.dbUrl     // postgresql://postgres:...@127.0.0.1:PORT/quorvanel (superuser)
//   backend.secrets   // secrets.env as an object (DEMO_PASSWORD, DEMO_PIN, ...)
//   await backend.createTeam(login, password [, name])   // -> the new team's id
//   await backend.sql(text)                    // runs SQL as the superuser, -> psql's
//                                              // unaligned, tuples-only output (trimmed)
//   await backend.run(args)                    // runs build/qv-backend ARGS with the
//                                              // server's settings (e.g. ['retention'])
//   await backend.restartDatabase();           // restarts Postgres under the running server
//   await backend.stopServer();                // ends qv-backend alone (Postgres kept)
//   await backend.startServer();               // starts it again on the same port
//   await backend.stop();                      // ends both and removes the folder
//   await stop();                              // stops every backend this process started
//
//   const { client, team, token } = await signIn(backend, login, password);
//                                              // a supabase-js client sending the device token
//   const anon = await clientFor(backend [, token | () => token]);
//
// qv-backend is taken from $QV_BUILD_DIR (default build/). Startup takes a few seconds
// (initdb), so start one backend per test file and share it between tests.
import { execFile, execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

import { HOOK_MS } from '../support/limits.js';

const run = promisify(execFile);
const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const DEV = path.join(ROOT, 'backend', 'dev.sh');
const started = new Set();

// A test process that ends without stopping its backends (a crash, a forgotten
// after hook) still leaves no cluster or server running.
process.once('exit', () => {
  for (const backend of started) {
    try {
      execFileSync('bash', [DEV, 'stop'], { env: backend.env, stdio: 'ignore' });
    } catch {
      // Nothing more to do on the way out.
    }
    fs.rmSync(backend.dir, { recursive: true, force: true });
  }
});
// A test process ended by a signal (the runner's timeout, Ctrl-C) goes the same way.
for (const [signal, code] of [['SIGINT', 130], ['SIGTERM', 143]]) process.once(signal, () => process.exit(code));

// `count` distinct free loopback ports: all are held until each is known, so that the
// system cannot hand out the same one twice.
async function freePorts(count) {
  const servers = await Promise.all(Array.from({ length: count }, () => new Promise((resolve, reject) => {
    const server = net.createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => resolve(server));
  })));
  const ports = servers.map((server) => server.address().port);
  await Promise.all(servers.map((server) => new Promise((resolve) => server.close(resolve))));
  return ports;
}

const START_MS = HOOK_MS - 30_000;

// The last lines of a log, indented, or '' when there is none.
function logTail(file, lines = 20) {
  try {
    return fs.readFileSync(file, 'utf8').trimEnd().split('\n').slice(-lines).map((l) => `  ${l}`).join('\n');
  } catch {
    return '';
  }
}

// The error of a failed `dev.sh start`, which says why while the state folder and its
// logs are removed: dev.sh's own message (the logs' last lines in it) comes first, since
// the run's summary shows a failure's first line, then what else it printed. A start
// ended at its limit printed no message: the logs' last lines stand in for it.
function startFailure(error, dir) {
  const stderr = String(error.stderr ?? '');
  const at = stderr.lastIndexOf('backend/dev.sh: ');
  const parts = [];
  if (at >= 0) parts.push(stderr.slice(at).trim());
  else if (error.killed) parts.push(`backend/dev.sh start did not end within ${START_MS / 1000} s`);
  else parts.push(error.message.split('\n')[0]);
  const before = (at >= 0 ? stderr.slice(0, at) : stderr).trim();
  if (before) parts.push(`before that it printed:\n${before}`);
  if (at < 0) {
    for (const log of ['qv-backend.log', 'pgdata/postgres.log']) {
      const tail = logTail(path.join(dir, log));
      if (tail) parts.push(`the last lines of ${log}:\n${tail}`);
    }
  }
  return new Error(parts.join('\n'), { cause: error });
}

function lineValue(output, name) {
  const line = output.split('\n').find((l) => l.startsWith(`${name}=`));
  if (!line) throw new Error(`backend/dev.sh start printed no ${name} line:\n${output}`);
  return line.slice(name.length + 1);
}

// Logs that say a port was taken between choosing it and listening on it: another test
// file running beside this one was given it meanwhile.
function portWasTaken(dir) {
  for (const log of ['pgdata/postgres.log', 'qv-backend.log']) {
    let text = '';
    try {
      text = fs.readFileSync(path.join(dir, log), 'utf8');
    } catch {
      continue;
    }
    if (/Address already in use|cannot listen on/.test(text)) return true;
  }
  return false;
}

export async function startBackend(options = {}) {
  for (let attempt = 1; ; attempt += 1) {
    try {
      return await startBackendOnce(options);
    } catch (error) {
      if (!error.portTaken || attempt === 3) throw error;
    }
  }
}

// `env` adds settings of qv-backend's own (QV_COMPRESS_LOOPBACK, say) to its environment.
async function startBackendOnce({ dist = path.join(ROOT, 'desktop-dist'), demo = false, env: extra = {} }) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-backend-'));
  const [dbPort, httpPort] = await freePorts(2);
  const env = {
    ...process.env,
    QV_BACKEND_DIR: dir,
    QV_DB_PORT: String(dbPort),
    QV_BACKEND_PORT: String(httpPort),
    QV_BUILD_DIR: process.env.QV_BUILD_DIR ?? path.join(ROOT, 'build'),
    QV_DIST_DIR: dist,
    QV_DEMO: demo ? '1' : '0',
    QV_DB_FAST: '1',
    ...extra,
  };
  let stdout;
  try {
    // Ended within the hook that waits for it, so the clean-up below still runs.
    ({ stdout } = await run('bash', [DEV, 'start'], { env, maxBuffer: 1 << 20, timeout: START_MS }));
  } catch (error) {
    await run('bash', [DEV, 'stop'], { env }).catch(() => {});
    const failure = startFailure(error, dir);
    failure.portTaken = portWasTaken(dir);
    fs.rmSync(dir, { recursive: true, force: true });
    throw failure;
  }
  const secrets = Object.fromEntries(
    fs.readFileSync(path.join(dir, 'secrets.env'), 'utf8').trim().split('\n').map((l) => l.split(/=(.*)/s).slice(0, 2)),
  );
  const psql = (text) =>
    run('psql', ['-X', '-q', '-tA', '-v', 'ON_ERROR_STOP=1', '-h', path.join(dir, 'run'), '-p', String(dbPort),
      '-U', 'postgres', '-d', 'quorvanel', '-c', text], { env, maxBuffer: 64 << 20 }).then((r) => r.stdout.trim());
  // The server's own settings, as dev.sh gives them.
  const serverEnv = {
    ...env,
    QV_BACKEND_HOST: '127.0.0.1',
    QV_BACKEND_PORT: String(httpPort),
    QV_JWT_SECRET: secrets.JWT_SECRET,
    QV_DATA_DIR: path.join(dir, 'storage'),
    QV_DB_URL: `host=127.0.0.1 port=${dbPort} dbname=quorvanel user=qv_authenticator password=${secrets.AUTH_PASSWORD}`,
  };
  const pidFile = path.join(dir, 'qv-backend.pid');
  const serverPid = () => {
    try {
      return Number(fs.readFileSync(pidFile, 'utf8')) || null;
    } catch {
      return null;
    }
  };
  const backend = {
    url: lineValue(stdout, 'QUORVANEL_BACKEND_URL'),
    key: lineValue(stdout, 'QUORVANEL_BACKEND_KEY'),
    dbUrl: lineValue(stdout, 'QUORVANEL_DB_URL'),
    secrets,
    dir,
    env,
    sql: psql,
    async createTeam(login, password, name = login) {
      const { stdout: id } = await run('bash', [DEV, 'create-team', login, password, name], { env });
      return id.trim();
    },
    run(args) {
      return run(path.join(env.QV_BUILD_DIR, 'qv-backend'), args, { env: serverEnv }).then((r) => r.stdout);
    },
    async stopServer() {
      const pid = serverPid();
      if (!pid) return;
      process.kill(pid, 'SIGTERM');
      await until(() => !alive(pid), 'qv-backend did not stop');
      fs.rmSync(pidFile, { force: true });
    },
    // `changed` replaces settings of the server's environment for this start.
    async startServer(changed = {}) {
      if (alive(serverPid())) return;
      const log = fs.openSync(path.join(dir, 'qv-backend.log'), 'a');
      const child = spawn(path.join(env.QV_BUILD_DIR, 'qv-backend'), [], { env: { ...serverEnv, ...changed }, detached: true, stdio: ['ignore', log, log] });
      fs.closeSync(log);
      child.unref();
      fs.writeFileSync(pidFile, `${child.pid}\n`);
      await until(async () => {
        if (!alive(child.pid)) {
          throw new Error(`qv-backend stopped at start; the last lines of its log:\n${logTail(path.join(dir, 'qv-backend.log'))}`);
        }
        return fetch(`${backend.url}/rest/v1/`, { signal: AbortSignal.timeout(5000) }).then(() => true, () => false);
      }, 'qv-backend did not answer after a restart');
    },
    async restartDatabase() {
      const version = fs.readdirSync('/usr/lib/postgresql').sort((x, y) => Number(y) - Number(x))[0];
      const pgbin = process.env.QV_PGBIN ?? `/usr/lib/postgresql/${version}/bin`;
      const data = path.join(dir, 'pgdata');
      // With its log in a file, the restarted server holds none of our pipes open.
      const ctl = [path.join(pgbin, 'pg_ctl'), '-D', data, '-l', path.join(data, 'postgres.log'), '-m', 'fast', '-w', 'restart'];
      // The cluster belongs to postgres when the tests run as root.
      await (process.getuid() === 0 ? run('runuser', ['-u', 'postgres', '--', ...ctl], { env }) : run(ctl[0], ctl.slice(1), { env }));
    },
    async stop() {
      if (!started.has(backend)) return;
      started.delete(backend);
      await run('bash', [DEV, 'stop'], { env }).catch(() => {});
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
  started.add(backend);
  return backend;
}

function alive(pid) {
  if (!pid) return false;
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

// Polls `check` until it holds, within a hook's time.
async function until(check, what) {
  const deadline = Date.now() + START_MS;
  while (!(await check())) {
    if (Date.now() > deadline) throw new Error(what);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

export async function stop() {
  await Promise.all([...started].map((b) => b.stop()));
}

// A client of the real library bound to `backend`, sending `token` (a device token
// from map_team_login, or a function giving the current one) as the team header.
export async function clientFor(backend, token = null) {
  const { createClient } = await import('@supabase/supabase-js');
  const current = typeof token === 'function' ? token : () => token;
  return createClient(backend.url, backend.key, {
    auth: { persistSession: false, autoRefreshToken: false, detectSessionInUrl: false },
    global: {
      fetch: (input, init = {}) => {
        const headers = new Headers(init.headers);
        const t = current();
        if (t) headers.set('x-team-token', t);
        return fetch(input, { ...init, headers });
      },
    },
  });
}

// Signs in to the team and answers { client, team, token }.
export async function signIn(backend, login, password) {
  const anon = await clientFor(backend);
  const { data, error } = await anon.rpc('map_team_login', { p_login_name: login, p_password: password });
  if (error) throw new Error(`map_team_login failed: ${error.message}`);
  if (!data?.length) throw new Error(`map_team_login refused ${login}`);
  const token = data[0].device_token;
  return { client: await clientFor(backend, token), team: data[0], token };
}
