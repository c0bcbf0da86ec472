// Runs node test files side by side, each in its own process, like `node --test`, with
// the same reporter options:
//   node tools/run-node-tests.mjs --test-concurrency=N \
//     --test-reporter=spec --test-reporter-destination=stdout [more pairs] FILE...
// Unlike `node --test --test-force-exit`, a file whose tests are done is ended even when
// a failed test left a handle open, and the reporters still get the whole run: node's
// own flag ends the runner before a reporter's last words (a summary, a JSON document).
import { createWriteStream } from 'node:fs';
import path from 'node:path';
import { PassThrough } from 'node:stream';
import { run } from 'node:test';
import * as builtIn from 'node:test/reporters';
import { pathToFileURL } from 'node:url';

const reporters = [];
const destinations = [];
const files = [];
let concurrency = 1;
for (const arg of process.argv.slice(2)) {
  const [name, value] = arg.split(/=(.*)/s);
  if (name === '--test-concurrency') concurrency = Number(value);
  else if (name === '--test-reporter') reporters.push(value);
  else if (name === '--test-reporter-destination') destinations.push(value);
  else if (arg.startsWith('--')) throw new Error(`unknown option ${arg}`);
  else files.push(path.resolve(arg));
}
if (reporters.length !== destinations.length) throw new Error('each --test-reporter needs a --test-reporter-destination');

async function loadReporter(name) {
  if (Object.hasOwn(builtIn, name)) return builtIn[name];
  return (await import(pathToFileURL(path.resolve(name)).href)).default;
}

function destination(name) {
  if (name === 'stdout') return process.stdout;
  if (name === 'stderr') return process.stderr;
  return createWriteStream(name);
}

// Ended by a signal (the outer time limit), the files' processes end with the runner.
const abort = new AbortController();
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.once(signal, () => {
    abort.abort();
    process.exitCode = 1;
  });
}

const stream = run({ files, concurrency, forceExit: true, signal: abort.signal });
const branches = await Promise.all(reporters.map(async (name, i) => {
  const branch = new PassThrough({ objectMode: true });
  branch.compose(await loadReporter(name)).pipe(destination(destinations[i]));
  return branch;
}));
stream.on('data', (event) => {
  if (event.type === 'test:fail' && !event.data.todo) process.exitCode = 1;
  for (const branch of branches) branch.write(event);
});
stream.on('end', () => {
  for (const branch of branches) branch.end();
});
