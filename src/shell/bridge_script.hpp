#pragma once

// The script that puts the shell's global object `window.__QV_SHELL__` into a page:
//   core.call(name, args)   a promise of the command's JSON reply; rejects with its text
//   core.Channel            an object with `onmessage`, passed as a command argument
//                           (it crosses the bridge as {"__qvChannel": id})
//   event.listen(name, fn)  a promise of an unlisten function; fn receives {event, payload}
// Calls go to the script message handler kMessageHandler as JSON text
// {"token", "name", "args"} and are answered with JSON text {"ok": value} or
// {"err": text}. The shell delivers events and channel messages by calling
// `__QV_SHELL__.__deliver(kind, target, payload)`.

#include <string>
#include <string_view>

namespace qv::shell {

inline constexpr const char* kMessageHandler = "qvShell";

// The script for pages of `origin` ("http://127.0.0.1:47613"); `token` is the secret a
// call must carry, known only to pages the script was put into.
std::string bridge_script(std::string_view origin, std::string_view token);

// A script that delivers one event or channel message to the page. `target_json` and
// `payload_json` are JSON texts. It does nothing in a document of another origin than
// `origin`: the shell's idea of the shown page may trail a navigation, and a page of
// another origin may define a look-alike global object of its own.
std::string deliver_script(std::string_view origin, std::string_view kind,
                           std::string_view target_json, std::string_view payload_json);

}  // namespace qv::shell
