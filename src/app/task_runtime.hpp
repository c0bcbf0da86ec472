#pragma once

// The worker threads that run the commands a page's window must not wait for: one
// pool for route queries and other short tasks, and a pool of its own for the long
// ones (a graph build's download may take minutes), so that downloads never hold a
// worker a reroute needs.

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <cstddef>
#include <functional>

namespace qv {

class TaskRuntime {
 public:
  // At least four workers, so that a long graph build never blocks a reroute.
  explicit TaskRuntime(std::size_t workers = 4, std::size_t long_workers = 2)
      : pool_(workers < 4 ? 4 : workers), long_pool_(long_workers < 1 ? 1 : long_workers) {}
  ~TaskRuntime() { join(); }
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  void post(std::function<void()> task) { asio::post(pool_, std::move(task)); }
  void post_long(std::function<void()> task) { asio::post(long_pool_, std::move(task)); }
  asio::thread_pool::executor_type executor() { return pool_.get_executor(); }

  // Waits for every posted task and stops the workers.
  void join() {
    pool_.join();
    long_pool_.join();
  }

 private:
  asio::thread_pool pool_;
  asio::thread_pool long_pool_;
};

}  // namespace qv
