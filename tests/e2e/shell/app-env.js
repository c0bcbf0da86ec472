// Helpers of the tests that run the application itself.

// Polls `check` until it answers a truthy value, which it returns; fails after `ms`.
export async function waitFor(check, what, ms = 30000) {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    const value = await check();
    if (value) return value;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`timed out waiting for ${what}`);
}

// The application's environment: the developer's session may name a Wayland display
// or a scale that would take the window away from Xvfb or change its size.
export function appEnv(extra) {
  const env = { ...process.env, GDK_BACKEND: 'x11', ...extra };
  for (const name of ['WAYLAND_DISPLAY', 'GDK_SCALE', 'GDK_DPI_SCALE']) delete env[name];
  return env;
}
