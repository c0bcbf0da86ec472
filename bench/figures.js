// How the benchmarks read their timings: a quantile of a list of runs, the one line
// of median, minimum and maximum, and the difference of two variants timed in pairs.

// The value at `q` (0 to 1) of `values` in ascending order; 1 gives the largest.
export function quantile(values, q) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
}

export function stats(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const median = sorted[Math.floor(sorted.length / 2)];
  return `median ${median.toFixed(1)} ms, min ${sorted[0].toFixed(1)} ms, max ${sorted.at(-1).toFixed(1)} ms (${values.length} runs)`;
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length / 2;
  return sorted.length % 2 ? sorted[Math.floor(mid)] : (sorted[mid - 1] + sorted[mid]) / 2;
}

// How much slower `b` is than `a` when the two were timed in pairs (`a[i]` beside
// `b[i]`, in the same moment of the machine): the median of the differences b - a, and
// its 95% interval from 2000 resamples of the pairs. The resampling draws from a fixed
// seed, so the same timings always give the same line.
export function pairedDifference(a, b, draws = 2000) {
  const diffs = a.map((x, i) => b[i] - x);
  let seed = 0x2545f491;
  const next = () => {
    seed = (Math.imul(seed, 1103515245) + 12345) >>> 0;
    return seed / 2 ** 32;
  };
  const medians = [];
  for (let d = 0; d < draws; d += 1) medians.push(median(diffs.map(() => diffs[Math.floor(next() * diffs.length)])));
  medians.sort((x, y) => x - y);
  return { median: median(diffs), low: medians[Math.floor(draws * 0.025)], high: medians[Math.ceil(draws * 0.975) - 1] };
}
