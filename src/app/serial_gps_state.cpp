/*
 * Hands the serial port from one reader thread to the next: a disconnect raises the stop signal,
 * the reader marks its connection ended, and the waiting connect then installs its own.
 */
#include "app/serial_gps_state.hpp"

namespace qv {

void SerialConnection::mark_ended() {
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
  }
  cv_.notify_all();
}

void SerialConnection::wait_ended() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [this] { return ended_; });
}

void SerialGpsState::disconnect() {
  std::lock_guard lock(mutex_);
  active_.store(false);
  if (current_)
    current_->stop.store(true);
}

void SerialGpsState::wait_previous_reader() {
  std::shared_ptr<SerialConnection> previous;
  {
    // Only the pointer is copied under the lock; waiting with it held would block the reader in
    // release() and neither could go on.
    std::lock_guard lock(mutex_);
    previous = current_;
  }
  if (previous)
    previous->wait_ended();
}

std::shared_ptr<SerialConnection> SerialGpsState::begin_connection() {
  auto conn = std::make_shared<SerialConnection>();
  std::lock_guard lock(mutex_);
  conn->id = next_id_++;
  current_ = conn;
  active_.store(true);
  return conn;
}

void SerialGpsState::reader_ended(const std::shared_ptr<SerialConnection>& conn) {
  release(conn);
  conn->mark_ended();
}

void SerialGpsState::release(const std::shared_ptr<SerialConnection>& conn) {
  std::lock_guard lock(mutex_);
  if (current_ == conn)
    active_.store(false);
}

void SerialGpsState::abandon(const std::shared_ptr<SerialConnection>& conn) {
  // Without the end mark, a later wait_previous_reader() would block forever on this connection,
  // which stays in current_.
  reader_ended(conn);
}

}  // namespace qv
