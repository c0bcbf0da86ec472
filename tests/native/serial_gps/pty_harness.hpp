#pragma once

// Test fixtures for the serial reader: a real pseudo-terminal pair standing in for a
// receiver, an event recorder, and the dispatcher with its application context and a
// log file in a temporary folder.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app_context.hpp"
#include "app/dispatcher.hpp"
#include "support/temp_home.hpp"

namespace qv::test {

using namespace std::chrono_literals;

// A pty pair whose slave side is raw, so that carriage returns reach the reader as
// sent. The test writes the receiver's bytes to the master side.
class PtyPair {
 public:
  PtyPair();
  ~PtyPair();
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  const std::string& path() const { return path_; }
  // The test's own descriptor of the slave side, opened before the reader's.
  int slave_fd() const { return slave_; }
  void write(std::string_view bytes) const;
  // Waits until the reader has taken every byte written so far (bounded).
  bool drained(std::chrono::milliseconds limit = 5000ms) const;
  // The receiver goes away: the reader sees the end of the stream.
  void close_master();

 private:
  int master_ = -1;
  int slave_ = -1;  // kept open so the queue of unread input can be measured
  std::string path_;
};

// Records events in order; safe to call from the reader thread.
class EventRecorder {
 public:
  void operator()(const std::string& name, const std::string& payload);
  // Waits until `count` events named `name` have arrived.
  bool wait_for(const std::string& name, std::size_t count = 1,
                std::chrono::milliseconds limit = 5000ms);
  std::vector<std::pair<std::string, std::string>> all();
  std::vector<std::string> payloads(const std::string& name);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> events_;
};

// The application's dispatcher and context with the log going to a temporary file.
class SerialHarness {
 public:
  SerialHarness();
  ~SerialHarness();  // stops any connection and waits for its reader

  CommandResult call(const std::string& name, const Json& args = Json::object());
  CommandResult connect(const std::string& port, std::uint32_t baud = 9600);
  bool active() { return call("is_serial_gps_active").value() == Json(true); }
  // The log lines written so far (without their time stamps).
  std::vector<std::string> log_lines() const;
  std::size_t count_log(std::string_view needle) const;

  TempHome home;
  EventRecorder events;
  SerialGpsState serial;
  AppContext app;
  Dispatcher dispatcher;

 private:
  std::filesystem::path log_file_;
};

}  // namespace qv::test
