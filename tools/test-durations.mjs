// node:test reporter: the wall time of every test file, summed per layer at the end, so
// that the growth of a layer shows in every run. Used by tools/run-tests.sh beside the
// spec reporter. Layers: tests/web (pure rules), tests/backend, and tests/e2e split into
// the shell (files driving the real window through WebKitWebDriver) and the browser.
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const LAYERS = ['web', 'backend', 'browser', 'shell'];

function layerOf(file) {
  const rel = path.relative(process.cwd(), file);
  if (rel.startsWith(`tests${path.sep}web${path.sep}`)) return 'web';
  if (rel.startsWith(`tests${path.sep}backend${path.sep}`)) return 'backend';
  let source = '';
  try {
    source = readFileSync(file, 'utf8');
  } catch {
    // gone meanwhile: count it as a browser file
  }
  return /from '\.\/shell\/(webdriver|app-env)\.js'/.test(source) ? 'shell' : 'browser';
}

const seconds = (ms) => `${(ms / 1000).toFixed(1)} s`.padStart(8);

// The reporter writes one line per finished file, "ms<TAB>passed<TAB>file", as it
// happens, so a run cut short still tells where its time went.
export default async function* durations(source) {
  for await (const event of source) {
    // A file's own entry: the child process that ran it, named by its path.
    if (event.type !== 'test:complete' || event.data.nesting !== 0) continue;
    const { name, file, details } = event.data;
    if (file && name === file) yield `${details.duration_ms}\t${details.passed}\t${file}\n`;
  }
}

// `node tools/test-durations.mjs LINES` prints the table of the layers.
export function summary(text) {
  const files = text.split('\n').filter(Boolean).map((line) => {
    const [ms, passed, file] = line.split('\t');
    return { ms: Number(ms), passed: passed === 'true', file: path.relative(process.cwd(), file), layer: layerOf(file) };
  });
  const lines = ['layer      files  summed    longest file'];
  for (const layer of LAYERS) {
    const own = files.filter((f) => f.layer === layer);
    if (own.length === 0) continue;
    const total = own.reduce((sum, f) => sum + f.ms, 0);
    const longest = own.reduce((a, b) => (b.ms > a.ms ? b : a));
    lines.push(`${layer.padEnd(10)} ${String(own.length).padStart(5)} ${seconds(total)}  ${seconds(longest.ms)} ${longest.file}`);
  }
  lines.push('', 'file times, longest first:');
  for (const f of [...files].sort((a, b) => b.ms - a.ms)) {
    lines.push(`${seconds(f.ms)}  ${f.passed ? '  ' : '✖ '}${f.file}`);
  }
  return lines.join('\n');
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  console.log(summary(readFileSync(process.argv[2], 'utf8')));
}
