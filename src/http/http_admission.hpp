#pragma once

// Admission of requests: what a connection holds of the capacities that requests share
// (bytes of bodies, turns of large bodies' handlers), which connection makes room first
// at the connection bound, and when a head or a body counts as stalled. Bookkeeping
// only, no sockets: sessions call it from their own executors, so every class here is
// safe to share between threads. Callbacks ("waiters") are always called with no lock
// held.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "http/http_server.hpp"

namespace qvb::http {

using Clock = std::chrono::steady_clock;

// When a listed connection starts to count as idle, for making room:
// - one kept alive and waiting for its next request: from the start of the wait;
// - one reading a request head: head_grace after the head's first byte (a new
//   connection's first head: after the accept), since a client sends its head at once;
// - one reading a body: body_grace after the body's first awaited byte, put off by the
//   time its arrived bytes buy at body_min_rate, so a body that stops, or trickles
//   slower than that rate, falls behind a working one.
Clock::time_point wait_idle_from(Clock::time_point wait_began);
Clock::time_point head_idle_from(Clock::time_point head_began, const Limits& limits);
Clock::time_point body_idle_from(Clock::time_point body_began, std::size_t arrived,
                                 const Limits& limits);

// The connections that may be closed to make room at the connection bound, each listed
// with the time from which it counts as idle. The first to close is the one that counts
// as idle earliest, even when that time is still ahead: so a connection within its grace
// goes only when none has passed it, and a new client is never shut out by connections
// that hold their place without sending. A connection running its handler, writing its
// answer or waiting for a share of a capacity is not listed.
class Room {
 public:
  // Lists `who` as idle from `idle_from`, or moves it there when it is listed already.
  // `key` identifies it until it is unlisted (its address, say).
  void list(const void* key, std::weak_ptr<void> who, Clock::time_point idle_from);
  // Moves `key` to `idle_from` only when it is still listed; false when it is not.
  bool move(const void* key, Clock::time_point idle_from);
  void unlist(const void* key);
  // Takes the first to close off the list; null when no listed owner is alive.
  std::shared_ptr<void> take_first();

 private:
  using Order = std::multimap<Clock::time_point, std::pair<const void*, std::weak_ptr<void>>>;
  std::mutex mutex_;
  Order order_;
  std::unordered_map<const void*, Order::iterator> at_;
};

// Bytes of request bodies held at once. A body holds only what has arrived of it: each
// read's bytes are taken as they come, so a declared length reserves nothing, and a
// small body never waits behind large ones that are still on their way. Bytes that would
// pass the capacity wait (the body stops being read), and waiting bodies are served
// oldest first. The oldest body still being read always gets its bytes, and so does a
// body when nothing else is held: bodies never wait on one another in a circle, and the
// capacity is passed by one body's bytes at most.
class BodyBudget {
 public:
  using Ticket = std::uint64_t;  // a body's place in age order: lower is older
  // Called once the waiting bytes are counted; false hands them back (nothing waits).
  using Waiter = std::function<bool()>;

  explicit BodyBudget(std::size_t capacity) : capacity_(capacity) {}

  Ticket begin();
  // Counts `bytes` of body `ticket` at once (true), or queues `waiter` (false).
  bool take(Ticket ticket, std::size_t bytes, Waiter waiter);
  // The body is whole or given up: it leaves the age order, and bytes it still waits
  // for are no longer wanted (its waiter is not called).
  void finish(Ticket ticket);
  void give_back(std::size_t bytes);
  std::size_t held() const;

 private:
  bool fits(Ticket ticket, std::size_t bytes) const;
  // Counts the waiting bytes that now fit, oldest body first (under the lock), and
  // answers their waiters, to be called once the lock is let go.
  std::vector<std::pair<std::size_t, Waiter>> grant();
  void call(std::vector<std::pair<std::size_t, Waiter>> granted);

  mutable std::mutex mutex_;
  const std::size_t capacity_;
  std::size_t held_ = 0;
  Ticket next_ = 0;
  std::set<Ticket> reading_;
  std::map<Ticket, std::pair<std::size_t, Waiter>> waiting_;
};

// Turns to run large bodies' handlers, first come, first served, with a bounded queue.
class Turns {
 public:
  // Called with a turn; false hands it on (the request is gone).
  using Waiter = std::function<bool()>;
  enum class Taken { now, queued, full };

  Turns(std::size_t turns, std::size_t max_waiting)
      : turns_(std::max<std::size_t>(1, turns)), max_waiting_(max_waiting) {}

  // A turn at once, or `waiter` queued (its place in `*place`, for withdraw), or no room
  // in the queue.
  Taken take(Waiter waiter, std::uint64_t* place);
  // Takes a queued waiter out; false when it was handed its turn already.
  bool withdraw(std::uint64_t place);
  void give_back();
  std::size_t waiting() const;

 private:
  mutable std::mutex mutex_;
  const std::size_t turns_;
  const std::size_t max_waiting_;
  std::size_t running_ = 0;
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, Waiter> waiting_;
};

// A share of a capacity, given back when released.
class Held {
 public:
  Held() = default;
  explicit Held(std::function<void()> give_back) : give_back_(std::move(give_back)) {}
  Held(Held&& o) noexcept : give_back_(std::exchange(o.give_back_, nullptr)) {}
  Held& operator=(Held&& o) noexcept {
    if (this != &o) {
      release();
      give_back_ = std::exchange(o.give_back_, nullptr);
    }
    return *this;
  }
  ~Held() { release(); }
  explicit operator bool() const { return static_cast<bool>(give_back_); }
  void release() {
    if (auto f = std::exchange(give_back_, nullptr))
      f();
  }

 private:
  std::function<void()> give_back_;
};

}  // namespace qvb::http
