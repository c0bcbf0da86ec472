// A small W3C WebDriver client over fetch, enough to drive the shell's web view
// through WebKitWebDriver.
import { spawn } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';
import { createServer } from 'node:net';

import { requireProgram, stopProcess } from './display.js';

// No driver request waits longer than this (the script and page-load time-outs that
// openWindow sets are shorter, so the driver's own answer comes first), so a stuck web
// view fails its test instead of stalling the run.
const REQUEST_TIMEOUT_MS = 75000;

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function waitForStatus(base, proc, log) {
  const deadline = Date.now() + 20000;
  while (Date.now() < deadline) {
    if (proc.exitCode !== null) throw new Error(`WebKitWebDriver exited: ${log()}`);
    try {
      const res = await fetch(`${base}/status`, { signal: AbortSignal.timeout(2000) });
      if (res.ok) return;
    } catch {
      // not listening yet
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`WebKitWebDriver did not answer: ${log()}`);
}

export async function startDriver(env) {
  requireProgram('/usr/bin/WebKitWebDriver', 'webkit2gtk-driver');
  const port = await freePort();
  const proc = spawn('/usr/bin/WebKitWebDriver', [`--port=${port}`], {
    env, stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  proc.stdout.on('data', (c) => { output += c; });
  proc.stderr.on('data', (c) => { output += c; });
  const base = `http://127.0.0.1:${port}`;
  try {
    await waitForStatus(base, proc, () => output);
  } catch (error) {
    await stopProcess(proc);
    throw error;
  }
  return {
    base,
    output: () => output,
    programs: () => childrenOf(proc.pid),
    stop: () => stopProcess(proc),
  };
}

// The processes that `pid` started and that still run (none once it has ended).
function childrenOf(pid) {
  try {
    return readdirSync(`/proc/${pid}/task`).flatMap((task) =>
      readFileSync(`/proc/${pid}/task/${task}/children`, 'utf8').split(' ').filter(Boolean).map(Number));
  } catch {
    return [];
  }
}

async function request(method, url, body, { signal } = {}) {
  let res;
  try {
    res = await fetch(url, {
      method,
      headers: body === undefined ? {} : { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: signal ? AbortSignal.any([signal, AbortSignal.timeout(REQUEST_TIMEOUT_MS)]) : AbortSignal.timeout(REQUEST_TIMEOUT_MS),
    });
  } catch (error) {
    // The abort's DOMException reaches the test report as a bare object: name the request.
    const why = signal?.aborted ? signal.reason
      : error?.name === 'TimeoutError' ? `no answer in ${REQUEST_TIMEOUT_MS} ms` : error?.message;
    throw new Error(`${method} ${url}: ${why}`);
  }
  const reply = await res.json();
  if (!res.ok) {
    const v = reply.value || {};
    throw new Error(`${method} ${url}: ${v.error}: ${v.message}`);
  }
  return reply.value;
}

// The line the program writes when it cannot start.
const START_FAILURE = /^running the application failed: .*$/m;
// How much of what the driver and the program wrote a failed start reports.
const SAID_CHARS = 6000;

export class Session {
  // The driver waits for ever on a program that ended before its window came up: the
  // wait ends as soon as the program said it could not start or is gone, and a failed
  // start carries what the driver and the program wrote meanwhile (the program's log
  // goes to its standard output, which is the driver's).
  static async create(driver, binary, args) {
    const from = driver.output().length;
    const said = () => driver.output().slice(from);
    const ended = new AbortController();
    const before = new Set(driver.programs());
    let started;
    const watch = setInterval(() => {
      const failure = START_FAILURE.exec(said());
      const now = driver.programs().filter((pid) => !before.has(pid));
      started ??= now[0];
      if (failure) ended.abort(`the program could not start: ${failure[0]}`);
      else if (started !== undefined && !now.includes(started)) ended.abort('the program ended before its window came up');
    }, 100);
    try {
      const value = await request('POST', `${driver.base}/session`, {
        capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args } } },
      }, { signal: ended.signal });
      return new Session(`${driver.base}/session/${value.sessionId}`);
    } catch (error) {
      const text = said().trim();
      throw new Error(`the window did not come up: ${error.message}\n--- WebKitWebDriver and the program wrote meanwhile:\n${
        text.length > SAID_CHARS ? `...${text.slice(-SAID_CHARS)}` : text || '(nothing)'}`);
    } finally {
      clearInterval(watch);
    }
  }

  constructor(url) { this.url = url; }

  timeouts(values) { return request('POST', `${this.url}/timeouts`, values); }
  navigate(url) { return request('POST', `${this.url}/url`, { url }); }
  currentUrl() { return request('GET', `${this.url}/url`); }
  title() { return request('GET', `${this.url}/title`); }
  switchToFrame(id) { return request('POST', `${this.url}/frame`, { id }); }
  screenshot() { return request('GET', `${this.url}/screenshot`); }
  execute(script, args = []) { return request('POST', `${this.url}/execute/sync`, { script, args }); }
  // `script` is the body of an async function whose result is returned.
  run(script, args = []) {
    const wrapped = `const done = arguments[arguments.length - 1];
      (async (...a) => { ${script} })(...Array.prototype.slice.call(arguments, 0, -1))
        .then((value) => done({ value }), (error) => done({ error: typeof error === 'string' ? error : String(error && error.message || error) }));`;
    return request('POST', `${this.url}/execute/async`, { script: wrapped, args });
  }
  close() { return request('DELETE', this.url); }
}
