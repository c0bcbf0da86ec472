#pragma once

// The script bridge between the pages of one web view and native code: it puts the
// global script object into the top frame of the app's own pages, takes their calls
// (script messages with a reply), hands them to a router and returns each reply to the
// page that made the call, and delivers native events and channel messages.
//
// Lives on the main thread; only the sinks it hands out may be used from other threads.

#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/command.hpp"
#include "app/events.hpp"
#include "app/json.hpp"

namespace qv::shell {

// Where a streamed reply goes: one channel of one page. Messages to a page that has
// been replaced are dropped.
struct ChannelTarget {
  std::uint64_t page = 0;
  std::int64_t id = 0;
};

// Sends one message (JSON text) to a channel; messages to a replaced page are dropped.
using ChannelSender = std::function<void(ChannelTarget target, const std::string& payload_json)>;

// Hands one call to its handler. `page` identifies the calling page (for channels);
// the handler answers through `respond` exactly once, from any thread.
using CallRouter =
    std::function<void(const std::string& name, Json args, std::uint64_t page, Responder respond)>;

class ScriptBridge : public std::enable_shared_from_this<ScriptBridge> {
 public:
  // `origin` is the page server's origin, "http://127.0.0.1:PORT".
  ScriptBridge(std::string origin, CallRouter router);
  ~ScriptBridge();
  ScriptBridge(const ScriptBridge&) = delete;
  ScriptBridge& operator=(const ScriptBridge&) = delete;

  // Installs the script and the message handler in `manager` and follows the page
  // changes of `view`. Call once, on the main thread, before the first load.
  void attach(WebKitUserContentManager* manager, WebKitWebView* view);

  // A sink for native events, callable from any thread: each event goes to the page
  // shown when it is one of the app's pages. Events after the bridge's end are dropped.
  EventSink event_sink();

  // Sends messages to a channel of the page that passed it, from any thread.
  ChannelSender channel_sender();

  // True when the page the web view last committed is of the app's own origin. The
  // view's address alone would not do: it names the target of a navigation that has
  // only begun, while the previous page still runs.
  bool showing_own_page() const;

  const std::string& origin() const { return origin_; }

 private:
  struct PendingCall;
  static gboolean on_message(WebKitUserContentManager* manager, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer self);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static void on_view_destroy(GtkWidget* view, gpointer self);
  void handle_message(JSCValue* value, WebKitScriptMessageReply* reply);
  void deliver_reply(const std::shared_ptr<PendingCall>& call, const CommandResult& result);
  void evaluate(const std::string& script);
  void deliver_event(const std::string& name, const std::string& payload_json);
  void deliver_channel(ChannelTarget target, const std::string& payload_json);

  std::string origin_;
  std::string token_;
  CallRouter router_;
  WebKitUserContentManager* manager_ = nullptr;
  WebKitWebView* view_ = nullptr;
  gulong message_handler_id_ = 0;
  gulong load_handler_id_ = 0;
  gulong destroy_handler_id_ = 0;
  // Set once the view is destroyed: nothing is evaluated in it any more.
  bool view_gone_ = false;
  // The origin of the last committed page, "" before the first.
  std::string committed_origin_;
  // Counts committed page loads; a reply or channel message carries the count of the
  // page it belongs to.
  std::uint64_t page_ = 1;
};

// The origin of a URI ("scheme://host[:port]"), or "" when it has none.
std::string origin_of(const char* uri);

}  // namespace qv::shell
