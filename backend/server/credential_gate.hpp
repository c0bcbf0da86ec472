#pragma once

// Turns for the calls that check a password or a PIN. Each check costs the database
// tens of milliseconds of a core, and it costs the same for a name that no team has;
// a flood of them would otherwise hold every database connection while every other
// request waits behind it. So such calls run a few at a time; those past that wait in
// a bounded line, and the next turn goes to each client address in turn, not to the
// first come: an address that sends thousands of calls a second waits behind its own,
// while a call from another address is served within a turn or two. When the line is
// full, a call from an address with fewer waiting than the busiest one takes the place
// of the busiest one's newest; any other call is refused at once.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace qvb {

class CredentialGate {
 public:
  // `running` calls hold a turn at once, `waiting` more wait in line, each at most
  // `wait_limit`.
  CredentialGate(std::size_t running, std::size_t waiting, std::chrono::milliseconds wait_limit);
  CredentialGate(const CredentialGate&) = delete;
  CredentialGate& operator=(const CredentialGate&) = delete;

  // Held while the call runs; handed on to the next in line when it ends.
  class Turn {
   public:
    Turn(Turn&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    Turn& operator=(Turn&& other) noexcept;
    ~Turn();

   private:
    friend class CredentialGate;
    explicit Turn(CredentialGate* gate) : gate_(gate) {}
    CredentialGate* gate_;
  };

  // A turn for a call from `address`: at once when one is free, else once it has
  // waited its turn. Nothing when the line is full, when the call lost its place to a
  // less busy address, or when it waited past the limit.
  std::optional<Turn> take(const std::string& address);

  std::size_t waiting_limit() const { return waiting_limit_; }
  // Calls in line now.
  std::size_t waiting() const;

 private:
  struct Waiter {
    enum class State { waiting, granted, refused } state = State::waiting;
    std::condition_variable woken;
  };

  void give_back();
  void leave_line(const std::string& address, Waiter* waiter);

  const std::size_t running_limit_;
  const std::size_t waiting_limit_;
  const std::chrono::milliseconds wait_limit_;
  mutable std::mutex mutex_;
  std::size_t running_ = 0;
  std::size_t waiting_ = 0;
  std::unordered_map<std::string, std::deque<Waiter*>> lines_;  // oldest first
  std::deque<std::string> next_;  // the addresses with calls waiting, in serving order
};

}  // namespace qvb
