// Runs one command through the real dispatcher and application context and prints
// its reply as one JSON line, {"ok": VALUE} or {"err": "TEXT"}, then, with --wait,
// each event the command's work emits within that many seconds as
// {"event": NAME, "payload": VALUE}. Exit status 0 on success, 1 on a failure,
// 2 on a usage error.
//
//   qv-invoke [--wait SECONDS] [--overpass URL[,URL]] COMMAND [JSON]

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app_context.hpp"
#include "app/config.hpp"
#include "app/dispatcher.hpp"
#include "app/logging.hpp"
#include "app/page_table.hpp"
#include "app/startup.hpp"

namespace {

int usage() {
  std::cerr << "usage: qv-invoke [--wait SECONDS] [--overpass URL[,URL]] COMMAND [JSON]\n";
  return 2;
}

class Output {
 public:
  void event(const std::string& name, const std::string& payload) {
    qv::Json line;
    line["event"] = name;
    line["payload"] = qv::Json::parse(payload, nullptr, false);
    std::lock_guard lock(mutex_);
    if (replied_) {
      print(line.dump());
    } else {
      pending_.push_back(line.dump());
    }
  }

  void reply(const qv::CommandResult& result) {
    qv::Json line;
    if (result.ok()) {
      line["ok"] = result.value();
    } else {
      line["err"] = result.error();
    }
    std::lock_guard lock(mutex_);
    print(line.dump());
    for (const auto& p : pending_)
      print(p);
    pending_.clear();
    replied_ = true;
    ok_ = result.ok();
    cv_.notify_all();
  }

  bool wait_reply() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return replied_; });
    return ok_;
  }

 private:
  static void print(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> pending_;
  bool replied_ = false;
  bool ok_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  double wait_seconds = 0;
  std::string overpass;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--wait" && i + 1 < argc) {
      wait_seconds = std::atof(argv[++i]);
    } else if (arg == "--overpass" && i + 1 < argc) {
      overpass = argv[++i];
    } else if (arg.rfind("--", 0) == 0) {
      return usage();
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.empty() || positional.size() > 2)
    return usage();

  qv::Json args = qv::Json::object();
  if (positional.size() == 2) {
    args = qv::Json::parse(positional[1], nullptr, false);
    if (args.is_discarded()) {
      std::cerr << "qv-invoke: arguments are not valid JSON\n";
      return 2;
    }
  }

  qv::Configuration config;
  try {
    config = qv::parse_configuration(qv::embedded_config_document(), &qv::embedded_pages());
    qv::apply_environment(config);
  } catch (const std::exception& e) {
    std::cerr << "qv-invoke: " << e.what() << "\n";
    return 2;
  }
  if (!overpass.empty())
    config.settings.overpass_endpoints = qv::split_list(overpass);
  // Log lines would mix with the reply lines on stdout: log to the file only.
  qv::init_logging(qv::embedded_config_document(), /*to_stdout=*/false);

  Output out;
  qv::TaskRuntime tasks;
  qv::SerialGpsState serial;
  qv::AppContext app;
  app.identifier = config.identifier;
  app.tasks = &tasks;
  app.serial = &serial;
  app.settings = config.settings;
  app.events = [&out](const std::string& name, const std::string& payload) {
    out.event(name, payload);
  };

  qv::Dispatcher dispatcher;
  qv::register_application_commands(dispatcher);
  const std::string& name = positional[0];
  bool handled =
      dispatcher.dispatch(name, args, app, [&out](qv::CommandResult result) { out.reply(result); });
  if (!handled)
    out.reply(qv::CommandError{qv::command_not_found_text(name)});
  bool ok = out.wait_reply();
  if (wait_seconds > 0) {
    std::this_thread::sleep_for(std::chrono::duration<double>(wait_seconds));
  }
  std::fflush(stdout);
  // Reader threads may still run; leave without waiting for them.
  std::_Exit(ok ? 0 : 1);
}
