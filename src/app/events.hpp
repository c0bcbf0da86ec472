#pragma once

#include <functional>
#include <string>

namespace qv {

// Sends a named event with a serialized JSON payload to every page of the window.
// Safe to call from any thread.
using EventSink = std::function<void(const std::string& name, const std::string& payload_json)>;

}  // namespace qv
