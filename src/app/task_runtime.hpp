#pragma once

// The pool of worker threads that runs the long commands (graph builds, route
// queries), so that a page's window never waits for them.

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <cstddef>
#include <functional>

namespace qv {

class TaskRuntime {
 public:
  // At least four workers, so that a long graph build never blocks a reroute.
  explicit TaskRuntime(std::size_t workers = 4) : pool_(workers < 4 ? 4 : workers) {}
  ~TaskRuntime() { pool_.join(); }
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  void post(std::function<void()> task) { asio::post(pool_, std::move(task)); }
  asio::thread_pool::executor_type executor() { return pool_.get_executor(); }

  // Waits for every posted task and stops the workers.
  void join() { pool_.join(); }

 private:
  asio::thread_pool pool_;
};

}  // namespace qv
