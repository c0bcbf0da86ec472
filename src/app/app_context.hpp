#pragma once

// The application handle that command bodies receive: where the app's folders are,
// how to send events to the pages, the task runtime and the shared serial state.
// It knows nothing of the window or the web view.

#include <string>

#include "app/events.hpp"
#include "app/serial_gps_state.hpp"
#include "app/settings.hpp"
#include "app/task_runtime.hpp"

namespace qv {

struct AppContext {
  std::string identifier;  // reverse-domain application identifier
  EventSink events;
  TaskRuntime* tasks = nullptr;
  SerialGpsState* serial = nullptr;
  Settings settings;
};

}  // namespace qv
