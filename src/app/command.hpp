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

// A reply value already written as JSON text, byte for byte what dumping the value
// would give (see app/json_text.hpp): large replies skip the Json value.
struct JsonText {
  std::string text;
};

// The one reply of a call.
class CommandResult {
 public:
  CommandResult(Json value) : v_(std::move(value)) {}          // NOLINT: implicit on purpose
  CommandResult(JsonText text) : v_(std::move(text)) {}        // NOLINT
  CommandResult(CommandError error) : v_(std::move(error)) {}  // NOLINT

  bool ok() const { return !std::holds_alternative<CommandError>(v_); }
  // The reply value; one given as text is parsed. @pre ok()
  Json value() const {
    if (const auto* text = std::get_if<JsonText>(&v_))
      return Json::parse(text->text);
    return std::get<Json>(v_);
  }
  // The reply value as compact JSON text, invalid UTF-8 replaced. @pre ok()
  std::string json_text() const {
    if (const auto* text = std::get_if<JsonText>(&v_))
      return text->text;
    return std::get<Json>(v_).dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  const std::string& error() const { return std::get<CommandError>(v_).message; }

 private:
  std::variant<Json, JsonText, CommandError> v_;
};

// Delivers the one reply of a call to the page that made it. May be called from any
// thread; the shell marshals it to the main thread before it reaches the page.
using Responder = std::function<void(CommandResult)>;

}  // namespace qv
