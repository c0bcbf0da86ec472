/*
 * Starts the desktop application, runs its GTK main loop and turns the way it ended into an exit
 * status. run_shell checks the display and configuration, starts the page server, creates the
 * window, and only then connects the bridge, the router and the facilities and loads the first
 * page. Calls from a page reach the router, which splits them between the facilities and the
 * dispatcher. The callbacks share the locals of run_shell by reference or pointer, so they depend
 * on that call still being active. A failure before the loop goes through fail and ends the start.
 */
#include "shell/shell.hpp"

#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/logging.hpp"
#include "app/paths.hpp"
#include "app/startup.hpp"
#include "shell/downloads.hpp"
#include "shell/facilities.hpp"
#include "shell/main_window.hpp"
#include "shell/page_server.hpp"
#include "shell/permissions.hpp"
#include "shell/relaunch.hpp"
#include "shell/script_bridge.hpp"
#include "shell/settings_module.hpp"
#include "updater/manifest.hpp"
#include "updater/updater.hpp"

namespace qv::shell {
namespace {

constexpr const char* kTarget = "shell";
// Given to both starts of the page server: the first one and the one after a failed restart.
constexpr auto kBindPatience = std::chrono::seconds(5);

int fail(const std::string& reason) {
  std::fprintf(stderr, "running the application failed: %s\n", reason.c_str());
  log_error(kTarget, "running the application failed: " + reason);
  return kStartupFailureStatus;
}

// A variable that is set but empty gives an empty string, not nullopt, so it still counts as a
// value and replaces a setting.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (!value)
    return std::nullopt;
  return std::string(value);
}

// The settings module as served, when the environment changes any of its values.
std::optional<std::string> served_settings_module(const PageTable& pages) {
  const std::optional<std::string> embedded = pages.content(kSettingsModuleKey);
  if (!embedded)
    return std::nullopt;
  return served_settings_text(*embedded, env("QUORVANEL_BACKEND_URL"), env("QUORVANEL_BACKEND_KEY"),
                              [](const std::string& name) { return env(name.c_str()); });
}

// How the loop ends: the first exit request sets the status.
struct LoopEnd {
  int status = 0;
  bool requested = false;
  bool window_gone = false;

  void request(int code) {
    // Later requests change nothing: after an exit with code 3, a closing window asks for 0 and
    // the status stays 3.
    if (requested)
      return;
    requested = true;
    status = code;
    gtk_main_quit();
  }
};

void on_window_destroy(GtkWidget*, gpointer data) {
  auto* end = static_cast<LoopEnd*>(data);
  // Recorded even when the request below is ignored, because run_shell must not destroy the window
  // a second time.
  end->window_gone = true;
  end->request(0);
}

std::shared_ptr<updater::Updater> make_updater(const Configuration& config,
                                               const std::filesystem::path& program) {
  updater::UpdaterSettings settings;
  settings.endpoints = config.updater.endpoints;
  settings.pubkey = config.updater.pubkey;
  settings.ca_file = config.updater.ca_file;
  settings.current_version = config.version;
  settings.platform = updater::this_platform();
  settings.program = program;
  settings.max_package_bytes = config.updater.max_package_bytes;
  return std::make_shared<updater::Updater>(std::move(settings));
}

}  // namespace

int run_shell(const Configuration& config, const Dispatcher& dispatcher, AppContext& app,
              const ShellOptions& options, int argc, char** argv) {
  // Kept before GTK takes its own options out of argv: a restart passes them on.
  const std::vector<std::string> args(argv, argv + argc);

  // Unlike gtk_init, this call returns false when no display can be opened, so the case ends in
  // the startup failure status like the others.
  if (!gtk_init_check(&argc, &argv))
    return fail("cannot open the display");
  const WindowConfig* window_config = config.window("main");
  if (!window_config)
    return fail("the configuration declares no window \"main\"");
  if (!config.pages)
    return fail("the page table is missing");

  const DirResult local = local_data_dir(config.identifier);
  // The result holds either a path or the text of the reason, so the reason has to be ruled out
  // before the path is taken out below.
  if (const auto* reason = std::get_if<std::string>(&local))
    return fail(*reason);
  const std::filesystem::path profile_dir = std::get<std::filesystem::path>(local) / "webview";

  PageServer server(*config.pages, served_settings_module(*config.pages));
  if (auto reason = server.start(config.page_host, config.page_port, kBindPatience)) {
    return fail("page server " + *reason);
  }
  const std::string origin = "http://" + config.page_host + ":" + std::to_string(config.page_port);
  log_info(kTarget, "serving the pages on " + origin);

  // The option without automation is only logged and the start goes on. The window gets the flag
  // only when both are set.
  if (options.mock_capture_devices && !options.automation)
    log_info(kTarget, "--mock-capture-devices ignored: it needs --automation");
  auto created =
      create_main_window(*window_config, {profile_dir, origin, options.automation,
                                          options.mock_capture_devices && options.automation});
  if (auto* reason = std::get_if<std::string>(&created))
    return fail(*reason);
  const MainWindow window = std::get<MainWindow>(created);

  // The destroy handler and the pending exit requests keep a pointer to this object, which lives
  // on the stack of run_shell until the loop has ended.
  LoopEnd end;
  FacilityContext facilities;
  facilities.config = &config;
  facilities.window = GTK_WINDOW(window.window);
  facilities.view = window.view;
  facilities.window_label = window_config->label;
  facilities.tasks = app.tasks;
  facilities.updater = make_updater(config, options.program);
  facilities.exit = [&end](int code) {
    // After the reply to the exit call has been handed to the page.
    auto* pending = new std::pair<LoopEnd*, int>(&end, code);
    // The request runs from an idle callback in a later turn of the main loop, not inside the call
    // that asked for it. The callback owns the pair, frees it and removes itself.
    g_idle_add(
        [](gpointer data) -> gboolean {
          auto* p = static_cast<std::pair<LoopEnd*, int>*>(data);
          p->first->request(p->second);
          delete p;
          return G_SOURCE_REMOVE;
        },
        pending);
  };
  facilities.restart = [&]() -> std::optional<std::string> {
    // The new instance binds the same port, so this one lets go of it first.
    server.close_listener();
    // When the relaunch fails, this instance carries on: the server is stopped fully and started
    // again on the same address, and the caller gets the reason. Should that second start fail
    // too, it is only logged.
    if (auto reason = relaunch(options.program, args)) {
      server.stop();
      if (auto again = server.start(config.page_host, config.page_port, kBindPatience)) {
        log_error(kTarget, "page server " + *again);
      }
      return reason;
    }
    facilities.exit(0);
    return std::nullopt;
  };

  // Captures by reference, so it sees the send_channel that is filled in further down, after the
  // bridge exists.
  const CallRouter router = [&](const std::string& name, Json call_args, std::uint64_t page,
                                Responder respond) {
    // A dot in the name marks a facility command. Permission is checked before the command is
    // looked up, so a name outside the capabilities is answered as not allowed even if no such
    // command exists. Names without a dot go to the dispatcher without this check.
    if (name.find('.') != std::string::npos) {
      if (!command_allowed(config.capabilities, window_config->label, name)) {
        respond(CommandError{not_allowed_text(name)});
      } else if (!run_facility_command(facilities, name, call_args, page, respond)) {
        respond(CommandError{command_not_found_text(name)});
      }
      return;
    }
    if (!dispatcher.dispatch(name, std::move(call_args), app, respond)) {
      respond(CommandError{command_not_found_text(name)});
    }
  };
  auto bridge = std::make_shared<ScriptBridge>(origin, router);
  bridge->attach(window.content, window.view);
  // app belongs to the caller and keeps this sink after run_shell returns. Events sent after the
  // bridge has ended are dropped.
  app.events = bridge->event_sink();
  set_download_events(window.context, bridge->event_sink());
  facilities.send_channel = bridge->channel_sender();

  const gulong destroy_handler =
      g_signal_connect(window.window, "destroy", G_CALLBACK(on_window_destroy), &end);
  const std::string start_url = origin + "/" + window_config->url;
  // The load comes after attach, the sinks and the channel sender, so the first page finds all of
  // them in place when it makes its first call.
  webkit_web_view_load_uri(window.view, start_url.c_str());
  gtk_widget_show_all(window.window);
  gtk_widget_grab_focus(GTK_WIDGET(window.view));

  gtk_main();

  // If the user closed the window, its widget is already destroyed and must not be touched here.
  if (!end.window_gone) {
    // Ended by an exit request: the window goes without changing the status.
    g_signal_handler_disconnect(window.window, destroy_handler);
    gtk_widget_destroy(window.window);
  }
  server.stop();
  log_info(kTarget, "application ended with status " + std::to_string(end.status));
  return end.status;
}

}  // namespace qv::shell
