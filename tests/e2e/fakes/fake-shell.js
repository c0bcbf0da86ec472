// A fake desktop shell for browser tests: an init script defines window.__QV_SHELL__
// (core.call, core.Channel, event.listen) before any page script runs. Commands are
// answered in node from a per-test table, so their state outlives page navigations
// (a fake native file, for example); events and channel messages are sent by the test.
//
// Table entries: name -> reply value, or name -> (args, { page }) => reply (may be
// async). A handler that throws a string (or an Error) rejects the page's call with
// that text, like a CommandError. A name missing from the table rejects with
// "Command NAME not found".

const INIT_SCRIPT = () => {
  if (window.__QV_SHELL__) return;
  const listeners = new Map();
  const channels = new Map();
  let nextId = 1;
  class Channel {
    constructor() {
      this.id = nextId++;
      this.onmessage = null;
      channels.set(this.id, this);
    }
    toJSON() {
      return { __qvChannel: this.id };
    }
  }
  const call = async (name, args) => {
    const answer = await window.__qvFakeShellCall(String(name), args === undefined ? null : JSON.parse(JSON.stringify(args)));
    if ('err' in answer) throw answer.err;
    return answer.ok;
  };
  const listen = async (event, handler) => {
    const id = nextId++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handler);
    await call('event.listen', { event });
    return () => listeners.get(event)?.delete(id);
  };
  window.__QV_FAKE_SHELL__ = {
    emit(event, payload) {
      for (const handler of listeners.get(event)?.values() ?? []) handler({ event, payload });
    },
    send(channelId, message) {
      channels.get(channelId)?.onmessage?.(message);
    },
    listenerCount(event) {
      return listeners.get(event)?.size ?? 0;
    },
  };
  Object.defineProperty(window, '__QV_SHELL__', {
    value: Object.freeze({ core: Object.freeze({ call, Channel }), event: Object.freeze({ listen }) }),
    enumerable: true,
  });
};

// Installs the fake shell on every page of `context`. Answers the controller:
//   calls: [{ name, args }] in call order (event.listen included)
//   commands: the live table (tests may add or replace entries)
//   emit(page, event, payload), send(page, channelId, message), listenerCount(page, event)
export async function installFakeShell(context, table = {}) {
  const commands = { 'event.listen': null, 'event.unlisten': null, ...table };
  const calls = [];
  await context.exposeBinding('__qvFakeShellCall', async ({ page }, name, args) => {
    calls.push({ name, args });
    if (!(name in commands)) return { err: `Command ${name} not found` };
    const entry = commands[name];
    try {
      const ok = typeof entry === 'function' ? await entry(args, { page }) : entry;
      return { ok: ok === undefined ? null : ok };
    } catch (error) {
      return { err: typeof error === 'string' ? error : String(error?.message ?? error) };
    }
  });
  await context.addInitScript(INIT_SCRIPT);
  return {
    calls,
    commands,
    emit: (page, event, payload) =>
      page.evaluate(([e, p]) => window.__QV_FAKE_SHELL__.emit(e, p), [event, payload]),
    send: (page, channelId, message) =>
      page.evaluate(([c, m]) => window.__QV_FAKE_SHELL__.send(c, m), [channelId, message]),
    listenerCount: (page, event) => page.evaluate((e) => window.__QV_FAKE_SHELL__.listenerCount(e), event),
  };
}

// A fake native "team-session.json": the three storage commands over one text value.
export function teamSessionCommands(initialText = null) {
  const file = { text: initialText };
  return {
    file,
    commands: {
      read_team_session: () => file.text,
      write_team_session: ({ json }) => {
        file.text = json;
        return null;
      },
      clear_team_session: () => {
        file.text = null;
        return null;
      },
    },
  };
}
