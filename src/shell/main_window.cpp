#include "shell/main_window.hpp"

#include <system_error>

#include "app/logging.hpp"
#include "shell/downloads.hpp"
#include "shell/script_bridge.hpp"

namespace qv::shell {
namespace {

constexpr const char* kTarget = "shell::window";

// Lives as long as the web context (for the whole process).
struct ViewState {
  std::string origin;
  WebKitWebView* view = nullptr;
  // The origin of the last committed page: during a navigation the view's address
  // already names the target while the previous page still runs and may ask.
  std::string committed_origin;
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

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
  log_error(kTarget, "the web view's content process ended (reason " +
                         std::to_string(static_cast<int>(reason)) + ")");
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

  auto* state = new ViewState{options.origin, nullptr, {}};  // lives with the process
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
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);
  g_signal_connect(view, "close", G_CALLBACK(on_view_close), window);

  return MainWindow{window, view, content, context};
}

}  // namespace qv::shell
