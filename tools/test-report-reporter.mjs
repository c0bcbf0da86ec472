// A node:test reporter that writes the test report the admin console's Settings shows
// (admin/test-report.json): totals, a success flag, the pages' version, the time it was
// written, and one group per test file with its suites and cases.
//
//   node --test --test-reporter=spec --test-reporter-destination=stdout \
//     --test-reporter=./tools/test-report-reporter.mjs \
//     --test-reporter-destination=desktop-dist/admin/test-report.json ...
import path from 'node:path';
import { QUORVANEL_VERSION } from '../desktop-dist/shared/version.js';

const ROOT = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..');

function messagesOf(details) {
  const error = details?.error;
  if (!error) return [];
  const cause = error.cause ?? error;
  return [String(cause?.message ?? cause).slice(0, 4000)];
}

export default async function* testReport(source) {
  const files = new Map(); // file -> { suites, pending: Map(nesting -> cases) }
  const group = (file) => {
    const key = file ?? 'unknown';
    if (!files.has(key)) files.set(key, { suites: [], pending: new Map() });
    return files.get(key);
  };
  const take = (entry, level) => {
    const cases = [];
    for (const [nesting, list] of entry.pending) {
      if (nesting >= level) {
        cases.push(...list);
        entry.pending.delete(nesting);
      }
    }
    return cases;
  };

  for await (const event of source) {
    if (event.type !== 'test:pass' && event.type !== 'test:fail') continue;
    const { data } = event;
    const entry = group(data.file);
    if (data.details?.type === 'suite') {
      const cases = take(entry, data.nesting + 1);
      if (data.nesting === 0) entry.suites.push({ name: data.name, cases });
      else {
        const list = entry.pending.get(data.nesting) ?? [];
        list.push(...cases.map((c) => ({ ...c, name: `${data.name} › ${c.name}` })));
        entry.pending.set(data.nesting, list);
      }
      continue;
    }
    const state = data.skip || data.todo ? 'skipped' : event.type === 'test:pass' ? 'passed' : 'failed';
    const list = entry.pending.get(data.nesting) ?? [];
    list.push({ name: data.name, state, duration_ms: data.details?.duration_ms ?? 0, messages: state === 'failed' ? messagesOf(data.details) : [] });
    entry.pending.set(data.nesting, list);
  }

  const totals = { total: 0, passed: 0, failed: 0, skipped: 0, files: files.size };
  const groups = [];
  for (const [file, entry] of [...files].sort(([a], [b]) => a.localeCompare(b))) {
    const rest = take(entry, 0);
    if (rest.length) entry.suites.push({ name: 'tests', cases: rest });
    const counts = { total: 0, passed: 0, failed: 0, skipped: 0 };
    for (const suite of entry.suites) {
      for (const c of suite.cases) {
        counts.total += 1;
        counts[c.state] += 1;
      }
    }
    for (const key of ['total', 'passed', 'failed', 'skipped']) totals[key] += counts[key];
    const module = path.relative(ROOT, file);
    groups.push({ title: path.basename(file).replace(/\.test\.js$/, ''), counts, module, suites: entry.suites });
  }
  yield `${JSON.stringify({
    totals,
    success: totals.failed === 0,
    version: QUORVANEL_VERSION,
    generated_at: new Date().toISOString(),
    groups,
  }, null, 1)}\n`;
}
