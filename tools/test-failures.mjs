// node:test reporter: one line per failed test, "file:line  name: the error's first
// line and a comparison's first diff lines", so that the end of a long run says why
// each test failed, not only which.
// Used by tools/run-tests.sh, which prints these lines after the durations.
import path from 'node:path';

// The error's first line and, for a comparison, the first lines of its diff.
function gist(error) {
  // A failed test's error wraps what the test threw.
  const cause = error?.cause ?? error;
  const lines = String(cause?.message ?? cause ?? '')
    .split('\n')
    .map((line) => line.trim())
    .filter(Boolean);
  const diff = lines.slice(1).filter((line) => /^[+-] /.test(line) && !/^\+ actual - expected/.test(line));
  return [lines[0] ?? '', ...diff.slice(0, 6)].join(' | ').slice(0, 800);
}

export default async function* failures(source) {
  for await (const event of source) {
    if (event.type !== 'test:fail') continue;
    const { name, file, line, details } = event.data;
    // A suite fails with its tests, and a file with its suites: name the tests.
    if (details?.error?.failureType === 'subtestsFailed') continue;
    const where = file ? `${path.relative(process.cwd(), file)}:${line ?? ''}` : '';
    yield `${where}  ${name}: ${gist(details?.error)}\n`;
  }
}
