// How the benchmarks read their timings: a quantile of a list of runs, and the one line
// of median, minimum and maximum.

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
