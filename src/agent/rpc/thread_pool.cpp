#include "agent/rpc/thread_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace agent::rpc {

struct CachedThreadPool::State {
  const std::chrono::nanoseconds idleTimeout;
  mutable std::mutex mu;
  mutable std::condition_variable work;     // signalled when a task is queued or on stop
  mutable std::condition_variable changed;  // signalled when the counts change
  std::deque<std::function<void()>> queue;  // guarded by mu; only as long as idle threads exist
  size_t threads = 0;                       // guarded by mu
  size_t idle = 0;                          // guarded by mu
  bool stop = false;                        // guarded by mu

  explicit State(std::chrono::nanoseconds t) : idleTimeout(t) {}
};

namespace {

void runTask(std::function<void()>& task) {
  try {
    task();
  } catch (...) {
    // A task owns its failures; nothing may leave the thread.
  }
  task = nullptr;
}

void workerLoop(const std::shared_ptr<CachedThreadPool::State>& s, std::function<void()> task) {
  runTask(task);
  std::unique_lock lock(s->mu);
  for (;;) {
    ++s->idle;
    s->changed.notify_all();
    bool got = s->work.wait_for(lock, s->idleTimeout, [&] { return !s->queue.empty() || s->stop; });
    --s->idle;
    if (!got || s->queue.empty()) break;  // idle too long, or stopping
    task = std::move(s->queue.front());
    s->queue.pop_front();
    lock.unlock();
    runTask(task);
    lock.lock();
  }
  --s->threads;
  s->changed.notify_all();
}

}  // namespace

CachedThreadPool::CachedThreadPool(std::chrono::nanoseconds idleTimeout)
    : state_(std::make_shared<State>(idleTimeout)) {}

CachedThreadPool::~CachedThreadPool() {
  std::unique_lock lock(state_->mu);
  state_->stop = true;
  state_->work.notify_all();
  state_->changed.wait(lock, [&] { return state_->threads == 0; });
}

CachedThreadPool& CachedThreadPool::Process() {
  static CachedThreadPool* const pool = new CachedThreadPool();  // never destroyed: calls may run at exit
  return *pool;
}

Status CachedThreadPool::Submit(std::function<void()> task) {
  std::unique_lock lock(state_->mu);
  if (state_->idle > state_->queue.size()) {
    state_->queue.push_back(std::move(task));
    state_->work.notify_one();
    return {};
  }
  ++state_->threads;
  try {
    std::thread(workerLoop, state_, std::move(task)).detach();
  } catch (const std::system_error& e) {
    --state_->threads;
    return Fail(std::string("cannot start a thread: ") + e.what());
  }
  return {};
}

size_t CachedThreadPool::ThreadCount() const {
  std::lock_guard lock(state_->mu);
  return state_->threads;
}

size_t CachedThreadPool::IdleCount() const {
  std::lock_guard lock(state_->mu);
  return state_->idle;
}

void CachedThreadPool::WaitForIdle(size_t atLeast) const {
  std::unique_lock lock(state_->mu);
  state_->changed.wait(lock, [&] { return state_->idle >= atLeast; });
}

void CachedThreadPool::WaitForThreadCount(size_t exactly) const {
  std::unique_lock lock(state_->mu);
  state_->changed.wait(lock, [&] { return state_->threads == exactly; });
}

}  // namespace agent::rpc
