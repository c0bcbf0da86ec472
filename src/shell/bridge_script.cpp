/*
 * Builds two pieces of JavaScript as text: one installs the page's half of the bridge, the other
 * pushes a single message into a page that has it. In the page, a call is posted as JSON and its
 * promise settles from the JSON reply, while delivered messages reach handlers through tables held
 * in the closure. Both scripts compare location.origin when they run and do nothing on a mismatch.
 */
#include "shell/bridge_script.hpp"

#include "app/json.hpp"

namespace qv::shell {
namespace {

// Kept in the closure: the message handler, the token and the listener tables, so a
// page script that replaces window.webkit cannot reach or spoof them.
constexpr std::string_view kScript = R"JS((() => {
  "use strict";
  if (window.top !== window || location.origin !== @ORIGIN@ || window.__QV_SHELL__) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers[@HANDLER@];
  if (!handler) return;
  const post = handler.postMessage.bind(handler);

  const toText = (error) =>
    typeof error === "string" ? error : (error && error.message) || String(error);

  function call(name, args) {
    return new Promise((resolve) =>
      resolve(JSON.stringify({ token: @TOKEN@, name: String(name), args: args === undefined ? null : args })))
      .then((message) => post(message).catch((error) => { throw toText(error); }))
      .then((replyText) => {
        const reply = JSON.parse(replyText);
        if (Object.prototype.hasOwnProperty.call(reply, "err")) throw reply.err;
        return reply.ok;
      });
  }

  const channels = new Map();
  let nextChannel = 1;
  class Channel {
    #id;
    constructor(onmessage) {
      this.#id = nextChannel++;
      this.onmessage = typeof onmessage === "function" ? onmessage : () => {};
      channels.set(this.#id, this);
    }
    get id() { return this.#id; }
    toJSON() { return { __qvChannel: this.#id }; }
  }

  const listeners = new Map();
  let nextListener = 1;
  function listen(event, handlerFn) {
    if (typeof handlerFn !== "function") return Promise.reject("event.listen needs a handler function");
    const name = String(event);
    return call("event.listen", { event: name }).then(() => {
      const id = nextListener++;
      if (!listeners.has(name)) listeners.set(name, new Map());
      listeners.get(name).set(id, handlerFn);
      return () => {
        const set = listeners.get(name);
        if (set && set.delete(id) && set.size === 0) listeners.delete(name);
      };
    });
  }

  const report = (error) => console.error("__QV_SHELL__ handler failed:", error);
  function deliver(kind, target, payload) {
    if (kind === "event") {
      const set = listeners.get(target);
      if (!set) return;
      for (const fn of [...set.values()]) {
        try { fn({ event: target, payload }); } catch (error) { report(error); }
      }
    } else if (kind === "channel") {
      const channel = channels.get(target);
      if (!channel || typeof channel.onmessage !== "function") return;
      try { channel.onmessage(payload); } catch (error) { report(error); }
    }
  }

  // A download name with a line break is not taken as a download by the web view, which
  // shows the file in place of the page instead: names are handed to it on one line.
  const anchorDownload = Object.getOwnPropertyDescriptor(HTMLAnchorElement.prototype, "download");
  if (anchorDownload && anchorDownload.set) {
    Object.defineProperty(HTMLAnchorElement.prototype, "download", {
      ...anchorDownload,
      set(value) {
        anchorDownload.set.call(this, String(value).replace(/[\u0000-\u001f\u007f]+/g, " ").trim());
      },
    });
  }

  const shell = {
    core: Object.freeze({ call, Channel }),
    event: Object.freeze({ listen }),
  };
  Object.defineProperty(shell, "__deliver", { value: deliver });
  Object.defineProperty(window, "__QV_SHELL__", { value: Object.freeze(shell), enumerable: true });
})();
)JS";

std::string js_string(std::string_view text) {
  return Json(std::string(text)).dump(-1, ' ', true, Json::error_handler_t::replace);
}

// Needs a non-empty `from`, since an empty one matches everywhere and the loop would not end. The
// search resumes behind the inserted text, so a replacement that contains `from` is not expanded
// again.
void replace_all(std::string& text, std::string_view from, const std::string& to) {
  for (std::size_t pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

}  // namespace

// The placeholders stand without quotes in the template because js_string supplies them; adding
// quotes there would break the script's syntax.
std::string bridge_script(std::string_view origin, std::string_view token) {
  std::string script(kScript);
  replace_all(script, "@ORIGIN@", js_string(origin));
  // The page looks up its message handler under this name. If none is registered under it, the
  // script returns before defining the global object.
  replace_all(script, "@HANDLER@", js_string(kMessageHandler));
  replace_all(script, "@TOKEN@", js_string(token));
  return script;
}

// `kind` is plain text and gets quoted here, but the two JSON arguments are pasted in as they are,
// so each must be one complete JSON value. For example, channel, 7 and {"a":1} give
// s.__deliver("channel", 7, {"a":1}).
std::string deliver_script(std::string_view origin, std::string_view kind,
                           std::string_view target_json, std::string_view payload_json) {
  std::string script = "(() => { if (location.origin !== ";
  script += js_string(origin);
  script += ") return; const s = window.__QV_SHELL__; if (s && s.__deliver) s.__deliver(";
  script += js_string(kind);
  script += ", ";
  // The type matters: the page's channel table is keyed by number and its listener table by
  // string, so a channel sent as "7" instead of 7 finds nothing and the message is dropped
  // silently.
  script += target_json;
  script += ", ";
  script += payload_json;
  script += "); })();";
  return script;
}

}  // namespace qv::shell
