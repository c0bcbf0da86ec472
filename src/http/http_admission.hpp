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
#include <optional>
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
// that hold their place without sending. A body waiting for the body budget stays
// listed as it was when it stopped being read: it holds its place and its share without
// moving, as a flood's would. A connection running its handler, writing its answer or
// waiting for a turn is not listed.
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

// Bytes of request bodies held at once: the memory each body takes for its bytes, which
// grows (doubling, up to its stated length) only as they arrive, so a declared length
// reserves almost nothing. Bytes that would pass the capacity wait (the body stops being
// read), and waiting bodies are served oldest first. A large body (one stated at
// `large_bytes` or more) is counted only while the bytes held stay within three quarters
// of the capacity: the last quarter is kept for small bodies, which never wait behind
// large ones, so a flood of large bodies leaves room for the small requests beside it.
// When every byte held belongs to a body still being read, the oldest of them gets its
// bytes whatever they come to, and so does a body when nothing is held: bodies never
// wait on one another in a circle, and the capacity is passed by one body's bytes at
// most.
class BodyBudget {
 public:
  using Ticket = std::uint64_t;  // a body's place in age order: lower is older

  // Bytes counted in the budget, given back when the share goes. Shares merge, so that
  // a body's bytes are one share however many times it took.
  class Share {
   public:
    Share() = default;
    Share(Share&& o) noexcept
        : budget_(std::exchange(o.budget_, nullptr)), bytes_(std::exchange(o.bytes_, 0)) {}
    Share& operator=(Share&& o) noexcept {
      if (this != &o) {
        release();
        budget_ = std::exchange(o.budget_, nullptr);
        bytes_ = std::exchange(o.bytes_, 0);
      }
      return *this;
    }
    ~Share() { release(); }
    std::size_t bytes() const { return bytes_; }
    // Takes `other`'s bytes over: they go back with this share's.
    void add(Share other);
    void release();

   private:
    friend class BodyBudget;
    Share(BodyBudget& budget, std::size_t bytes) : budget_(&budget), bytes_(bytes) {}
    BodyBudget* budget_ = nullptr;
    std::size_t bytes_ = 0;
  };

  // Called with the waiting bytes once they are counted; a waiter that lets the share go
  // gives them back.
  using Waiter = std::function<void(Share)>;

  BodyBudget(std::size_t capacity, std::size_t large_bytes)
      : capacity_(capacity), large_capacity_(capacity - capacity / 4), large_bytes_(large_bytes) {}

  // A body stated at `stated` bytes starts to be read.
  Ticket begin(std::size_t stated);
  // Counts `bytes` of body `ticket` (one being read) at once, or queues `waiter`
  // (nullopt). A body waits for one take at a time.
  std::optional<Share> take(Ticket ticket, std::size_t bytes, Waiter waiter);
  // The body is whole or given up: it leaves the age order (the bytes it holds count
  // from now on as a whole body's), and bytes it still waits for are no longer wanted
  // (its waiter is not called).
  void finish(Ticket ticket);
  std::size_t held() const;
  std::size_t waiting() const;

 private:
  struct Reading {
    bool large = false;
    std::size_t held = 0;  // counted for it while it is read
  };
  struct Wait {
    std::size_t bytes = 0;
    Waiter waiter;
  };
  using Granted = std::vector<std::pair<Share, Waiter>>;

  bool fits(Ticket ticket, const Reading& body, std::size_t bytes) const;
  void count(Ticket ticket, std::size_t bytes);
  // Counts the waiting bytes that now fit, oldest body first (under the lock), and
  // answers their waiters, to be called once the lock is let go.
  Granted grant();
  static void call(Granted granted);
  void give_back(std::size_t bytes);

  mutable std::mutex mutex_;
  const std::size_t capacity_;
  const std::size_t large_capacity_;
  const std::size_t large_bytes_;
  std::size_t held_ = 0;
  std::size_t held_reading_ = 0;  // of held_, by bodies still being read
  Ticket next_ = 0;
  std::map<Ticket, Reading> reading_;
  std::map<Ticket, Wait> waiting_[2];  // small bodies', large bodies'
};

// One request body's part in the budget, kept by its connection on the connection's own
// executor: its place in the age order while it is read, the bytes counted for it, and
// the one wait for more it may have. Whatever ends the body (closed for room, failed,
// given up by its client) gives back exactly what it holds; bytes granted to a wait that
// has ended go back as they arrive.
class BodyShare {
 public:
  // Bytes granted to the wait of the body with `ticket`.
  struct Grant {
    BodyBudget::Ticket ticket = 0;
    BodyBudget::Share share;
  };
  // Called on any thread; the grant is to be handed to granted() on the owner's executor.
  using Resume = std::function<void(Grant)>;

  BodyShare() = default;
  BodyShare(const BodyShare&) = delete;
  BodyShare& operator=(const BodyShare&) = delete;
  ~BodyShare() { end(); }

  // Gives back what an earlier body held, and starts a body stated at `stated` bytes.
  void begin(BodyBudget& budget, std::size_t stated);
  bool reading() const { return ticket_.has_value(); }
  bool waiting() const { return waiting_; }
  std::size_t held() const { return held_.bytes(); }
  // Counts `bytes` more at once (true), or waits for them (false) until `resume` is
  // called with them. A body that is not being read takes nothing (false, no wait).
  bool take(std::size_t bytes, Resume resume);
  // Bytes granted after a wait: held when this body still waits for them (true), else
  // given back.
  bool granted(Grant grant);
  // The body is whole: it leaves the age order and keeps its bytes.
  void whole();
  // Its bytes are handed on (to its handler), which gives them back when done.
  BodyBudget::Share hand_over() { return std::move(held_); }
  // Closed, failed or given up: leaves the age order, and every byte goes back.
  void end();

 private:
  BodyBudget* budget_ = nullptr;
  std::optional<BodyBudget::Ticket> ticket_;
  BodyBudget::Share held_;
  bool waiting_ = false;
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
