/*
 * Limits how many calls run at once and lines up the rest per address, serving the addresses in
 * rotation. take() either starts a call at once or parks it on a condition variable; a Turn that
 * ends calls give_back(), which passes the running slot straight to the next waiter. The counts,
 * lines and waiter states are shared under one mutex, and an address stands in next_ exactly once
 * while its line is not empty.
 */
#include "credential_gate.hpp"

#include <algorithm>

namespace qvb {

CredentialGate::CredentialGate(std::size_t running, std::size_t waiting,
                               std::chrono::milliseconds wait_limit)
    : running_limit_(std::max<std::size_t>(1, running)),
      waiting_limit_(waiting),
      wait_limit_(wait_limit) {}

CredentialGate::Turn& CredentialGate::Turn::operator=(Turn&& other) noexcept {
  if (this != &other) {
    if (gate_)
      gate_->give_back();
    gate_ = std::exchange(other.gate_, nullptr);
  }
  return *this;
}

CredentialGate::Turn::~Turn() {
  if (gate_)
    gate_->give_back();
}

std::optional<CredentialGate::Turn> CredentialGate::take(const std::string& address) {
  std::unique_lock lock(mutex_);
  // Testing waiting_ too keeps a newcomer from overtaking calls already in line.
  if (running_ < running_limit_ && waiting_ == 0) {
    ++running_;
    return Turn(this);
  }
  auto& own = lines_[address];
  if (waiting_ >= waiting_limit_) {
    auto busiest = lines_.end();
    for (auto it = lines_.begin(); it != lines_.end(); ++it)
      if (busiest == lines_.end() || it->second.size() > busiest->second.size())
        busiest = it;
    // Taking the place of a call from a line only one longer would just swap the two.
    if (busiest == lines_.end() || busiest->second.size() <= own.size() + 1) {
      if (own.empty())
        lines_.erase(address);
      return std::nullopt;
    }
    // The busiest line has at least two calls here, so it keeps one and its place in next_ stays
    // valid.
    Waiter* pushed_out = busiest->second.back();
    busiest->second.pop_back();
    --waiting_;
    pushed_out->state = Waiter::State::refused;
    pushed_out->woken.notify_one();
  }
  Waiter waiter;
  if (own.empty())
    next_.push_back(address);
  own.push_back(&waiter);
  ++waiting_;
  const bool settled = waiter.woken.wait_for(
      lock, wait_limit_, [&] { return waiter.state != Waiter::State::waiting; });
  if (!settled) {
    leave_line(address, &waiter);
    return std::nullopt;
  }
  if (waiter.state == Waiter::State::refused)
    return std::nullopt;
  // running_ is not raised, since give_back() left the slot counted when it granted it.
  return Turn(this);
}

std::size_t CredentialGate::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

// Hands the turn to the oldest call of the next address in line, which then goes to
// the back of the serving order if it has more waiting.
void CredentialGate::give_back() {
  std::lock_guard lock(mutex_);
  if (next_.empty()) {
    --running_;
    return;
  }
  const std::string address = std::move(next_.front());
  next_.pop_front();
  auto line = lines_.find(address);
  Waiter* waiter = line->second.front();
  line->second.pop_front();
  --waiting_;
  if (line->second.empty())
    lines_.erase(line);
  else
    next_.push_back(address);
  // The waiter lives on the stack of take(), which cannot return until this lock is released, so
  // it is still valid at the notify.
  waiter->state = Waiter::State::granted;
  waiter->woken.notify_one();
}

void CredentialGate::leave_line(const std::string& address, Waiter* waiter) {
  auto line = lines_.find(address);
  line->second.erase(std::find(line->second.begin(), line->second.end(), waiter));
  --waiting_;
  if (line->second.empty()) {
    lines_.erase(line);
    next_.erase(std::find(next_.begin(), next_.end(), address));
  }
}

}  // namespace qvb
