/*
 * Tests CachedThreadPool: a finished task's thread is picked up by the next task, the pool adds a
 * thread whenever every thread it has is busy, and with a zero idle timeout threads exit once idle
 * while a task that throws does not stop later tasks from running. Each test syncs on promises, a
 * Gate or the pool's own wait calls, never on sleeps.
 */
#include "agent/rpc/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "test_service.h"

namespace {

using agent::rpc::CachedThreadPool;

TEST(ThreadPoolTest, IdleThreadIsReused) {
  CachedThreadPool pool(std::chrono::hours(1));
  std::promise<std::thread::id> first, second;
  ASSERT_TRUE(pool.Submit([&] { first.set_value(std::this_thread::get_id()); }));
  std::thread::id firstId = first.get_future().get();
  // Waiting until one thread is idle again matters: right after set_value the first thread may
  // still count as busy, and the pool would then start a second thread and break the reuse check.
  pool.WaitForIdle(1);
  ASSERT_TRUE(pool.Submit([&] { second.set_value(std::this_thread::get_id()); }));
  EXPECT_EQ(second.get_future().get(), firstId);
  EXPECT_EQ(pool.ThreadCount(), 1u);
}

TEST(ThreadPoolTest, GrowsWhileEveryThreadIsBusySoNoTaskWaitsForAnother) {
  CachedThreadPool pool(std::chrono::hours(1));
  constexpr int kTasks = 20;
  rpc_test::Gate gate;
  std::mutex mu;
  std::set<std::thread::id> threads;
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_TRUE(pool.Submit([&] {
      {
        std::lock_guard lock(mu);
        threads.insert(std::this_thread::get_id());
      }
      gate.Wait();
    }));
  }
  // All twenty can only reach the gate together if each has its own thread; if the pool queued
  // tasks behind busy threads, this wait would never return.
  gate.WaitForWaiters(kTasks);  // all twenty block at once
  EXPECT_EQ(pool.ThreadCount(), static_cast<size_t>(kTasks));
  gate.Open();
  pool.WaitForIdle(kTasks);
  EXPECT_EQ(threads.size(), static_cast<size_t>(kTasks));
}

TEST(ThreadPoolTest, IdleThreadsExpireAndATaskThatThrowsDoesNotEscape) {
  // A zero idle timeout makes each thread exit as soon as it has no work, so the thread count
  // drops to zero right after a task ends.
  CachedThreadPool pool(std::chrono::nanoseconds(0));
  std::atomic<int> ran{0};
  ASSERT_TRUE(pool.Submit([&] {
    ++ran;
    throw std::runtime_error("x");
  }));
  // Getting back to zero threads and then running a second task shows the throw was contained and
  // the pool still takes work.
  pool.WaitForThreadCount(0);
  ASSERT_TRUE(pool.Submit([&] { ++ran; }));
  pool.WaitForThreadCount(0);
  EXPECT_EQ(ran.load(), 2);
}

}  // namespace
