// The line of the password and PIN checks: turns at once up to the bound, then to
// each client address in turn; a full line gives the busiest address's newest place to
// a less busy one, and refuses a call that would only swap two places.
#include "credential_gate.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qvb {
namespace {

using namespace std::chrono_literals;

// Calls that wait for their turn on threads of their own, noting the order in which
// they got one (each gives its turn back at once).
class Calls {
 public:
  explicit Calls(CredentialGate& gate) : gate_(gate) {}

  // Starts call `name` from `address` and waits until it stands in line or has been
  // answered (or has pushed another out), so that the calls line up in the order they
  // are started. The turns are all held meanwhile: each call that starts adds one to
  // the calls in line or to those answered.
  void start(const std::string& name, const std::string& address) {
    const std::size_t before = settled();
    answers_[name] = std::async(std::launch::async, [this, name, address] {
      auto turn = gate_.take(address);
      if (turn) {
        std::lock_guard lock(mutex_);
        served_.push_back(name);
      }
      return turn.has_value();
    });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (settled() == before) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << name << " never stood in line";
      std::this_thread::sleep_for(1ms);
    }
  }

  // Whether each call got a turn, once all have been answered.
  std::map<std::string, bool> answers() {
    std::map<std::string, bool> out;
    for (auto& [name, answer] : answers_) {
      EXPECT_EQ(answer.wait_for(10s), std::future_status::ready) << name;
      out[name] = answer.get();
    }
    return out;
  }

  std::size_t settled() {
    std::size_t n = gate_.waiting();
    for (auto& [name, answer] : answers_)
      n += answer.wait_for(0s) == std::future_status::ready;
    return n;
  }

  std::vector<std::string> served() {
    std::lock_guard lock(mutex_);
    return served_;
  }

 private:
  CredentialGate& gate_;
  std::map<std::string, std::future<bool>> answers_;
  std::mutex mutex_;
  std::vector<std::string> served_;
};

TEST(CredentialGate, TurnsGoToEachAddressInTurnNotToTheFirstCome) {
  CredentialGate gate(2, 8, 10s);
  auto first = gate.take("10.0.0.9");
  auto second = gate.take("10.0.0.9");
  ASSERT_TRUE(first && second) << "turns up to the bound are taken at once";
  Calls calls(gate);
  for (const char* name : {"a1", "a2", "a3"})
    calls.start(name, "10.0.0.1");
  calls.start("b1", "10.0.0.2");
  EXPECT_EQ(gate.waiting(), 4u);
  first.reset();
  const auto answers = calls.answers();
  EXPECT_EQ(calls.served(), (std::vector<std::string>{"a1", "b1", "a2", "a3"}));
  for (const auto& [name, got] : answers)
    EXPECT_TRUE(got) << name;
  EXPECT_EQ(gate.waiting(), 0u);
}

TEST(CredentialGate, AFullLineGivesTheBusiestAddressesNewestPlaceToALessBusyOne) {
  CredentialGate gate(1, 3, 10s);
  auto holder = gate.take("10.0.0.9");
  ASSERT_TRUE(holder);
  Calls calls(gate);
  for (const char* name : {"a1", "a2", "a3"})
    calls.start(name, "10.0.0.1");
  calls.start("b1", "10.0.0.2");  // takes a3's place
  calls.start("c1", "10.0.0.3");  // takes a2's place
  calls.start("d1", "10.0.0.4");  // every address has one waiting: refused
  EXPECT_EQ(gate.waiting(), 3u);
  holder.reset();
  const auto answers = calls.answers();
  EXPECT_EQ(
      answers,
      (std::map<std::string, bool>{
          {"a1", true}, {"a2", false}, {"a3", false}, {"b1", true}, {"c1", true}, {"d1", false}}));
  EXPECT_EQ(calls.served(), (std::vector<std::string>{"a1", "b1", "c1"}));
}

TEST(CredentialGate, ACallThatWaitsPastTheLimitGetsNoTurnAndLeavesTheLine) {
  CredentialGate gate(1, 4, 50ms);
  auto holder = gate.take("10.0.0.9");
  ASSERT_TRUE(holder);
  EXPECT_FALSE(gate.take("10.0.0.1"));
  EXPECT_EQ(gate.waiting(), 0u);
  holder.reset();
  EXPECT_TRUE(gate.take("10.0.0.1")) << "the turn given back is free again";
}

TEST(CredentialGate, WithoutRoomInLineACallIsRefusedAtOnce) {
  CredentialGate gate(1, 0, 10s);
  auto holder = gate.take("10.0.0.9");
  ASSERT_TRUE(holder);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(gate.take("10.0.0.1"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

}  // namespace
}  // namespace qvb
