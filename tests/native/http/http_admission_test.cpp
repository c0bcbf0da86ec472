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

// A stated length holds nothing: only bytes that came are counted, so a small body is
// taken at once beside older bodies that have sent little.
TEST(HttpAdmissionBodyBudget, CountsOnlyWhatHasArrived) {
  BodyBudget budget(100);
  Calls calls;
  const auto old1 = budget.begin(), old2 = budget.begin(), small = budget.begin();
  EXPECT_TRUE(budget.take(old1, 30, calls.waiter(1)));
  EXPECT_TRUE(budget.take(old2, 30, calls.waiter(2)));
  EXPECT_TRUE(budget.take(small, 10, calls.waiter(3)));
  EXPECT_EQ(budget.held(), 70u);
  EXPECT_TRUE(calls.order.empty());
}

// Bytes past the capacity wait, and are counted oldest body first as room returns; the
// oldest body being read always gets its bytes, so bodies never wait in a circle.
TEST(HttpAdmissionBodyBudget, ServesWaitersOldestFirstAndNeverInACircle) {
  BodyBudget budget(100);
  Calls calls;
  const auto a = budget.begin(), b = budget.begin(), c = budget.begin();
  EXPECT_TRUE(budget.take(a, 50, calls.waiter(1)));
  EXPECT_TRUE(budget.take(b, 50, calls.waiter(2)));
  EXPECT_FALSE(budget.take(c, 10, calls.waiter(3)));
  EXPECT_FALSE(budget.take(b, 10, calls.waiter(2)));
  // The oldest passes the capacity rather than wait for bodies that wait for it.
  EXPECT_TRUE(budget.take(a, 10, calls.waiter(1)));
  budget.finish(a);
  budget.give_back(60);
  EXPECT_EQ(calls.order, (std::vector<int>{2, 3}));
  EXPECT_EQ(budget.held(), 70u);
}

// A body given up takes its waiting bytes with it; bytes its waiter no longer wants go
// to the next.
TEST(HttpAdmissionBodyBudget, DropsTheWaitsOfBodiesGivenUp) {
  BodyBudget budget(100);
  Calls calls;
  const auto a = budget.begin(), b = budget.begin(), c = budget.begin(), d = budget.begin();
  EXPECT_TRUE(budget.take(a, 100, calls.waiter(1)));
  EXPECT_FALSE(budget.take(b, 50, calls.waiter(2)));
  EXPECT_FALSE(budget.take(c, 50, calls.waiter(3, false)));
  EXPECT_FALSE(budget.take(d, 50, calls.waiter(4)));
  budget.finish(b);
  budget.finish(a);
  budget.give_back(100);
  EXPECT_EQ(calls.order, (std::vector<int>{3, 4}));
  EXPECT_EQ(budget.held(), 50u);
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
