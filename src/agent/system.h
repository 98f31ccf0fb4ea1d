// Small seams over the operating system, so that code under test needs no waits and no root.
#pragma once

#include <chrono>
#include <thread>

namespace agent {

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void Sleep(std::chrono::nanoseconds d) = 0;
};

class RealSleeper final : public Sleeper {
 public:
  void Sleep(std::chrono::nanoseconds d) override { std::this_thread::sleep_for(d); }
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point Now() = 0;
  // Time elapsed on the monotonic clock since the process started.
  virtual std::chrono::nanoseconds SinceStart() = 0;
};

class RealClock final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() override { return std::chrono::system_clock::now(); }
  std::chrono::nanoseconds SinceStart() override;
};

}  // namespace agent
