// Switches that make a fake outside service misbehave, for the paths a test names:
//   services.faults.set('/planet', { mode: 'refuse' })       every request: 503
//   services.faults.set('/route/v1/', { mode: 'drop', times: 1 })  the next one only
// Modes: refuse (503), drop (the connection is cut mid-answer), empty (200 with no body),
// delay (`ms` later the request goes on as usual). A key is a path prefix, or a RegExp
// source when it starts with "^".

function matches(key, pathname) {
  return key.startsWith('^') ? new RegExp(key).test(pathname) : pathname.startsWith(key);
}

// Answers true when the fault answered the request itself; waits out a delay first.
export async function applyFault(faults, req, res, pathname) {
  for (const [key, fault] of faults) {
    if (!matches(key, pathname)) continue;
    if (fault.times !== undefined) {
      if (fault.times <= 0) continue;
      fault.times -= 1;
    }
    fault.hits = (fault.hits ?? 0) + 1;
    if (fault.mode === 'delay') {
      await new Promise((resolve) => setTimeout(resolve, fault.ms ?? 1000));
      return false;
    }
    if (fault.mode === 'drop') {
      // Cut mid-answer: a connection lost before any byte is retried by the browser itself.
      res.writeHead(200, { 'content-type': 'application/json', 'content-length': '4096' });
      res.write('{"code":');
      setTimeout(() => req.socket.destroy(), 50);
      return true;
    }
    if (fault.mode === 'empty') {
      res.writeHead(200, { 'content-length': '0' }).end();
      return true;
    }
    res.writeHead(503, { 'content-type': 'text/plain' }).end('refused by the test');
    return true;
  }
  return false;
}
