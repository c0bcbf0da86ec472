#pragma once

// Command arguments, replies and event payloads are built with an insertion-ordered
// object type: several replies fix the order of their keys.
#include <nlohmann/json.hpp>

namespace qv {

using Json = nlohmann::ordered_json;

}  // namespace qv
