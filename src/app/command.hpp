#pragma once

// The vocabulary shared by the dispatcher and every command body: a command either
// answers a JSON value or fails with a plain text message.

#include <functional>
#include <string>
#include <utility>
#include <variant>

#include "app/json.hpp"

namespace qv {

struct CommandError {
  std::string message;
};

// The one reply of a command call.
class CommandResult {
 public:
  CommandResult(Json value) : v_(std::move(value)) {}          // NOLINT: implicit on purpose
  CommandResult(CommandError error) : v_(std::move(error)) {}  // NOLINT

  bool ok() const { return std::holds_alternative<Json>(v_); }
  const Json& value() const { return std::get<Json>(v_); }
  const std::string& error() const { return std::get<CommandError>(v_).message; }

 private:
  std::variant<Json, CommandError> v_;
};

// Delivers the one reply of a call to the page that made it. May be called from any
// thread; the shell marshals it to the main thread before it reaches the page.
using Responder = std::function<void(CommandResult)>;

}  // namespace qv
