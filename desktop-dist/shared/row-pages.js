// Reading past the server's row cap, over any backend client: the server answers at
// most PAGE_ROWS rows a request and drops the rest without an error. Apart from the
// client module so that modules handed a client (the route sync) page the same way
// without loading the client library.
export const PAGE_ROWS = 1000;

// How many pages of one read are in flight together once the first page has told the
// row count: as many as the connections Chromium opens to one host, so that a read
// alone, as the backup's are, keeps every one of them busy.
export const PAGES_AT_ONCE = 6;

// Every row of `table` in 1000-row ranges. `applyOrder(query)` must give a total order
// (ending in a unique column or pair) so that no row is skipped or repeated between
// pages. Answers `{ data, error }`; any error stops at once with no data and the reply's
// HTTP `status`, so that a caller can tell a refused device token (401) from other
// failures. `columns` is the select list; `filter(query)` narrows the rows (applied
// before the order) and `ceiling` caps how many are read.
//
// The ranges are those of reading one page after the other until a page comes back
// short, and so are the rows; but the first page also asks for the row count, and the
// ranges that count says are there go a few at a time instead of one by one: a big
// table is ten reads or more, each of which would otherwise wait for the one before.
// Without a count, or past it (rows added meanwhile), the pages go one by one again.
export async function readAllPages(client, table, applyOrder, columns = '*', { filter = (q) => q, ceiling = Infinity } = {}) {
  const ask = (from, count) => {
    const query = applyOrder(filter(client.from(table).select(columns, count ? { count: 'exact' } : undefined)));
    const to = Math.min(from + PAGE_ROWS, ceiling) - 1;
    // A query is sent when it is awaited; this sends it now. A page asked for ahead
    // whose answer is no longer wanted may fail unheard.
    const reply = Promise.resolve(query.range(from, to));
    reply.catch(() => {});
    return { to, reply };
  };
  const rows = [];
  const pending = [];
  let total = null;
  let nextFrom = 0;
  const askMore = () => {
    while (
      nextFrom < ceiling &&
      (pending.length === 0 || (total !== null && nextFrom <= total && pending.length < PAGES_AT_ONCE))
    ) {
      const from = nextFrom;
      pending.push({ from, ...ask(from, from === 0) });
      nextFrom += PAGE_ROWS;
    }
  };
  for (askMore(); pending.length; askMore()) {
    const { from, to, reply } = pending.shift();
    const { data, error, status, count } = await reply;
    if (error) return { data: null, error, status };
    if (from === 0 && Number.isInteger(count)) total = count;
    const page = data ?? [];
    rows.push(...page);
    if (page.length < to - from + 1) return { data: rows, error: null, status };
  }
  return { data: rows, error: null, status: 200 };
}
