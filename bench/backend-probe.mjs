// A new client's small request to a backend under a flood: a read (GET) or a small write
// (POST) of an RPC that needs only the public key, on a connection of its own. Answered
// means a status below 500 within `timeoutMs`.
export async function probe(backend, method, { timeoutMs = 10_000 } = {}) {
  const started = performance.now();
  try {
    const res = await fetch(`${backend.url}/rest/v1/rpc/map_request_team_id`, {
      method,
      headers: { apikey: backend.key, 'content-type': 'application/json', connection: 'close' },
      body: method === 'POST' ? '{}' : undefined,
      signal: AbortSignal.timeout(timeoutMs),
    });
    await res.arrayBuffer();
    return { ok: res.status < 500, ms: performance.now() - started, status: res.status };
  } catch {
    return { ok: false, ms: performance.now() - started };
  }
}
