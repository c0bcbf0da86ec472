#pragma once

// The one handler through which the pages reach native code. It matches a call's
// name against the registered commands, reads the arguments, runs the body on the
// calling thread or on the task runtime, and answers every handled call exactly
// once. No exception ever crosses it.

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "app/app_context.hpp"
#include "app/args.hpp"
#include "app/command.hpp"

namespace qv {

enum class RunsOn {
  kMainThread,  // inside the call, on the thread that runs the window
  kTask,        // on the task runtime; arguments are read inside the task
  kLongTask,    // like kTask, on the runtime's own workers for long downloads
};

// A command body: reads its arguments through the reader (an ArgumentError ends the
// call with its text) and answers a value or a CommandError.
using CommandBody = std::function<CommandResult(const ArgReader& args, AppContext& app)>;

struct CommandSpec {
  RunsOn runs = RunsOn::kMainThread;
  CommandBody body;
};

class Dispatcher {
 public:
  // Registers a command; a second registration of one name replaces the first.
  void add(std::string name, CommandSpec spec);

  // Returns false when the name matches no command (the shell then rejects the call
  // with "Command NAME not found"); otherwise the call is answered through `respond`,
  // before this returns for main-thread commands, later from a task otherwise.
  bool dispatch(std::string_view name, Json args, AppContext& app, Responder respond) const;

  bool has(std::string_view name) const { return commands_.find(name) != commands_.end(); }

 private:
  std::map<std::string, CommandSpec, std::less<>> commands_;
};

// "Command NAME not found": the shell's text for a call that no handler took.
std::string command_not_found_text(std::string_view name);

// Runs a body with the shared argument and failure rules: argument errors and any
// exception become the call's CommandError.
CommandResult run_body(const CommandBody& body, std::string_view name, const Json& args,
                       AppContext& app) noexcept;

}  // namespace qv
