// A small W3C WebDriver client over fetch, enough to drive the shell's web view
// through WebKitWebDriver.
import { spawn } from 'node:child_process';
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
    stop: () => stopProcess(proc),
  };
}

async function request(method, url, body) {
  let res;
  try {
    res = await fetch(url, {
      method,
      headers: body === undefined ? {} : { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(REQUEST_TIMEOUT_MS),
    });
  } catch (error) {
    // The abort's DOMException reaches the test report as a bare object: name the request.
    throw new Error(`${method} ${url}: ${error?.name === 'TimeoutError' ? `no answer in ${REQUEST_TIMEOUT_MS} ms` : error?.message}`);
  }
  const reply = await res.json();
  if (!res.ok) {
    const v = reply.value || {};
    throw new Error(`${method} ${url}: ${v.error}: ${v.message}`);
  }
  return reply.value;
}

export class Session {
  static async create(driver, binary, args) {
    const value = await request('POST', `${driver.base}/session`, {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args } } },
    });
    return new Session(`${driver.base}/session/${value.sessionId}`);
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
