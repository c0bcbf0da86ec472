/*
 * Table test of how ArgReader turns one JSON argument into a typed value, and of the exact
 * ArgumentError text when it cannot. A row pairs a JSON document with a lambda that reads one key,
 * and with the message expected or nullptr. The loop parses the document, builds a reader for a
 * command named cmd and runs the lambda, so that no row depends on another.
 */
#include "app/args.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace qv {
namespace {

struct ArgCase {
  const char* args;
  // The accessors return different types, so the lambda itself compares the value; rows that
  // expect an error drop the result.
  std::function<void(const ArgReader&)> read;
  const char* error;  // nullptr: the read succeeds
};

// The integer rows sit on the range edges: -2147483648 is read as an i32, while 2147483648, one
// above the largest, is an invalid value. A number written as 1e3 is an invalid type although it
// is whole, because it parses as floating point and is shown as 1000.0. Null and a missing key
// fail a required read with different texts, but both give an empty optional.
TEST(ArgReader, TypeAndRangeRules) {
  const ArgCase cases[] = {
      {R"({"routeNumber":7})", [](const ArgReader& r) { EXPECT_EQ(r.i32("routeNumber"), 7); },
       nullptr},
      {R"({"routeNumber":-2147483648})",
       [](const ArgReader& r) { EXPECT_EQ(r.i32("routeNumber"), INT32_MIN); }, nullptr},
      {R"({"routeNumber":2147483648})", [](const ArgReader& r) { r.i32("routeNumber"); },
       "invalid args `routeNumber` for command `cmd`: invalid value: integer `2147483648`, "
       "expected i32"},
      {R"({"routeNumber":12.5})", [](const ArgReader& r) { r.i32("routeNumber"); },
       "invalid args `routeNumber` for command `cmd`: invalid type: floating point `12.5`, "
       "expected i32"},
      {R"({"routeNumber":1e3})", [](const ArgReader& r) { r.i32("routeNumber"); },
       "invalid args `routeNumber` for command `cmd`: invalid type: floating point `1000.0`, "
       "expected i32"},
      {R"({"routeNumber":null})", [](const ArgReader& r) { r.i32("routeNumber"); },
       "invalid args `routeNumber` for command `cmd`: invalid type: null, expected i32"},
      {R"({})", [](const ArgReader& r) { r.i32("routeNumber"); },
       "invalid args `routeNumber` for command `cmd`: command cmd missing required key "
       "routeNumber"},
      {R"({"baudRate":"9600"})", [](const ArgReader& r) { r.u32("baudRate"); },
       "invalid args `baudRate` for command `cmd`: invalid type: string \"9600\", expected u32"},
      {R"({"baudRate":-1})", [](const ArgReader& r) { r.u32("baudRate"); },
       "invalid args `baudRate` for command `cmd`: invalid value: integer `-1`, expected u32"},
      {R"({"baudRate":4294967295})",
       [](const ArgReader& r) { EXPECT_EQ(r.u32("baudRate"), 4294967295u); }, nullptr},
      {R"({"south":3})", [](const ArgReader& r) { EXPECT_EQ(r.f64("south"), 3.0); }, nullptr},
      {R"({"south":"3"})", [](const ArgReader& r) { r.f64("south"); },
       "invalid args `south` for command `cmd`: invalid type: string \"3\", expected f64"},
      {R"({"b":null})", [](const ArgReader& r) { EXPECT_FALSE(r.optional_f64("b")); }, nullptr},
      {R"({})", [](const ArgReader& r) { EXPECT_FALSE(r.optional_f64("b")); }, nullptr},
      {R"({"b":90.5})", [](const ArgReader& r) { EXPECT_EQ(r.optional_f64("b"), 90.5); }, nullptr},
      {R"({"b":true})", [](const ArgReader& r) { r.optional_f64("b"); },
       "invalid args `b` for command `cmd`: invalid type: boolean `true`, expected f64"},
      {R"({"json":"  x "})", [](const ArgReader& r) { EXPECT_EQ(r.text("json"), "  x "); },
       nullptr},
      {R"({"json":5})", [](const ArgReader& r) { r.text("json"); },
       "invalid args `json` for command `cmd`: invalid type: integer `5`, expected a string"},
      {R"([1])", [](const ArgReader& r) { r.text("json"); },
       "invalid args `json` for command `cmd`: command cmd missing required key json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    Json args = Json::parse(c.args);
    ArgReader reader("cmd", args);
    if (c.error == nullptr) {
      EXPECT_NO_THROW(c.read(reader));
    } else {
      try {
        c.read(reader);
        // Reached only when the read threw nothing. The failure is not fatal, so the remaining
        // rows still run.
        ADD_FAILURE() << "expected an argument error";
      } catch (const ArgumentError& e) {
        // Wrapped in std::string because two char pointers would be compared by address.
        EXPECT_EQ(std::string(e.what()), c.error);
      }
    }
  }
}

}  // namespace
}  // namespace qv
