/*
 * Plays the client side of HTTP/1.1 byte by byte, with Socket owning each descriptor. A test
 * usually opens a connection through sent() or answered(), then lets read_reply(), closed() or
 * await_continue() observe what the server did with it. Waits are cut into polls of at most 100 ms
 * so that deadlines are noticed, while Trickle keeps sending from a second thread.
 */
#include "support/raw_http.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <utility>

#include "support/loopback.hpp"

namespace qv::test {

using Clock = std::chrono::steady_clock;

Socket::Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

Socket& Socket::operator=(Socket&& o) noexcept {
  // The target's old descriptor moves into `o` and is closed when `o` is destroyed, not at the
  // assignment itself.
  std::swap(fd_, o.fd_);
  return *this;
}

Socket::~Socket() {
  if (fd_ >= 0)
    ::close(fd_);
}

Socket sent(std::uint16_t port, const std::string& text) {
  Socket s(connect_to(port));
  if (s.fd() >= 0)
    ::send(s.fd(), text.data(), text.size(), MSG_NOSIGNAL);
  return s;
}

Reply read_reply(const Socket& s) {
  std::string bytes;
  const auto deadline = Clock::now() + kRawWait;
  std::size_t want = std::string::npos;
  while (Clock::now() < deadline) {
    // `want` stays npos, which no size reaches, until the head is complete. With the blank line at
    // offset 40 and "Content-Length: 5" it becomes 40 + 4 + 5 = 49; without a length before the
    // blank line the body counts as empty.
    if (const auto end = bytes.find("\r\n\r\n"); want == std::string::npos && end != bytes.npos) {
      const auto at = bytes.find("Content-Length: ");
      want = end + 4 + (at < end ? std::stoul(bytes.substr(at + 16)) : 0);
    }
    if (bytes.size() >= want)
      return {std::stoi(bytes.substr(9, 3)), bytes.substr(0, bytes.find("\r\n\r\n"))};
    pollfd p{s.fd(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0)
      continue;
    char buf[4096];
    const ssize_t n = ::recv(s.fd(), buf, sizeof buf, 0);
    if (n <= 0)
      break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  return {};
}

bool closed(const Socket& s, bool wait) {
  const auto deadline = Clock::now() + kRawWait;
  do {
    pollfd p{s.fd(), POLLIN, 0};
    if (::poll(&p, 1, wait ? 100 : 0) > 0) {
      char byte;
      // Peeking leaves the byte for a later read_reply(). Unread data therefore makes the socket
      // count as open, even if the peer has hung up behind it.
      if (::recv(s.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0)
        return true;
    }
  } while (wait && Clock::now() < deadline);
  return false;
}

std::size_t closed_any(const std::vector<Socket>& sockets) {
  const auto deadline = Clock::now() + kRawWait;
  std::size_t gone = 0;
  while (gone == 0 && Clock::now() < deadline) {
    std::vector<pollfd> p;
    for (const auto& s : sockets)
      p.push_back({s.fd(), POLLIN, 0});
    ::poll(p.data(), p.size(), 100);
    for (const auto& s : sockets)
      gone += closed(s, false);
  }
  return gone;
}

void await_continue(const std::vector<Socket>& sockets) {
  const std::string go_on = "HTTP/1.1 100 Continue\r\n\r\n";
  std::vector<std::string> got(sockets.size());
  std::vector<bool> done(sockets.size(), false);
  const auto deadline = Clock::now() + kRawWait;
  std::size_t left = sockets.size();
  while (left > 0 && Clock::now() < deadline) {
    std::vector<pollfd> p;
    // poll() ignores an entry with descriptor -1, so a finished socket cannot keep waking the
    // loop, and the indices of `p` and `sockets` still match.
    for (std::size_t i = 0; i < sockets.size(); ++i)
      p.push_back({done[i] ? -1 : sockets[i].fd(), POLLIN, 0});
    if (::poll(p.data(), p.size(), 100) <= 0)
      continue;
    for (std::size_t i = 0; i < sockets.size(); ++i) {
      if (done[i] || !(p[i].revents & (POLLIN | POLLHUP | POLLERR)))
        continue;
      char buf[256];
      // Never asks for more than the rest of the 25-byte interim reply: after 10 bytes, 15 are
      // left. Whatever follows it stays in the socket for read_reply().
      const std::size_t want = go_on.size() - std::min(go_on.size(), got[i].size());
      const ssize_t n = ::recv(sockets[i].fd(), buf, std::max<std::size_t>(1, want), 0);
      if (n > 0)
        got[i].append(buf, static_cast<std::size_t>(n));
      if (n <= 0 || got[i].size() >= go_on.size()) {
        done[i] = true;
        --left;
      }
    }
  }
}

Socket answered(std::uint16_t port, const std::string& request, int status,
                std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  while (Clock::now() < deadline) {
    Socket s = sent(port, request);
    if (read_reply(s).status == status)
      return s;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return Socket();
}

Trickle::Trickle(const std::vector<Socket>& sockets, std::size_t bytes) {
  if (bytes == 0)
    return;
  thread_ = std::thread([this, &sockets, part = std::string(bytes, ' ')] {
    // The lock is held while sending and given up only inside wait_for. `sockets` is captured by
    // reference, so the caller's vector must outlive this object.
    std::unique_lock lock(mutex_);
    while (!stop_) {
      for (const auto& s : sockets)
        ::send(s.fd(), part.data(), part.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      stopped_.wait_for(lock, std::chrono::milliseconds(50), [&] { return stop_; });
    }
  });
}

Trickle::~Trickle() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  stopped_.notify_all();
  if (thread_.joinable())
    thread_.join();
}

}  // namespace qv::test
