/*
 * Turns a command's JSON arguments into C++ values and throws on the first one that doesn't fit.
 * Each typed getter looks up its key, checks the JSON type and calls fail() on a mismatch.
 * Required keys go through require(), while optional_f64 does its own lookup so that absent and
 * null both mean no value. The integer getters share read_integer, which reports through a reason
 * string because it knows neither the key nor the command.
 */
#include "app/args.hpp"

#include <cmath>
#include <limits>

namespace qv {
namespace {

// How a JSON value is described in a type mismatch, e.g. `string "9600"`.
std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::string:
      return "string " + value.dump();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case Json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

// Integers stored as unsigned and as signed take separate branches, so no comparison mixes signs.
// For i32, 3000000000 is unsigned and above 2147483647, so it is an invalid value; for u32, -1
// takes the signed branch and falls below 0. A float such as 5.0 is an invalid type and is not
// rounded.
template <typename T>
T read_integer(const Json& value, const char* expected, std::string& reason) {
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
      return static_cast<T>(v);
    reason = "invalid value: " + describe(value) + ", expected " + expected;
    return T{};
  }
  if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    if (v >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
        v <= static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
      return static_cast<T>(v);
    }
    reason = "invalid value: " + describe(value) + ", expected " + expected;
    return T{};
  }
  reason = "invalid type: " + describe(value) + ", expected " + expected;
  return T{};
}

}  // namespace

// The reference points into args_, so it is valid only while the caller's JSON lives. A key that
// holds null is found here; the getter's own type check then rejects it.
const Json& ArgReader::require(std::string_view key) const {
  if (args_.is_object()) {
    auto it = args_.find(key);
    if (it != args_.end())
      return *it;
  }
  fail(key, "command " + command_ + " missing required key " + std::string(key));
}

void ArgReader::fail(std::string_view key, const std::string& reason) const {
  throw ArgumentError("invalid args `" + std::string(key) + "` for command `" + command_ +
                      "`: " + reason);
}

std::int32_t ArgReader::i32(std::string_view key) const {
  std::string reason;
  auto v = read_integer<std::int32_t>(require(key), "i32", reason);
  // The reason string is the only sign of failure: the value can't be, since the 0 returned on
  // failure is also a valid argument.
  if (!reason.empty())
    fail(key, reason);
  return v;
}

std::uint32_t ArgReader::u32(std::string_view key) const {
  std::string reason;
  auto v = read_integer<std::uint32_t>(require(key), "u32", reason);
  if (!reason.empty())
    fail(key, reason);
  return v;
}

double ArgReader::f64(std::string_view key) const {
  const Json& value = require(key);
  if (!value.is_number())
    fail(key, "invalid type: " + describe(value) + ", expected f64");
  return value.get<double>();
}

std::optional<double> ArgReader::optional_f64(std::string_view key) const {
  if (!args_.is_object())
    return std::nullopt;
  auto it = args_.find(key);
  if (it == args_.end() || it->is_null())
    return std::nullopt;
  if (!it->is_number())
    fail(key, "invalid type: " + describe(*it) + ", expected f64");
  return it->get<double>();
}

std::string ArgReader::text(std::string_view key) const {
  const Json& value = require(key);
  if (!value.is_string())
    fail(key, "invalid type: " + describe(value) + ", expected a string");
  return value.get<std::string>();
}

}  // namespace qv
