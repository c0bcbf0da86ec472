// Program entry: main -> bin_main -> run.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/app_context.hpp"
#include "app/logging.hpp"
#include "app/page_table.hpp"
#include "app/startup.hpp"
#include "shell/relaunch.hpp"
#include "shell/shell.hpp"

namespace {

int run(int argc, char** argv) {
  qv::shell::ShellOptions options;
  options.program = qv::shell::running_program_path();
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--automation") == 0)
      options.automation = true;
    else if (std::strcmp(argv[i], "--mock-capture-devices") == 0)
      options.mock_capture_devices = true;
  }

  const std::string_view document = qv::embedded_config_document();
  qv::init_logging(document);

  qv::Dispatcher dispatcher;
  qv::register_application_commands(dispatcher);

  std::optional<qv::Configuration> config =
      qv::build_configuration_on_thread(document, &qv::embedded_pages());
  if (!config)
    return qv::kStartupFailureStatus;

  qv::TaskRuntime tasks;
  qv::SerialGpsState serial;
  qv::AppContext app;
  app.identifier = config->identifier;
  app.tasks = &tasks;
  app.serial = &serial;
  app.settings = config->settings;
  const int status = qv::shell::run_shell(*config, dispatcher, app, options, argc, argv);
  // The loop's end ends the process: a serial reader thread or a graph build still
  // running holds references to this frame's state, so nothing here is torn down.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

int bin_main(int argc, char** argv) {
  return run(argc, argv);
}

}  // namespace

int main(int argc, char** argv) {
  return bin_main(argc, argv);
}
