#pragma once

// HTTP/1.1 spoken by hand over loopback sockets, for tests of what a server does with
// clients that send part of a request, or stop, or hang up. Every wait is bounded.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qv::test {

// The longest wait for a state a test needs.
inline constexpr std::chrono::seconds kRawWait{20};

class Socket {
 public:
  explicit Socket(int fd = -1) : fd_(fd) {}
  Socket(Socket&& o) noexcept;
  Socket& operator=(Socket&& o) noexcept;
  ~Socket();
  int fd() const { return fd_; }

 private:
  int fd_;
};

// A connection that has sent `text` (closed on the server's side when refused).
Socket sent(std::uint16_t port, const std::string& text);

struct Reply {
  int status = 0;  // 0: closed (or nothing within kRawWait) before a whole reply came
  std::string head;
};

// Reads one reply whole: its head, then as many body bytes as it states.
Reply read_reply(const Socket& s);

// Whether the server has closed `s` (now, or within kRawWait when `wait`).
bool closed(const Socket& s, bool wait = true);

// How many of `sockets` the server has closed, once it has closed one (or kRawWait has
// passed).
std::size_t closed_any(const std::vector<Socket>& sockets);

// Waits until each of `sockets`, whose requests ask for "100 Continue", has been told
// to go on (so the server has read its head) or has been closed; kRawWait at most.
void await_continue(const std::vector<Socket>& sockets);

// A new client's connection once `request` on it has been answered with `status`; it
// is kept open. A client closed on accept tries again, until `wait` has passed (then
// the socket is empty).
Socket answered(std::uint16_t port, const std::string& request, int status,
                std::chrono::milliseconds wait = kRawWait);

// Sends `bytes` (spaces) to each of `sockets` every 50 ms, on a thread of its own, until
// destroyed; a socket whose peer does not read is skipped, as a client's sending stalls.
class Trickle {
 public:
  Trickle(const std::vector<Socket>& sockets, std::size_t bytes);
  ~Trickle();
  Trickle(const Trickle&) = delete;
  Trickle& operator=(const Trickle&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable stopped_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace qv::test
