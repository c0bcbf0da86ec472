#include "http/http_admission.hpp"

namespace qvb::http {

Clock::time_point wait_idle_from(Clock::time_point wait_began) {
  return wait_began;
}

Clock::time_point head_idle_from(Clock::time_point head_began, const Limits& limits) {
  return head_began + limits.head_grace;
}

Clock::time_point body_idle_from(Clock::time_point body_began, std::size_t arrived,
                                 const Limits& limits) {
  const auto bought = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
      static_cast<double>(arrived) /
      static_cast<double>(std::max<std::size_t>(1, limits.body_min_rate))));
  return body_began + limits.body_grace + bought;
}

void Room::list(const void* key, std::weak_ptr<void> who, Clock::time_point idle_from) {
  std::lock_guard lock(mutex_);
  if (auto it = at_.find(key); it != at_.end()) {
    order_.erase(it->second);
    at_.erase(it);
  }
  at_.emplace(key, order_.emplace(idle_from, std::pair{key, std::move(who)}));
}

bool Room::move(const void* key, Clock::time_point idle_from) {
  std::lock_guard lock(mutex_);
  const auto it = at_.find(key);
  if (it == at_.end())
    return false;
  auto who = std::move(it->second->second.second);
  order_.erase(it->second);
  it->second = order_.emplace(idle_from, std::pair{key, std::move(who)});
  return true;
}

void Room::unlist(const void* key) {
  std::lock_guard lock(mutex_);
  if (auto it = at_.find(key); it != at_.end()) {
    order_.erase(it->second);
    at_.erase(it);
  }
}

std::shared_ptr<void> Room::take_first() {
  std::lock_guard lock(mutex_);
  while (!order_.empty()) {
    auto [key, who] = std::move(order_.begin()->second);
    order_.erase(order_.begin());
    at_.erase(key);
    if (auto owner = who.lock())
      return owner;
  }
  return nullptr;
}

BodyBudget::Ticket BodyBudget::begin() {
  std::lock_guard lock(mutex_);
  reading_.insert(next_);
  return next_++;
}

bool BodyBudget::fits(Ticket ticket, std::size_t bytes) const {
  return held_ == 0 || held_ + bytes <= capacity_ ||
         (!reading_.empty() && *reading_.begin() == ticket);
}

bool BodyBudget::take(Ticket ticket, std::size_t bytes, Waiter waiter) {
  std::lock_guard lock(mutex_);
  // Behind an older waiting body, a younger one waits too: the oldest are served first.
  if ((waiting_.empty() || waiting_.begin()->first > ticket) && fits(ticket, bytes)) {
    held_ += bytes;
    return true;
  }
  waiting_[ticket] = {bytes, std::move(waiter)};
  return false;
}

std::vector<std::pair<std::size_t, BodyBudget::Waiter>> BodyBudget::grant() {
  std::vector<std::pair<std::size_t, Waiter>> granted;
  while (!waiting_.empty() && fits(waiting_.begin()->first, waiting_.begin()->second.first)) {
    held_ += waiting_.begin()->second.first;
    granted.push_back(std::move(waiting_.begin()->second));
    waiting_.erase(waiting_.begin());
  }
  return granted;
}

void BodyBudget::finish(Ticket ticket) {
  std::vector<std::pair<std::size_t, Waiter>> granted;
  {
    std::lock_guard lock(mutex_);
    reading_.erase(ticket);
    waiting_.erase(ticket);
    granted = grant();
  }
  call(std::move(granted));
}

void BodyBudget::give_back(std::size_t bytes) {
  std::vector<std::pair<std::size_t, Waiter>> granted;
  {
    std::lock_guard lock(mutex_);
    held_ -= bytes;
    granted = grant();
  }
  call(std::move(granted));
}

void BodyBudget::call(std::vector<std::pair<std::size_t, Waiter>> granted) {
  for (auto& [bytes, waiter] : granted)
    if (!waiter())
      give_back(bytes);
}

std::size_t BodyBudget::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

Turns::Taken Turns::take(Waiter waiter, std::uint64_t* place) {
  std::lock_guard lock(mutex_);
  if (waiting_.empty() && running_ < turns_) {
    ++running_;
    return Taken::now;
  }
  if (waiting_.size() >= max_waiting_)
    return Taken::full;
  *place = next_++;
  waiting_.emplace(*place, std::move(waiter));
  return Taken::queued;
}

bool Turns::withdraw(std::uint64_t place) {
  std::lock_guard lock(mutex_);
  return waiting_.erase(place) > 0;
}

void Turns::give_back() {
  Waiter next;
  {
    std::lock_guard lock(mutex_);
    if (waiting_.empty()) {
      --running_;
      return;
    }
    // The turn passes straight to the first waiter.
    next = std::move(waiting_.begin()->second);
    waiting_.erase(waiting_.begin());
  }
  if (!next())
    give_back();
}

std::size_t Turns::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

}  // namespace qvb::http
