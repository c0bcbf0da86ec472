#pragma once

// Reads a command's arguments from its JSON object, one key at a time, with the
// type rules every command shares. The first missing or mistyped key throws an
// ArgumentError whose text is the one the page receives.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "app/json.hpp"

namespace qv {

class ArgumentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ArgReader {
 public:
  // `args` must outlive the reader. A non-object value reads as having no keys.
  ArgReader(std::string_view command, const Json& args) : command_(command), args_(args) {}

  std::int32_t i32(std::string_view key) const;
  std::uint32_t u32(std::string_view key) const;
  double f64(std::string_view key) const;
  // A number, or nothing when the key is absent or null.
  std::optional<double> optional_f64(std::string_view key) const;
  // A JSON string, kept exactly (no trimming, no conversion of numbers).
  std::string text(std::string_view key) const;

  std::string_view command() const { return command_; }

 private:
  const Json& require(std::string_view key) const;
  [[noreturn]] void fail(std::string_view key, const std::string& reason) const;

  std::string command_;
  const Json& args_;
};

}  // namespace qv
