#include "shell/script_bridge.hpp"

#include <random>

#include "app/logging.hpp"
#include "shell/bridge_script.hpp"
#include "shell/main_thread.hpp"

namespace qv::shell {
namespace {

constexpr const char* kTarget = "shell::bridge";

std::string random_token() {
  std::random_device device;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (int i = 0; i < 32; ++i)
    token += kHex[device() % 16];
  return token;
}

std::string dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

// One call waiting for its reply. Holds the reply handle and the script context its
// value is made in. These are released on the main thread only, even when the last
// holder (a task's responder) goes away on a worker thread.
struct ScriptBridge::PendingCall {
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;
  std::uint64_t page = 0;

  PendingCall() = default;
  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;

  // Main thread only.
  void release() {
    if (reply)
      webkit_script_message_reply_unref(reply);
    if (context)
      g_object_unref(context);
    reply = nullptr;
    context = nullptr;
  }

  ~PendingCall() {
    if (!reply && !context)
      return;
    // Unanswered (the page's promise then fails). Raw pointers: the work runs once.
    run_on_main([r = reply, c = context] {
      if (r)
        webkit_script_message_reply_unref(r);
      if (c)
        g_object_unref(c);
    });
  }
};

std::string origin_of(const char* uri) {
  if (!uri || !*uri)
    return {};
  WebKitSecurityOrigin* origin = webkit_security_origin_new_for_uri(uri);
  if (!origin)
    return {};
  gchar* text = webkit_security_origin_to_string(origin);
  std::string result = text ? text : "";
  g_free(text);
  webkit_security_origin_unref(origin);
  return result;
}

ScriptBridge::ScriptBridge(std::string origin, CallRouter router)
    : origin_(std::move(origin)), token_(random_token()), router_(std::move(router)) {}

ScriptBridge::~ScriptBridge() {
  // A destroyed (disposed) view has lost its handlers already.
  if (manager_ && g_signal_handler_is_connected(manager_, message_handler_id_)) {
    g_signal_handler_disconnect(manager_, message_handler_id_);
  }
  for (gulong id : {load_handler_id_, destroy_handler_id_}) {
    if (view_ && g_signal_handler_is_connected(view_, id))
      g_signal_handler_disconnect(view_, id);
  }
  if (manager_)
    g_object_unref(manager_);
  if (view_)
    g_object_unref(view_);
}

void ScriptBridge::attach(WebKitUserContentManager* manager, WebKitWebView* view) {
  manager_ = WEBKIT_USER_CONTENT_MANAGER(g_object_ref(manager));
  view_ = WEBKIT_WEB_VIEW(g_object_ref(view));

  // Only the top frame of the app's own origin gets the global object. WebKit's URL
  // patterns cannot name a port, so the pattern admits the host and the script itself
  // checks the whole origin, port included.
  const std::string scheme_host = origin_.substr(0, origin_.rfind(':'));
  const std::string pattern = scheme_host + "/*";
  const gchar* allow[] = {pattern.c_str(), nullptr};
  const std::string source = bridge_script(origin_, token_);
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(manager_, script);
  webkit_user_script_unref(script);

  webkit_user_content_manager_register_script_message_handler_with_reply(manager_, kMessageHandler,
                                                                         nullptr);
  const std::string signal = std::string("script-message-with-reply-received::") + kMessageHandler;
  message_handler_id_ =
      g_signal_connect(manager_, signal.c_str(), G_CALLBACK(&ScriptBridge::on_message), this);
  load_handler_id_ =
      g_signal_connect(view_, "load-changed", G_CALLBACK(&ScriptBridge::on_load_changed), this);
  destroy_handler_id_ =
      g_signal_connect(view_, "destroy", G_CALLBACK(&ScriptBridge::on_view_destroy), this);
}

bool ScriptBridge::showing_own_page() const {
  return view_ && !view_gone_ && committed_origin_ == origin_;
}

void ScriptBridge::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  if (event != WEBKIT_LOAD_COMMITTED)
    return;
  auto* bridge = static_cast<ScriptBridge*>(self);
  ++bridge->page_;
  // At commit the view's address is that of the document now shown.
  bridge->committed_origin_ = origin_of(webkit_web_view_get_uri(view));
}

void ScriptBridge::on_view_destroy(GtkWidget*, gpointer self) {
  static_cast<ScriptBridge*>(self)->view_gone_ = true;
}

gboolean ScriptBridge::on_message(WebKitUserContentManager*, JSCValue* value,
                                  WebKitScriptMessageReply* reply, gpointer self) {
  static_cast<ScriptBridge*>(self)->handle_message(value, reply);
  return TRUE;
}

void ScriptBridge::handle_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  auto call = std::make_shared<PendingCall>();
  call->reply = webkit_script_message_reply_ref(reply);
  call->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  call->page = page_;

  // Calls from any other origin, or without the token only the shell's own script
  // knows (a frame of another origin inside an app page), are refused.
  Json message;
  if (showing_own_page() && jsc_value_is_string(value)) {
    gchar* text = jsc_value_to_string(value);
    message = Json::parse(text ? text : "", nullptr, false);
    g_free(text);
  }
  if (!message.is_object() || !message.contains("token") || message["token"] != token_ ||
      !message.contains("name") || !message["name"].is_string()) {
    log_warn(kTarget, "refused a script message that did not come from an app page");
    deliver_reply(call, CommandError{"Calls are accepted only from the application's pages"});
    return;
  }

  std::string name = message["name"].get<std::string>();
  Json args = message.contains("args") ? std::move(message["args"]) : Json();
  std::weak_ptr<ScriptBridge> weak = weak_from_this();
  router_(name, std::move(args), call->page, [weak, call](CommandResult result) {
    auto shared_result = std::make_shared<CommandResult>(std::move(result));
    run_on_main([weak, call, shared_result] {
      if (auto bridge = weak.lock())
        bridge->deliver_reply(call, *shared_result);
    });
  });
}

void ScriptBridge::deliver_reply(const std::shared_ptr<PendingCall>& call,
                                 const CommandResult& result) {
  if (!call->reply)
    return;  // answered already
  if (call->page != page_) {
    // The calling page has been replaced: its promise is gone with it.
    call->release();
    return;
  }
  // {"ok":value} or {"err":text}, as dumping that object would write it; a reply
  // given as text is not parsed again.
  std::string text;
  if (result.ok()) {
    text = "{\"ok\":" + result.json_text() + "}";
  } else {
    Json reply = Json::object();
    reply["err"] = result.error();
    text = dump(reply);
  }
  JSCValue* value = jsc_value_new_string(call->context, text.c_str());
  webkit_script_message_reply_return_value(call->reply, value);
  g_object_unref(value);
  call->release();
}

void ScriptBridge::evaluate(const std::string& script) {
  if (!showing_own_page())
    return;
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

void ScriptBridge::deliver_event(const std::string& name, const std::string& payload_json) {
  // A payload that is not JSON text would break the script; send null instead.
  const bool valid = Json::accept(payload_json);
  if (!valid)
    log_warn(kTarget, "event " + name + " had a payload that is not JSON");
  evaluate(deliver_script(origin_, "event", dump(Json(name)), valid ? payload_json : "null"));
}

void ScriptBridge::deliver_channel(ChannelTarget target, const std::string& payload_json) {
  if (target.page != page_ || !Json::accept(payload_json))
    return;
  evaluate(deliver_script(origin_, "channel", std::to_string(target.id), payload_json));
}

// The bridge is reached only on the main thread, so it is also released there.
EventSink ScriptBridge::event_sink() {
  return [weak = weak_from_this()](const std::string& name, const std::string& payload_json) {
    run_on_main([weak, name, payload_json] {
      if (auto bridge = weak.lock())
        bridge->deliver_event(name, payload_json);
    });
  };
}

ChannelSender ScriptBridge::channel_sender() {
  return [weak = weak_from_this()](ChannelTarget target, const std::string& payload_json) {
    run_on_main([weak, target, payload_json] {
      if (auto bridge = weak.lock())
        bridge->deliver_channel(target, payload_json);
    });
  };
}

}  // namespace qv::shell
