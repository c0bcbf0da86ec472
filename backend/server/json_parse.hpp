#pragma once

// Outside JSON text (request bodies) read into the handlers' value type, with limits
// that keep the cost of a hostile body bounded.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace qvb {

using Json = nlohmann::ordered_json;

// Nesting deeper than this is refused: writing a value back out recurses once per
// level, so a deep enough body would overflow the request thread's stack.
inline constexpr int kMaxJsonDepth = 256;

// More values than this (array elements and object members, counted by their
// separators) are refused: a 16 MiB body of empty objects would hold 5.6 million,
// and building them costs seconds. The pages send batches of a few hundred rows.
inline constexpr std::size_t kMaxJsonValues = 1'000'000;

// Members of one object beyond this are refused. A row has one member per column and
// the pages' largest objects a few dozen; every lookup by name in the handlers is
// then bounded, however wide an object the body tries.
inline constexpr std::size_t kMaxJsonMembers = 10'000;

// Why `text` is refused before it is parsed (nesting deeper than kMaxJsonDepth, more
// than kMaxJsonValues values, an object with more than kMaxJsonMembers members), or
// nullopt. One pass over the text, brackets and commas inside strings not counted; it
// does not check that the text is JSON.
std::optional<std::string> json_refusal(std::string_view text);

// A request body (or other outside text) as JSON, members in the order sent (a name
// sent twice keeps its first place and its last value); discarded when it is not JSON
// (RFC 8259, strings valid UTF-8, numbers finite; a UTF-8 byte order mark before it
// is skipped) or json_refusal refuses it. Takes time linear in the text's length,
// whatever its shape. Integers become int64 when negative and uint64 otherwise while
// they fit, other numbers the nearest double, as nlohmann::json::parse reads them.
Json parse_json(std::string_view text);

}  // namespace qvb
