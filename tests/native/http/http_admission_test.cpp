#include "http/http_admission.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace qvb::http {
namespace {

using namespace std::chrono_literals;

enum class Kind { wait, head, body };

struct Listed {
  const char* name;
  Kind kind;
  Clock::duration began;  // before now
  std::size_t arrived = 0;
};

Clock::time_point idle_from(const Listed& l, Clock::time_point now, const Limits& limits) {
  const auto began = now - l.began;
  switch (l.kind) {
    case Kind::wait:
      return wait_idle_from(began);
    case Kind::head:
      return head_idle_from(began, limits);
    case Kind::body:
      return body_idle_from(began, l.arrived, limits);
  }
  return began;
}

// At the connection bound, the connection that counts as idle earliest makes room:
// waits at once, heads and bodies after their grace, a body put off by what it has
// sent, so a stalled or trickling body goes before a working connection.
TEST(HttpAdmissionRoom, ClosesFirstTheConnectionIdleEarliest) {
  Limits limits;
  limits.head_grace = 2s;
  limits.body_grace = 2s;
  limits.body_min_rate = 64 * 1024;
  struct Case {
    std::vector<Listed> listed;
    std::string first;
  };
  const Case cases[] = {
      {{{"waiting", Kind::wait, 1s}, {"head within its grace", Kind::head, 0s}}, "waiting"},
      {{{"waiting", Kind::wait, 1s}, {"head past its grace", Kind::head, 5s}},
       "head past its grace"},
      {{{"waiting", Kind::wait, 1s}, {"body that sent nothing", Kind::body, 10s}},
       "body that sent nothing"},
      {{{"head within its grace", Kind::head, 0s}, {"trickling body", Kind::body, 10s, 100}},
       "trickling body"},
      {{{"working body", Kind::body, 10s, 10u << 20}, {"waiting", Kind::wait, 0s}}, "waiting"},
      {{{"working body", Kind::body, 1s, 1u << 20}, {"new body within its grace", Kind::body, 0s}},
       "new body within its grace"},
      {{{"working body", Kind::body, 10s, 10u << 20}, {"head within its grace", Kind::head, 0s}},
       "head within its grace"},
  };
  const auto now = Clock::now();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    Room room;
    std::vector<std::shared_ptr<std::string>> owners;
    for (const auto& l : c.listed) {
      owners.push_back(std::make_shared<std::string>(l.name));
      room.list(owners.back().get(), owners.back(), idle_from(l, now, limits));
    }
    const auto first = std::static_pointer_cast<std::string>(room.take_first());
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, c.first);
  }
}

// A connection moved, unlisted or gone is not closed for room.
TEST(HttpAdmissionRoom, KeepsItsListCurrent) {
  const auto now = Clock::now();
  Room room;
  auto a = std::make_shared<int>(1), b = std::make_shared<int>(2), c = std::make_shared<int>(3);
  room.list(a.get(), a, now);
  room.list(b.get(), b, now + 1s);
  room.list(c.get(), c, now + 2s);
  EXPECT_TRUE(room.move(a.get(), now + 3s));
  room.unlist(b.get());
  EXPECT_FALSE(room.move(b.get(), now));
  EXPECT_EQ(room.take_first(), c);
  a.reset();
  EXPECT_EQ(room.take_first(), nullptr);
}

// A waiter that records its calls, and answers `wanted`.
struct Calls {
  std::vector<int> order;
  std::function<bool()> waiter(int id, bool wanted = true) {
    return [this, id, wanted] {
      order.push_back(id);
      return wanted;
    };
  }
};

// Bodies' waits for the budget: records the order they are granted in, and keeps the
// shares of those that still want them.
struct Waits {
  std::vector<int> order;
  std::vector<BodyBudget::Share> kept;
  BodyBudget::Waiter waiter(int id, bool wanted = true) {
    return [this, id, wanted](BodyBudget::Share share) {
      order.push_back(id);
      if (wanted)
        kept.push_back(std::move(share));
    };
  }
};

constexpr std::size_t kSmall = 10;  // a stated length below kLarge
constexpr std::size_t kLarge = 1000;

// A stated length holds nothing: only bytes that came are counted, so a small body is
// taken at once beside older bodies that have sent little.
TEST(HttpAdmissionBodyBudget, CountsOnlyWhatHasArrived) {
  BodyBudget budget(100, kLarge);
  Waits waits;
  const auto old1 = budget.begin(kSmall), old2 = budget.begin(kSmall), small = budget.begin(kSmall);
  auto a = budget.take(old1, 30, waits.waiter(1));
  auto b = budget.take(old2, 30, waits.waiter(2));
  auto c = budget.take(small, 10, waits.waiter(3));
  EXPECT_TRUE(a && b && c);
  EXPECT_EQ(budget.held(), 70u);
  EXPECT_TRUE(waits.order.empty());
}

// Bytes past the capacity wait, and are counted oldest body first as room returns; when
// every byte held belongs to a body still being read, the oldest gets its bytes, so
// bodies never wait in a circle.
TEST(HttpAdmissionBodyBudget, ServesWaitersOldestFirstAndNeverInACircle) {
  BodyBudget budget(100, kLarge);
  Waits waits;
  const auto a = budget.begin(kSmall), b = budget.begin(kSmall), c = budget.begin(kSmall);
  auto first = budget.take(a, 50, waits.waiter(1));
  auto second = budget.take(b, 50, waits.waiter(2));
  EXPECT_FALSE(budget.take(c, 10, waits.waiter(3)));
  EXPECT_FALSE(budget.take(b, 10, waits.waiter(2)));
  // The oldest passes the capacity rather than wait for bodies that wait for it.
  auto more = budget.take(a, 10, waits.waiter(1));
  ASSERT_TRUE(first && second && more);
  budget.finish(a);
  first->release();
  more->release();
  EXPECT_EQ(waits.order, (std::vector<int>{2, 3}));
  EXPECT_EQ(budget.held(), 70u);
}

// A body given up takes its waiting bytes with it; bytes its waiter no longer wants go
// to the next.
TEST(HttpAdmissionBodyBudget, DropsTheWaitsOfBodiesGivenUp) {
  BodyBudget budget(100, kLarge);
  Waits waits;
  const auto a = budget.begin(kSmall), b = budget.begin(kSmall), c = budget.begin(kSmall),
             d = budget.begin(kSmall);
  auto all = budget.take(a, 100, waits.waiter(1));
  EXPECT_FALSE(budget.take(b, 50, waits.waiter(2)));
  EXPECT_FALSE(budget.take(c, 50, waits.waiter(3, false)));
  EXPECT_FALSE(budget.take(d, 50, waits.waiter(4)));
  budget.finish(b);
  budget.finish(a);
  all.reset();
  EXPECT_EQ(waits.order, (std::vector<int>{3, 4}));
  EXPECT_EQ(budget.held(), 50u);
}

// Large bodies fill three quarters of the capacity at most: small bodies are counted
// beside them at once, never behind a large one that waits, while large ones wait
// behind older small ones too.
TEST(HttpAdmissionBodyBudget, KeepsRoomForSmallBodiesBesideLargeOnes) {
  BodyBudget budget(100, kLarge);
  Waits waits;
  const auto large1 = budget.begin(kLarge), large2 = budget.begin(kLarge),
             small1 = budget.begin(kSmall), small2 = budget.begin(kSmall),
             large3 = budget.begin(kLarge);
  auto held = budget.take(large1, 70, waits.waiter(1));
  ASSERT_TRUE(held);
  EXPECT_FALSE(budget.take(large2, 10, waits.waiter(2)));
  auto small = budget.take(small1, 25, waits.waiter(3));
  ASSERT_TRUE(small) << "a small body waits behind a large one";
  EXPECT_FALSE(budget.take(small2, 10, waits.waiter(4)));
  EXPECT_FALSE(budget.take(large3, 1, waits.waiter(5)));
  budget.finish(small1);
  small.reset();
  // Small bodies first: a large body waits behind the older small one.
  EXPECT_EQ(waits.order, (std::vector<int>{4}));
  budget.finish(large1);
  held.reset();
  EXPECT_EQ(waits.order, (std::vector<int>{4, 2, 5}));
  EXPECT_EQ(budget.held(), 21u);
}

// While a whole body holds bytes, which come back once its handler ends, no body passes
// the capacity: it is passed by one body's bytes at most, however many bodies become
// whole over it.
TEST(HttpAdmissionBodyBudget, PassesTheCapacityByOneBodyAtMost) {
  BodyBudget budget(100, kLarge);
  Waits waits;
  const auto a = budget.begin(kSmall), b = budget.begin(kSmall), c = budget.begin(kSmall);
  auto whole = budget.take(a, 60, waits.waiter(1));
  budget.finish(a);
  auto part = budget.take(b, 30, waits.waiter(2));
  ASSERT_TRUE(whole && part);
  EXPECT_FALSE(budget.take(b, 50, waits.waiter(2)))
      << "the oldest body being read passes the capacity beside a whole one";
  EXPECT_FALSE(budget.take(c, 21, waits.waiter(3)));
  whole.reset();
  EXPECT_EQ(waits.order, (std::vector<int>{2}));
  EXPECT_EQ(budget.held(), 80u);
  // Now only bodies being read hold bytes: the oldest goes on past the capacity.
  auto past = budget.take(b, 50, waits.waiter(2));
  ASSERT_TRUE(past);
  EXPECT_EQ(budget.held(), 130u);
  // Whole, it holds them until its handler ends: the next body waits for them.
  budget.finish(b);
  EXPECT_EQ(waits.order, (std::vector<int>{2}));
  EXPECT_EQ(budget.waiting(), 1u);
}

// Each way a body ends gives back exactly what it held: once every body has ended the
// count is where it started, and no wait is left for a body that will never be served
// (a new body takes the whole capacity at once).
TEST(HttpAdmissionBodyShare, EveryPathGivesBackWhatTheBodyHeld) {
  struct Path {
    const char* name;
    // What befalls the body `b`, which holds 10 and waits for 50 more beside `a`, which
    // holds the rest of the capacity; `grants` gets the grant of its wait, if one came.
    // `a` ends after this.
    std::function<void(BodyShare& b, std::vector<BodyShare::Grant>& grants, BodyShare& a,
                       BodyBudget& budget)>
        then;
  };
  const Path paths[] = {
      {"granted after a wait, then handled",
       [](BodyShare& b, std::vector<BodyShare::Grant>& grants, BodyShare& a, BodyBudget&) {
         a.end();
         ASSERT_EQ(grants.size(), 1u);
         EXPECT_TRUE(b.granted(std::move(grants.back())));
         EXPECT_EQ(b.held(), 60u);
         b.whole();
         b.hand_over().release();
       }},
      {"granted after a wait, then failed",
       [](BodyShare& b, std::vector<BodyShare::Grant>& grants, BodyShare& a, BodyBudget&) {
         a.end();
         ASSERT_EQ(grants.size(), 1u);
         EXPECT_TRUE(b.granted(std::move(grants.back())));
         b.end();
       }},
      {"closed for room while it waits",
       [](BodyShare& b, std::vector<BodyShare::Grant>&, BodyShare&, BodyBudget&) { b.end(); }},
      {"closed for room after its grant, before the grant reached it",
       [](BodyShare& b, std::vector<BodyShare::Grant>& grants, BodyShare& a, BodyBudget&) {
         a.end();
         b.end();
         ASSERT_EQ(grants.size(), 1u);
         EXPECT_FALSE(b.granted(std::move(grants.back())));
         EXPECT_FALSE(b.take(10, [](BodyShare::Grant) {})) << "a read after the end takes bytes";
         EXPECT_FALSE(b.waiting());
       }},
      {"a grant reaching the connection's next body",
       [](BodyShare& b, std::vector<BodyShare::Grant>& grants, BodyShare& a, BodyBudget& budget) {
         a.end();
         ASSERT_EQ(grants.size(), 1u);
         auto old = std::move(grants.back());
         grants.clear();
         b.end();
         b.begin(budget, kSmall);
         EXPECT_FALSE(
             b.take(200, [&grants](BodyShare::Grant g) { grants.push_back(std::move(g)); }));
         EXPECT_FALSE(b.granted(std::move(old)));
         EXPECT_EQ(b.held(), 0u);
       }},
      {"whole, given up while it waits for a turn",
       [](BodyShare& b, std::vector<BodyShare::Grant>& grants, BodyShare& a, BodyBudget&) {
         a.end();
         ASSERT_EQ(grants.size(), 1u);
         EXPECT_TRUE(b.granted(std::move(grants.back())));
         b.whole();
         b.end();
       }},
  };
  for (const auto& path : paths) {
    SCOPED_TRACE(path.name);
    BodyBudget budget(100, kLarge);
    std::vector<BodyShare::Grant> grants;
    {
      BodyShare a, b;
      a.begin(budget, kSmall);
      b.begin(budget, kSmall);
      ASSERT_TRUE(a.take(90, [](BodyShare::Grant) {}));
      ASSERT_TRUE(b.take(10, [](BodyShare::Grant) {}));
      EXPECT_FALSE(b.take(50, [&grants](BodyShare::Grant g) { grants.push_back(std::move(g)); }));
      EXPECT_TRUE(b.waiting());
      path.then(b, grants, a, budget);
      a.end();
      grants.clear();
      EXPECT_EQ(budget.held(), 0u);
      EXPECT_EQ(budget.waiting(), 0u);
    }
    BodyShare next;
    next.begin(budget, kSmall);
    EXPECT_TRUE(next.take(100, [](BodyShare::Grant) {})) << "a new body waits";
  }
}

// Turns are handed on first come, first served, past waiters that are gone; the queue
// is bounded, and a withdrawn waiter is never called.
TEST(HttpAdmissionTurns, HandsTurnsOnInOrderWithABoundedQueue) {
  Turns turns(1, 3);
  Calls calls;
  std::uint64_t gone = 0, left = 0, next = 0, last = 0;
  EXPECT_EQ(turns.take(calls.waiter(0), &next), Turns::Taken::now);
  EXPECT_EQ(turns.take(calls.waiter(1, false), &gone), Turns::Taken::queued);
  EXPECT_EQ(turns.take(calls.waiter(2), &left), Turns::Taken::queued);
  EXPECT_EQ(turns.take(calls.waiter(3), &next), Turns::Taken::queued);
  EXPECT_EQ(turns.take(calls.waiter(4), &last), Turns::Taken::full);
  EXPECT_TRUE(turns.withdraw(left));
  turns.give_back();
  EXPECT_EQ(calls.order, (std::vector<int>{1, 3}));
  EXPECT_FALSE(turns.withdraw(next));
  EXPECT_EQ(turns.waiting(), 0u);
  EXPECT_EQ(turns.take(calls.waiter(5), &last), Turns::Taken::queued);
}

}  // namespace
}  // namespace qvb::http
