/*
 * Keeps the shared books for connections, body bytes and handler turns, each under its own mutex.
 * Room orders closable connections by idle time, which the idle functions compute. BodyShare draws
 * bytes from BodyBudget for one body; what does not fit is queued and counted later, when another
 * body finishes or gives bytes back. Turns passes a finished handler's turn to the next waiter.
 * Callbacks are picked under the lock and run after it is released, because they may call back in.
 */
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
  // At a minimum rate of 1000 bytes per second, 2500 arrived bytes put the time off by 2.5
  // seconds; the floor of 1 keeps a zero rate from dividing by zero.
  const auto bought = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
      static_cast<double>(arrived) /
      static_cast<double>(std::max<std::size_t>(1, limits.body_min_rate))));
  return body_began + limits.body_grace + bought;
}

void Room::list(const void* key, std::weak_ptr<void> who, Clock::time_point idle_from) {
  std::lock_guard lock(mutex_);
  if (auto it = at_.find(key); it != at_.end()) {
    // The time is the multimap's key and cannot change in place, so the entry is inserted anew;
    // other insertions and removals leave the iterators in at_ valid.
    order_.erase(it->second);
    at_.erase(it);
  }
  at_.emplace(key, order_.emplace(idle_from, std::pair{key, std::move(who)}));
}

bool Room::move(const void* key, Clock::time_point idle_from) {
  std::lock_guard lock(mutex_);
  const auto it = at_.find(key);
  // take_first() may have removed the key already; a connection picked for closing must not get
  // back on the list.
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

void BodyBudget::Share::add(Share other) {
  if (!other.budget_)
    return;
  budget_ = std::exchange(other.budget_, nullptr);
  bytes_ += std::exchange(other.bytes_, 0);
}

void BodyBudget::Share::release() {
  if (auto* budget = std::exchange(budget_, nullptr))
    budget->give_back(std::exchange(bytes_, 0));
  bytes_ = 0;
}

BodyBudget::Ticket BodyBudget::begin(std::size_t stated) {
  std::lock_guard lock(mutex_);
  reading_.emplace(next_, Reading{stated >= large_bytes_, 0});
  return next_++;
}

// Needs the lock and a ticket still in reading_. With a capacity of 100 and 70 held by whole
// bodies, a small body's 20 fit (90), while a large body's 20 do not, since its limit is 75.
bool BodyBudget::fits(Ticket ticket, const Reading& body, std::size_t bytes) const {
  // Bytes held by whole bodies come back as their handlers end; bytes held by bodies
  // still being read only as those bodies go on, so when they hold everything, the
  // oldest goes on.
  return held_ == 0 || held_ + bytes <= (body.large ? large_capacity_ : capacity_) ||
         (held_ <= held_reading_ && reading_.begin()->first == ticket);
}

void BodyBudget::count(Ticket ticket, std::size_t bytes) {
  held_ += bytes;
  held_reading_ += bytes;
  reading_.at(ticket).held += bytes;
}

std::optional<BodyBudget::Share> BodyBudget::take(Ticket ticket, std::size_t bytes, Waiter waiter) {
  std::lock_guard lock(mutex_);
  const auto body = reading_.find(ticket);
  if (body == reading_.end())
    return std::nullopt;
  // Behind an older waiting body of its kind, a body waits too: the oldest are served
  // first; a large body waits behind older small ones as well, a small one never behind
  // large ones.
  const auto older = [ticket](const std::map<Ticket, Wait>& w) {
    return !w.empty() && w.begin()->first < ticket;
  };
  const bool behind = older(waiting_[0]) || (body->second.large && older(waiting_[1]));
  if (!behind && fits(ticket, body->second, bytes)) {
    count(ticket, bytes);
    return Share(*this, bytes);
  }
  waiting_[body->second.large][ticket] = {bytes, std::move(waiter)};
  return std::nullopt;
}

// Example with capacity 100, limit 75 for large bodies and 60 held by whole bodies: large ticket 1
// wants 30 and is blocked (90 over 75), small ticket 2 gets its 20 (80), small ticket 3 wants 30
// (110) and ends the loop.
BodyBudget::Granted BodyBudget::grant() {
  Granted granted;
  bool large_blocked = false;
  for (;;) {
    auto& small = waiting_[0];
    auto& large = waiting_[1];
    const bool take_large = !large_blocked && !large.empty() &&
                            (small.empty() || large.begin()->first < small.begin()->first);
    if (!take_large && small.empty())
      break;
    auto& line = take_large ? large : small;
    const auto first = line.begin();
    if (!fits(first->first, reading_.at(first->first), first->second.bytes)) {
      // A small body that does not fit leaves no room for any younger body, small or
      // large; a large one may leave room for small ones.
      if (!take_large)
        break;
      large_blocked = true;
      continue;
    }
    count(first->first, first->second.bytes);
    granted.emplace_back(Share(*this, first->second.bytes), std::move(first->second.waiter));
    line.erase(first);
  }
  return granted;
}

void BodyBudget::finish(Ticket ticket) {
  Granted granted;
  {
    std::lock_guard lock(mutex_);
    const auto body = reading_.find(ticket);
    if (body == reading_.end())
      return;
    // The body's bytes stay in held_ until its share goes; leaving held_reading_ marks them as a
    // whole body's, and another body may now be the oldest, so waits are tried again.
    held_reading_ -= body->second.held;
    waiting_[body->second.large].erase(ticket);
    reading_.erase(body);
    granted = grant();
  }
  call(std::move(granted));
}

void BodyBudget::give_back(std::size_t bytes) {
  Granted granted;
  {
    std::lock_guard lock(mutex_);
    held_ -= bytes;
    granted = grant();
  }
  call(std::move(granted));
}

void BodyBudget::call(Granted granted) {
  for (auto& [share, waiter] : granted)
    waiter(std::move(share));
}

std::size_t BodyBudget::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

std::size_t BodyBudget::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_[0].size() + waiting_[1].size();
}

void BodyShare::begin(BodyBudget& budget, std::size_t stated) {
  end();
  budget_ = &budget;
  ticket_ = budget.begin(stated);
}

bool BodyShare::take(std::size_t bytes, Resume resume) {
  if (!ticket_ || waiting_)
    return false;
  auto share = budget_->take(*ticket_, bytes,
                             [ticket = *ticket_, resume = std::move(resume)](BodyBudget::Share s) {
                               resume(Grant{ticket, std::move(s)});
                             });
  if (share) {
    held_.add(std::move(*share));
    return true;
  }
  // The waiter may already have run on another thread, so resume must pass the grant to the
  // owner's executor, where granted() comes after this line.
  waiting_ = true;
  return false;
}

bool BodyShare::granted(Grant grant) {
  // A grant for ticket 7 that arrives once body 9 has begun is refused by the ticket test.
  if (!waiting_ || !ticket_ || grant.ticket != *ticket_)
    return false;  // the share goes back with `grant`
  waiting_ = false;
  held_.add(std::move(grant.share));
  return true;
}

void BodyShare::whole() {
  waiting_ = false;
  if (ticket_)
    budget_->finish(*std::exchange(ticket_, std::nullopt));
}

void BodyShare::end() {
  // The body leaves the age order first: releasing before that would lower held_ but not
  // held_reading_, and fits() could take bytes of whole bodies for bytes still being read.
  whole();
  held_.release();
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
  // A waiter that refuses leaves the turn unused, so it is handed to the next one, or running_
  // drops once the queue is empty.
  if (!next())
    give_back();
}

std::size_t Turns::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

}  // namespace qvb::http
