#pragma once

// One open serial port on Linux: a terminal device under /dev, opened for reading and
// writing without sharing, set to raw 8N1 without flow control, with DTR and RTS
// off. Reads wait up to a time-out for the first byte.

#include <cstdint>
#include <string>
#include <variant>

#include "serial_gps/line_reader.hpp"

namespace qv::serial_gps {

inline constexpr int kSerialReadTimeoutMs = 2000;

class SerialPort {
 public:
  // Opens `name`, which must be a path under /dev naming a serial or pseudo-terminal
  // device; nothing else is opened. The error is the system's text for the failure.
  static std::variant<SerialPort, std::string> open(const std::string& name,
                                                    std::uint32_t baud_rate);

  SerialPort(SerialPort&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  SerialPort& operator=(SerialPort&& other) noexcept;
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;
  ~SerialPort() { close(); }

  // Waits up to `timeout_ms` for the first byte, then returns what has arrived.
  // Interrupted system calls are retried.
  ReadOutcome read(char* buffer, std::size_t capacity, int timeout_ms = kSerialReadTimeoutMs);

  // Gives up exclusive use and closes; safe to call twice.
  void close() noexcept;

 private:
  explicit SerialPort(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Sets a baud rate outside the standard table (termios2 with BOTHER). Returns 0 or
// an errno value. Kept in its own file: <asm/termbits.h> clashes with <termios.h>.
int set_custom_baud_rate(int fd, std::uint32_t baud_rate) noexcept;

}  // namespace qv::serial_gps
