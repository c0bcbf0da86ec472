// A flood of sign-in calls as an outsider sends them with the public key alone:
// `connections` kept-alive connections from `localAddress`, each sending
// map_team_login with a new unknown login name (a body of some 70 bytes) as soon as
// its last call is answered, and a refused one `pause` ms later. It runs on a thread of
// its own, so that its answers do not hold up the caller's own requests.
//
//   const flood = startSignInFlood({ url, key, connections: 1000, localAddress: '127.0.0.1' });
//   await flood.stats();  // { connected, sent, answered: { STATUS: count }, refusal }
//                         // refusal: the first 503 as { retryAfter, body }, or null
//   await flood.stop();   // closes every connection and ends the thread
//
//   await send(url, { method, path, headers, body, localAddress, ms })
//                         // one request on a connection of its own from localAddress
//                         // (127.0.0.2, say: loopback has all of 127/8), failed after
//                         // ms: { status, headers, body, ms }
//   await call(backend, method, path, { body, token, localAddress, ms })
//                         // the same with the backend's public key, and `token` as
//                         // the device token when given
import { randomUUID } from 'node:crypto';
import http from 'node:http';
import net from 'node:net';
import { Worker, isMainThread, parentPort, workerData } from 'node:worker_threads';

import { within } from '../support/limits.js';

if (!isMainThread && workerData?.signInFlood) flood(workerData.signInFlood);

export function startSignInFlood(options) {
  const worker = new Worker(new URL(import.meta.url), { workerData: { signInFlood: options } });
  const pending = new Map();
  let next = 0;
  let failure = null;
  worker.on('message', ({ id, stats }) => {
    pending.get(id)?.resolve(stats);
    pending.delete(id);
  });
  worker.on('error', (error) => {
    failure = error;
    pending.forEach((p) => p.reject(error));
    pending.clear();
  });
  const ask = (type) =>
    within(
      new Promise((resolve, reject) => {
        if (failure) return reject(failure);
        const id = next++;
        pending.set(id, { resolve, reject });
        worker.postMessage({ id, type });
      }),
      `the sign-in flood's ${type}`,
    );
  return {
    stats: () => ask('stats'),
    async stop() {
      await ask('stop').catch(() => {});
      await worker.terminate();
    },
  };
}

export function send(url, { method = 'GET', path, headers = {}, body, localAddress = '127.0.0.1', ms = 20_000 }) {
  const { hostname, port } = new URL(url);
  const text = body === undefined ? '' : JSON.stringify(body);
  const started = performance.now();
  return new Promise((resolve, reject) => {
    const req = http.request(
      { host: hostname, port, method, path, localAddress, agent: false, signal: AbortSignal.timeout(ms), headers: { ...headers, 'content-length': Buffer.byteLength(text) } },
      (res) => {
        const parts = [];
        res.on('data', (d) => parts.push(d));
        res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(parts).toString('utf8'), ms: performance.now() - started }));
        res.on('error', reject);
      },
    );
    req.on('error', (error) => reject(new Error(`${method} ${path} from ${localAddress}: ${error.message}`)));
    req.end(text);
  });
}

export const call = (backend, method, path, { body, token, localAddress, ms } = {}) =>
  send(backend.url, {
    method,
    path,
    body,
    localAddress,
    ms,
    headers: { apikey: backend.key, 'content-type': 'application/json', ...(token ? { 'x-team-token': token } : {}) },
  });

function flood({ url, key, connections, localAddress, pause = 100 }) {
  const { hostname, port } = new URL(url);
  const stats = { connected: 0, sent: 0, answered: {}, refusal: null };
  const sockets = new Set();
  let running = true;
  const request = () => {
    const body = JSON.stringify({ p_login_name: `flood-${randomUUID()}`, p_password: 'guess' });
    return (
      `POST /rest/v1/rpc/map_team_login HTTP/1.1\r\nHost: ${hostname}:${port}\r\napikey: ${key}\r\n` +
      `Content-Type: application/json\r\nContent-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`
    );
  };
  const open = () => {
    if (!running) return;
    const socket = net.connect({ host: hostname, port: Number(port), localAddress });
    sockets.add(socket);
    let buffer = Buffer.alloc(0);
    const send = () => {
      if (!running || socket.destroyed) return;
      stats.sent++;
      socket.write(request());
    };
    socket.on('connect', () => {
      stats.connected++;
      send();
    });
    socket.on('data', (chunk) => {
      buffer = Buffer.concat([buffer, chunk]);
      for (;;) {
        const end = buffer.indexOf('\r\n\r\n');
        if (end < 0) return;
        const head = buffer.subarray(0, end).toString('latin1');
        const length = Number(/\r\ncontent-length:\s*(\d+)/i.exec(head)?.[1] ?? 0);
        if (buffer.length < end + 4 + length) return;
        const body = buffer.subarray(end + 4, end + 4 + length).toString('utf8');
        buffer = buffer.subarray(end + 4 + length);
        const status = Number(head.slice(9, 12));
        stats.answered[status] = (stats.answered[status] ?? 0) + 1;
        if (status === 503 && !stats.refusal) stats.refusal = { retryAfter: /\r\nretry-after:\s*(\S+)/i.exec(head)?.[1] ?? null, body };
        if (status === 503) setTimeout(send, pause);
        else setImmediate(send);
      }
    });
    socket.on('error', () => {});
    socket.on('close', () => {
      sockets.delete(socket);
      if (running) setTimeout(open, pause);
    });
  };
  for (let i = 0; i < connections; i++) open();
  parentPort.on('message', ({ id, type }) => {
    if (type === 'stop') {
      running = false;
      sockets.forEach((s) => s.destroy());
    }
    parentPort.postMessage({ id, stats });
  });
}
