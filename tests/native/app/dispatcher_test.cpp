/*
 * Checks how commands are found by name, run inline or on workers, and answered through a
 * callback. The fixture registers the application commands and turns the callback into a plain
 * return value, while the later tests add small commands of their own to reach thrown errors and
 * blocked workers. SerialGpsState is also tested directly, since its connect, disconnect and
 * reader-end steps may overlap across threads.
 */
#include "app/dispatcher.hpp"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>

#include "app/startup.hpp"
#include "support/temp_home.hpp"

namespace qv {
namespace {

class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() {
    app.identifier = "com.quorvanel.test";
    // The context holds plain pointers to these members. They are declared before app, so they are
    // destroyed after it.
    app.tasks = &tasks;
    app.serial = &serial;
    register_application_commands(dispatcher);
  }

  // Dispatches and waits for the one reply; counts replies to catch doubles.
  std::optional<CommandResult> call(const std::string& name, const char* args = "{}") {
    std::promise<CommandResult> reply;
    auto future = reply.get_future();
    int replies = 0;
    bool handled = dispatcher.dispatch(name, Json::parse(args), app, [&](CommandResult r) {
      // A second set_value would throw, so only the first reply fills the promise and later ones
      // are just counted.
      if (++replies == 1)
        reply.set_value(std::move(r));
    });
    // Without a handler no reply will come, and waiting on the future would block forever.
    if (!handled)
      return std::nullopt;
    CommandResult r = future.get();
    // Joining before the count is read gives a second reply from a worker time to show up.
    tasks.join();
    EXPECT_EQ(replies, 1);
    return r;
  }

  // Declared first, so that the temporary home is set up before the other members and outlives
  // them.
  test::TempHome home;
  TaskRuntime tasks;
  SerialGpsState serial;
  AppContext app;
  Dispatcher dispatcher;
};

// Names must match exactly: a capital letter or a trailing space is enough to miss.
TEST_F(DispatcherTest, UnknownAndMiscasedNamesAreNotHandled) {
  EXPECT_FALSE(call("Read_team_session"));
  EXPECT_FALSE(call("read_team_session "));
  EXPECT_FALSE(call("window.set_title"));
  EXPECT_EQ(command_not_found_text("nope"), "Command nope not found");
}

TEST_F(DispatcherTest, ArgumentErrorStopsTheBody) {
  auto r = call("write_team_session", R"({"json":42})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->error(),
            "invalid args `json` for command `write_team_session`: invalid type: integer `42`, "
            "expected a string");
  // The missing file shows that the body never ran, not merely that an error was returned.
  EXPECT_FALSE(std::filesystem::exists(home.app_dir(app.identifier) / "team-session.json"));
}

TEST_F(DispatcherTest, SerialFlagCommands) {
  EXPECT_EQ(call("is_serial_gps_active")->value(), Json(false));
  auto conn = serial.begin_connection();
  EXPECT_EQ(call("is_serial_gps_active")->value(), Json(true));
  EXPECT_EQ(call("disconnect_serial_gps")->value(), Json(nullptr));
  // False at once, although the reader has not ended yet.
  EXPECT_EQ(call("is_serial_gps_active")->value(), Json(false));
  // Disconnecting only asks the reader to stop through this flag; the connection object stays
  // valid because conn still holds it.
  EXPECT_TRUE(conn->stop.load());
  // Disconnect without a connection only clears the clear flag.
  EXPECT_EQ(call("disconnect_serial_gps")->value(), Json(nullptr));
}

TEST(SerialGpsState, OldReaderNeverEndsNewerConnection) {
  SerialGpsState state;
  auto first = state.begin_connection();
  state.disconnect();
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    state.reader_ended(first);
  });
  // Blocks for about 50 ms, until the thread above reports the end of the first connection.
  state.wait_previous_reader();  // returns only after the old reader released the port
  auto second = state.begin_connection();
  reader.join();
  EXPECT_TRUE(state.active());
  // The end is matched against the connection it names, so the first one cannot clear the state
  // that now belongs to the second.
  state.reader_ended(first);  // a late duplicate end of the old reader changes nothing
  EXPECT_TRUE(state.active());
  state.reader_ended(second);
  EXPECT_FALSE(state.active());
}

TEST(DispatcherTasks, TaskCommandsReplyOnceEvenWhenTheBodyThrows) {
  TaskRuntime tasks;
  AppContext app;
  app.tasks = &tasks;
  Dispatcher d;
  d.add("boom", {RunsOn::kTask, [](const ArgReader&, AppContext&) -> CommandResult {
                   throw std::runtime_error("exploded");
                 }});
  d.add("needs_int", {RunsOn::kTask, [](const ArgReader& a, AppContext&) -> CommandResult {
                        return Json(a.i32("routeNumber"));
                      }});
  std::atomic<int> replies{0};
  std::promise<std::string> boom, bad;
  auto main_thread = std::this_thread::get_id();
  d.dispatch("boom", Json::object(), app, [&](CommandResult r) {
    // For a task command the callback runs on a worker, which is why the counter is atomic and the
    // texts travel through promises.
    EXPECT_NE(std::this_thread::get_id(), main_thread);
    ++replies;
    boom.set_value(r.error());
  });
  d.dispatch("needs_int", Json::parse(R"({"routeNumber":12.5})"), app, [&](CommandResult r) {
    ++replies;
    bad.set_value(r.error());
  });
  // An ordinary exception is prefixed with the command's name, while an argument error below keeps
  // its own text.
  EXPECT_EQ(boom.get_future().get(), "boom failed: exploded");
  EXPECT_EQ(bad.get_future().get(),
            "invalid args `routeNumber` for command `needs_int`: invalid type: floating point "
            "`12.5`, expected i32");
  // The futures are ready as soon as the callbacks set them; the join also waits for the callbacks
  // to return before the locals they refer to go away.
  tasks.join();
  EXPECT_EQ(replies.load(), 2);
}

TEST(DispatcherTasks, LongTasksNeverHoldTheWorkersShortTasksNeed) {
  TaskRuntime tasks(4, 2);
  AppContext app;
  app.tasks = &tasks;
  std::promise<void> release;
  // Shared, because all six download bodies wait on the same signal and a plain future can be
  // waited for by one owner only.
  std::shared_future<void> released = release.get_future().share();
  Dispatcher d;
  d.add("download", {RunsOn::kLongTask, [released](const ArgReader&, AppContext&) -> CommandResult {
                       released.wait();
                       return Json("built");
                     }});
  d.add("route", {RunsOn::kTask,
                  [](const ArgReader&, AppContext&) -> CommandResult { return Json("routed"); }});
  std::atomic<int> built{0};
  // Six blocked downloads exceed both numbers given to the runtime, so a pool of either size
  // shared with the routes would be used up.
  for (int i = 0; i < 6; ++i) {
    d.dispatch("download", Json::object(), app, [&](CommandResult) { ++built; });
  }
  // Six downloads wait on their own workers; routes still answer at once.
  for (int i = 0; i < 8; ++i) {
    std::promise<std::string> routed;
    d.dispatch("route", Json::object(), app,
               [&](CommandResult r) { routed.set_value(r.value().get<std::string>()); });
    auto answer = routed.get_future();
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(answer.get(), "routed");
  }
  // Still zero, so the eight routes were answered while every download was blocked.
  EXPECT_EQ(built.load(), 0);
  release.set_value();
  // The join covers long tasks too, so all six replies have been counted after it.
  tasks.join();
  EXPECT_EQ(built.load(), 6);
}

}  // namespace
}  // namespace qv
