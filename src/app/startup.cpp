/*
 * Carries out start-up steps that need no window. The logger's file path is derived from two
 * fields of the configuration document, and a document that fails to parse is tolerated there. The
 * full configuration is built on a helper thread that shares one stack-allocated job with its
 * creator, which joins before reading the outcome. The serial commands act on the state reached
 * through the application context.
 */
#include "app/startup.hpp"

#include <pthread.h>

#include <cstdio>
#include <exception>
#include <memory>

#include "app/json.hpp"
#include "app/logging.hpp"
#include "app/paths.hpp"

namespace qv {

void init_logging(std::string_view config_document, bool to_stdout) {
  std::string identifier;
  std::string product = "Quorvanel";
  try {
    Json doc = Json::parse(config_document);
    // The identifier is stored first, so a document with no productName still gets a log file,
    // named after the default product.
    identifier = doc.at("identifier").get<std::string>();
    product = doc.at("productName").get<std::string>();
  } catch (const std::exception&) {
    // The configuration thread reports a broken document; log to stdout until then.
  }
  std::filesystem::path file;
  if (!identifier.empty()) {
    DirResult dir = local_data_dir(identifier);
    if (auto* path = std::get_if<std::filesystem::path>(&dir)) {
      file = *path / "logs" / (product + ".log");
    }
  }
  logger().open(file, to_stdout);
}

namespace {

struct ConfigJob {
  std::string_view document;
  const PageTable* pages;
  std::optional<Configuration> result;
  std::string error;
};

void* build_configuration_thread(void* arg) {
  auto* job = static_cast<ConfigJob*>(arg);
  try {
    Configuration config = parse_configuration(job->document, job->pages);
    apply_environment(config);
    job->result = std::move(config);
  } catch (const std::exception& e) {
    // An exception that left the thread function would end the process, so its text travels back
    // in the job instead.
    job->error = e.what();
  }
  return nullptr;
}

}  // namespace

std::optional<Configuration> build_configuration_on_thread(std::string_view document,
                                                           const PageTable* pages) {
  ConfigJob job{document, pages, std::nullopt, {}};
  pthread_attr_t attr;
  pthread_t thread;
  bool started = pthread_attr_init(&attr) == 0 &&
                 pthread_attr_setstacksize(&attr, std::size_t{8} << 20) == 0 &&
                 pthread_create(&thread, &attr, &build_configuration_thread, &job) == 0;
  pthread_attr_destroy(&attr);
  if (!started) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    return std::nullopt;
  }
  pthread_setname_np(thread, "gen-config");
  // The job lives in this stack frame and has no lock: the join keeps it alive for the thread and
  // makes its result visible here.
  pthread_join(thread, nullptr);
  if (!job.result) {
    std::fprintf(stderr, "the generated configuration failed during creation: %s\n",
                 job.error.c_str());
    return std::nullopt;
  }
  return job.result;
}

void register_serial_state_commands(Dispatcher& d) {
  d.add("is_serial_gps_active",
        CommandSpec{RunsOn::kMainThread, [](const ArgReader&, AppContext& app) -> CommandResult {
                      return Json(app.serial != nullptr && app.serial->active());
                    }});
  d.add("disconnect_serial_gps",
        CommandSpec{RunsOn::kMainThread, [](const ArgReader&, AppContext& app) -> CommandResult {
                      // Without a serial state there is nothing to stop, and the page gets the
                      // same null answer.
                      if (app.serial)
                        app.serial->disconnect();
                      return Json(nullptr);
                    }});
}

}  // namespace qv
