#pragma once

// JSON text written straight into a buffer, for replies too large to be worth building
// as a Json value first. Every piece comes out byte for byte as Json::dump writes the
// same value (compact, no ASCII escaping, invalid UTF-8 replaced), so a reply written
// here reads and compares like one dumped from a Json value.

#include <string>
#include <string_view>

namespace qv {

// A number as the Json writer renders a float: its shortest round-trip form, with
// ".0" after a whole number; null when it is not finite.
void append_json_number(std::string& out, double value);

// A string with its quotes, escaped as the Json writer escapes it.
void append_json_string(std::string& out, std::string_view text);

}  // namespace qv
