// A cached pool of threads for RPC calls: a task runs on an idle thread when there is one and on
// a new thread otherwise, so no task ever waits for another to finish. Threads that stay idle
// for the idle timeout end.
//
// All members are safe for concurrent use. The destructor waits until every thread has ended,
// which includes waiting for running tasks.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "agent/error.h"

namespace agent::rpc {

class CachedThreadPool {
 public:
  explicit CachedThreadPool(std::chrono::nanoseconds idleTimeout = std::chrono::seconds(60));
  ~CachedThreadPool();
  CachedThreadPool(const CachedThreadPool&) = delete;
  CachedThreadPool& operator=(const CachedThreadPool&) = delete;

  // The pool of the agent's RPC calls; lives until the process ends.
  static CachedThreadPool& Process();

  // Fails only when no idle thread is there and no new thread can be started; the task has
  // then not run. An exception thrown by the task is caught and dropped.
  Status Submit(std::function<void()> task);

  size_t ThreadCount() const;
  size_t IdleCount() const;
  // Block until the counts reach the given values; for tests, which must not sleep.
  void WaitForIdle(size_t atLeast) const;
  void WaitForThreadCount(size_t exactly) const;

  struct State;  // shared with the pool's threads

 private:
  std::shared_ptr<State> state_;
};

}  // namespace agent::rpc
