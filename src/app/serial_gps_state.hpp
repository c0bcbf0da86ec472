#pragma once

// The serial GPS state shared by the dispatcher (status test, disconnect) and the
// receiver (connect, reader thread): one atomic active flag plus the current
// connection, which owns its own stop signal.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace qv {

// One connection's life: the reader checks `stop` before every read, and marks
// `ended` once it has released the port.
struct SerialConnection {
  std::uint64_t id = 0;
  std::atomic<bool> stop{false};

  void mark_ended();
  // Blocks until the reader has marked the connection ended.
  void wait_ended();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool ended_ = false;
};

class SerialGpsState {
 public:
  bool active() const { return active_.load(); }

  // Clears the flag at once and signals the current connection's reader to stop.
  // Never waits for the reader.
  void disconnect();

  // Waits until the reader of the previous (already stopped) connection has ended,
  // so that its port is free. Returns at once when there is none.
  void wait_previous_reader();

  // Installs a new current connection and sets the flag. Returns the connection
  // for the reader thread. The caller has checked `active()` first.
  std::shared_ptr<SerialConnection> begin_connection();

  // Called by a reader that ends by itself or after its stop signal: clears the
  // flag only when `conn` is still the current connection, so an old reader never
  // ends a newer one. Marks `conn` ended.
  void reader_ended(const std::shared_ptr<SerialConnection>& conn);

  // The first half of `reader_ended`: clears the flag only when `conn` is still the
  // current connection, without marking it ended, for a reader that still has its
  // end to announce before a waiting connect may go on.
  void release(const std::shared_ptr<SerialConnection>& conn);

  // Withdraws a connection whose reader never started: the flag is cleared when
  // it is still current, and the connection is marked ended.
  void abandon(const std::shared_ptr<SerialConnection>& conn);

 private:
  std::atomic<bool> active_{false};
  std::mutex mutex_;
  std::shared_ptr<SerialConnection> current_;
  std::uint64_t next_id_ = 1;
};

}  // namespace qv
