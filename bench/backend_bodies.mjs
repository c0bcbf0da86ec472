// Time and memory of qv-backend under large and oddly shaped JSON bodies, against a
// throw-away backend (tests/backend/harness.js). Prints one line per case: wall time,
// the backend's CPU time (user + system, from /proc) and its memory.
//
//   QV_BUILD_DIR=build-release node bench/backend_bodies.mjs
//   QV_BUILD_DIR=build-release node bench/backend_bodies.mjs 12mb   (the 12 MB shapes only)
import fs from 'node:fs';

import { startBackend } from '../tests/backend/harness.js';

const backend = await startBackend();
const pid = Number(fs.readFileSync(`${backend.dir}/qv-backend.pid`, 'utf8'));
const cpuMs = () => {
  // utime and stime, fields 14 and 15, in clock ticks (100 a second on Linux).
  const fields = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) * 10;
};
const rssMb = () => Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) / 1024;

const wide = (n) => `{${Array.from({ length: n }, (_, i) => `"k${i}":${i}`).join(',')}}`;
const rows = (n, width) => `[${Array.from({ length: n }, () => wide(width)).join(',')}]`;

// The status, or why there was none (undici gives up on headers after 300 s).
async function post(body, path = '/rest/v1/rpc/map_team_login') {
  try {
    const res = await fetch(`${backend.url}${path}`, {
      method: 'POST',
      headers: { apikey: backend.key, 'content-type': 'application/json' },
      body,
      signal: AbortSignal.timeout(600_000),
    });
    await res.arrayBuffer();
    return res.status;
  } catch (error) {
    return error.cause?.code ?? error.name;
  }
}

async function timed(name, bodies, path) {
  const cpu = cpuMs();
  const started = performance.now();
  const statuses = await Promise.all(bodies.map((b) => post(b, path)));
  const ms = performance.now() - started;
  console.log(`${name.padEnd(44)} ${(Buffer.byteLength(bodies[0]) / 1e6).toFixed(1).padStart(5)} MB x${bodies.length}  ${ms.toFixed(0).padStart(7)} ms  cpu ${String(cpuMs() - cpu).padStart(5)} ms  status ${[...new Set(statuses)].join(',')}  rss ${rssMb().toFixed(0)} MB`);
}

// Bodies of about 12 MB in the shapes a request may take (as bench/backend_json_parse_bench).
const MB12 = 12_000_000;
function upTo(head, unit, tail) {
  const bytes = Buffer.byteLength;
  const n = Math.floor((MB12 - bytes(head) - bytes(tail)) / bytes(unit));
  return head + unit.repeat(n) + tail;
}
function join(head, item, tail, limit = Infinity) {
  const parts = [];
  let size = head.length + tail.length;
  for (let i = 0; i < limit; i++) {
    const part = (i ? ',' : '') + item(i);
    if (size + part.length > MB12) break;
    parts.push(part);
    size += part.length;
  }
  return head + parts.join('') + tail;
}
const deepUnit = () => {
  const open = [];
  const close = [];
  for (let d = 1; d < 256; d++) open.push(`\n${' '.repeat(2 * d)}[`);
  for (let d = 255; d >= 1; d--) close.push(`\n${' '.repeat(2 * d)}]`);
  return open.join('') + close.join('');
};
const shapes12 = [
  ['one long string', () => upTo('{"p_login_name":"', 'x', '"}')],
  ['one long string of UTF-8', () => upTo('{"p_login_name":"', 'Stra\u00dfe \u03b1\u03b2 \u6771\u4eac \u{1f69b} ', '"}')],
  ['one string of escapes', () => upTo('{"p_login_name":"', String.raw`\"\\\n\t\u00e9\ud83d\ude9b/`, '"}')],
  ['an object of 10,000 long members', () => join('{', (i) => `"k${i}":"${'v'.repeat(1184)}"`, '}', 10_000)],
  ['an array of numbers', () => join('[', (i) => `${(i * 7919) % 1000003}.${i % 97}e-3`, ']')],
  ['an array of small objects', () => join('[', (i) => `{"id":${i},"name":"Stop ${i}"}`, ']', 330_000)],
  ['rows with long strings', () => join('[', (i) => `{"id":"w${i}","lat":44.5,"notes":"${'n'.repeat(2000)}"}`, ']')],
  ['nested 256 deep, pretty-printed', () => join('[', deepUnit, ']')],
];

try {
  console.log(`start rss ${rssMb().toFixed(0)} MB`);
  // What receiving the body costs before anything reads it as JSON.
  const plain = upTo('{"p_login_name":"', 'x', '"}');
  for (let i = 0; i < 3; i++) await timed('one long string, to a path of no handler', [plain], '/no/handler');
  for (const [name, make] of shapes12) {
    const body = make();
    for (let i = 0; i < 3; i++) await timed(name, [body]);
  }
  if (process.argv[2] !== '12mb') {
    for (const n of [10_000, 80_000, 160_000, 490_000]) await timed(`one object of ${n} members`, [wide(n)]);
    await timed('80 objects of 10,000 members', [rows(80, 10_000)]);
    await timed('an array of 1,000,000 numbers', [`[${Array(999_999).fill(1).join(',')}]`]);
    await timed('16 objects of 80,000 members at once', Array(16).fill(wide(80_000)));
    const big = `{"p_login_name":"${'x'.repeat((16 << 20) - 40)}"}`;
    for (let i = 0; i < 4; i++) await timed('a 16 MiB string member', [big]);
    await timed('32 bodies of 16 MiB at once', Array(32).fill(big));
  }
  await new Promise((resolve) => setTimeout(resolve, 1000));
  console.log(`idle rss ${rssMb().toFixed(0)} MB`);
} finally {
  await backend.stop();
}
