// The one poll of the tests' Node side: asks `check` every `every` ms until it answers
// something truthy, which it returns; after `ms` it fails with `what` (or what the
// function `what` answers then) in the message.
import { WAIT_MS } from './limits.js';

export async function pollUntil(check, what, { ms = WAIT_MS, every = 100 } = {}) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${typeof what === 'function' ? await what() : what}`);
    await new Promise((resolve) => setTimeout(resolve, every));
  }
}
