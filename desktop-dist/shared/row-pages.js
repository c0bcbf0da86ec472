// Reading past the server's row cap, over any backend client: the server answers at
// most PAGE_ROWS rows a request and drops the rest without an error. Apart from the
// client module so that modules handed a client (the route sync) page the same way
// without loading the client library.
export const PAGE_ROWS = 1000;

// Every row of `table` in 1000-row ranges. `applyOrder(query)` must give a total order
// (ending in a unique column or pair) so that no row is skipped or repeated between
// pages. Answers `{ data, error }`; any error stops at once with no data and the reply's
// HTTP `status`, so that a caller can tell a refused device token (401) from other
// failures. `columns` is the select list; `filter(query)` narrows the rows (applied
// before the order) and `ceiling` caps how many are read.
export async function readAllPages(client, table, applyOrder, columns = '*', { filter = (q) => q, ceiling = Infinity } = {}) {
  const rows = [];
  for (let from = 0; from < ceiling; from += PAGE_ROWS) {
    const query = applyOrder(filter(client.from(table).select(columns)));
    const to = Math.min(from + PAGE_ROWS, ceiling) - 1;
    const { data, error, status } = await query.range(from, to);
    if (error) return { data: null, error, status };
    const page = data ?? [];
    rows.push(...page);
    if (page.length < to - from + 1) return { data: rows, error: null, status };
  }
  return { data: rows, error: null, status: 200 };
}
