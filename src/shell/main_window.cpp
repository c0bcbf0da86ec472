#include "shell/main_window.hpp"

#include <chrono>
#include <deque>
#include <system_error>

#include "app/logging.hpp"
#include "shell/downloads.hpp"
#include "shell/script_bridge.hpp"

namespace qv::shell {
namespace {

constexpr const char* kTarget = "shell::window";

// A page whose content process keeps ending is not reloaded for ever: past this many
// ends within the window below, a plain page with a Reload link is shown instead.
constexpr std::size_t kReloadsPerWindow = 3;
constexpr auto kReloadWindow = std::chrono::minutes(1);

// Lives as long as the web context (for the whole process).
struct ViewState {
  std::string origin;
  WebKitWebView* view = nullptr;
  // The origin of the last committed page: during a navigation the view's address
  // already names the target while the previous page still runs and may ask.
  std::string committed_origin;
  std::deque<std::chrono::steady_clock::time_point> recent_ends;  // of the content process
};

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_COMMITTED)
    static_cast<ViewState*>(data)->committed_origin = origin_of(webkit_web_view_get_uri(view));
}

// Geolocation and media devices (cameras, and the device list behind them) are
// granted to the app's own pages; every other request, and any request while the
// view shows another origin, is refused.
gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer data) {
  const auto* state = static_cast<const ViewState*>(data);
  const bool own_page = state->committed_origin == state->origin;
  const bool wanted = WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request) ||
                      WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request) ||
                      WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request);
  if (own_page && wanted) {
    webkit_permission_request_allow(request);
  } else {
    log_info(kTarget,
             std::string("refused a permission request of type ") + G_OBJECT_TYPE_NAME(request));
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

// The window never leaves the pages for a Blob or data address in its main frame (a
// download link whose name WebKit would not take): what the page made is saved as a
// download instead of being shown in place of the app.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE)
    return FALSE;
  auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
  if (!webkit_response_policy_decision_is_main_frame_main_resource(response_decision))
    return FALSE;
  const char* uri =
      webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response_decision));
  if (!uri ||
      (g_ascii_strncasecmp(uri, "blob:", 5) != 0 && g_ascii_strncasecmp(uri, "data:", 5) != 0))
    return FALSE;
  log_info(kTarget, "saving a page-made address as a download instead of showing it");
  webkit_policy_decision_download(decision);
  return TRUE;
}

WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<ViewState*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  log_info(kTarget, "automation session started");
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "Quorvanel");
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), data);
}

const char* termination_text(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "it crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "it exceeded the memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "it was ended by the shell";
  }
  return "for an unknown reason";
}

std::string html_text(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// No script: the Reload link is a plain navigation to the page that was shown.
std::string crash_page(const std::string& uri) {
  return "<!doctype html><html><head><meta charset=\"utf-8\">"
         "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
         "style-src 'unsafe-inline'\"><title>Quorvanel</title><style>"
         "body{font-family:sans-serif;margin:4em auto;max-width:32em;text-align:center}"
         "a{display:inline-block;margin-top:1em;padding:.6em 1.6em;border-radius:.4em;"
         "background:#2563eb;color:#fff;text-decoration:none;font-size:1.2em}</style></head>"
         "<body><h1>The page stopped working</h1><p>It ended several times in a short while."
         "</p><a id=\"reload\" href=\"" +
         html_text(uri) + "\">Reload</a></body></html>";
}

// The page that was shown is loaded again in a new content process; the pages pick up
// their work from the device store as after any reload.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
  auto* state = static_cast<ViewState*>(data);
  const char* shown = webkit_web_view_get_uri(view);
  const std::string uri = shown ? shown : "";
  log_error(kTarget, std::string("the web view's content process ended: ") +
                         termination_text(reason) + " (showing " + uri + ")");
  const auto now = std::chrono::steady_clock::now();
  while (!state->recent_ends.empty() && now - state->recent_ends.front() > kReloadWindow)
    state->recent_ends.pop_front();
  state->recent_ends.push_back(now);
  if (origin_of(uri.c_str()) != state->origin) {
    log_info(kTarget, "not reloading a page of another origin");
    webkit_web_view_load_html(view, crash_page(state->origin + "/").c_str(), nullptr);
  } else if (state->recent_ends.size() > kReloadsPerWindow) {
    log_error(kTarget, "the content process ended too often: showing the error page");
    webkit_web_view_load_html(view, crash_page(uri).c_str(), nullptr);
  } else {
    log_info(kTarget, "reloading " + uri);
    webkit_web_view_load_uri(view, uri.c_str());
  }
}

// The view asks to close (a page's window.close(), or the automation session ends).
void on_view_close(WebKitWebView*, gpointer window) {
  gtk_widget_destroy(GTK_WIDGET(window));
}

}  // namespace

std::variant<MainWindow, std::string> create_main_window(const WindowConfig& config,
                                                         const MainWindowOptions& options) {
  const std::filesystem::path data_dir = options.profile_dir / "data";
  const std::filesystem::path cache_dir = options.profile_dir / "cache";
  for (const auto& dir : {data_dir, cache_dir}) {
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (error)
      return "cannot create the web view profile " + dir.string() + ": " + error.message();
  }

  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(data),
                                               (data_dir / "cookies.sqlite").c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  if (!context)
    return std::string("cannot create the web view's context");

  auto* state = new ViewState{options.origin, nullptr, {}, {}};  // lives with the process
  install_download_handler(context, options.origin);
  if (options.automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), state);
  }

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_media_stream(settings, TRUE);
  if (options.mock_capture_devices) {
    webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
    log_info(kTarget, "mock capture devices enabled for automation");
  }
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // The pages share one origin's device store (IndexedDB) and hand work to each other by
  // navigating this one window. A page kept in the back/forward cache is frozen with its
  // store transactions still open, and the next page's writes to that store (the driver
  // app's route copy, the outbox) would then wait for ever: a page that is left is ended.
  webkit_settings_set_enable_page_cache(settings, FALSE);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  auto* view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, "user-content-manager",
      content, "is-controlled-by-automation", options.automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  if (!view)
    return std::string("cannot create the web view");
  state->view = view;

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!window)
    return std::string("cannot create the window ") + config.label;
  gtk_widget_set_name(window, config.label.c_str());
  gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), state);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), state);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), state);
  g_signal_connect(view, "close", G_CALLBACK(on_view_close), window);

  return MainWindow{window, view, content, context};
}

}  // namespace qv::shell
