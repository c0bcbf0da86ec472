#pragma once

// The window "main" with its web view: a persistent profile under the local app-data
// folder, the pages' permission requests answered for the app's own origin only, and,
// when asked, automation so that WebKitWebDriver can drive this very web view.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <string>
#include <variant>

#include "app/config.hpp"

namespace qv::shell {

struct MainWindow {
  GtkWidget* window = nullptr;  // owned by GTK once shown; destroyed with gtk_widget_destroy
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  WebKitWebContext* context = nullptr;
};

struct MainWindowOptions {
  std::filesystem::path profile_dir;  // all browser storage of the pages
  std::string origin;                 // the page server's origin
  bool automation = false;
  bool mock_capture_devices = false;  // WebKit's mock video inputs; tests only
};

// Builds the window and its web view (not shown, nothing loaded). The returned
// pointers stay valid until the window is destroyed; the web context lives for the
// rest of the process. Returns the reason on failure.
std::variant<MainWindow, std::string> create_main_window(const WindowConfig& window,
                                                         const MainWindowOptions& options);

}  // namespace qv::shell
