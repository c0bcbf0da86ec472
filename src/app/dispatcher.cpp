/*
 * Finds a command by name and runs its body, inline or as a posted task, then passes the result to
 * the responder. run_body is where a body's exceptions turn into a CommandError, so both routes
 * report failures alike. The table has no lock, so registration must be finished before other
 * threads look names up.
 */
#include "app/dispatcher.hpp"

#include <exception>
#include <memory>

namespace qv {

void Dispatcher::add(std::string name, CommandSpec spec) {
  commands_.insert_or_assign(std::move(name), std::move(spec));
}

std::string command_not_found_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

// ArgumentError is caught ahead of std::exception, its base, so its text goes out without the
// "NAME failed: " prefix.
CommandResult run_body(const CommandBody& body, std::string_view name, const Json& args,
                       AppContext& app) noexcept {
  try {
    ArgReader reader(name, args);
    return body(reader, app);
  } catch (const ArgumentError& e) {
    return CommandError{e.what()};
  } catch (const std::exception& e) {
    return CommandError{std::string(name) + " failed: " + e.what()};
  } catch (...) {
    return CommandError{std::string(name) + " failed"};
  }
}

bool Dispatcher::dispatch(std::string_view name, Json args, AppContext& app,
                          Responder respond) const {
  auto it = commands_.find(name);
  if (it == commands_.end())
    return false;
  const CommandSpec& spec = it->second;

  // Without a task runtime every command runs inline, long ones included.
  if (spec.runs == RunsOn::kMainThread || app.tasks == nullptr) {
    CommandResult result = run_body(spec.body, name, args, app);
    respond(std::move(result));
    return true;
  }

  // The task owns everything it needs; the dispatcher keeps no handle to it.
  auto call = std::make_shared<std::tuple<std::string, Json, Responder, CommandBody>>(
      std::string(name), std::move(args), std::move(respond), spec.body);
  // The task holds app by reference, so the context must outlive every posted task.
  auto task = [call, &app] {
    auto& [task_name, task_args, task_respond, task_body] = *call;
    CommandResult result = run_body(task_body, task_name, task_args, app);
    try {
      task_respond(std::move(result));
    } catch (...) {
      // A responder that throws has nowhere left to report; the call was answered.
    }
  };
  if (spec.runs == RunsOn::kLongTask) {
    app.tasks->post_long(std::move(task));
  } else {
    app.tasks->post(std::move(task));
  }
  return true;
}

}  // namespace qv
