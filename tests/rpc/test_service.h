// A service "Handler" with the three methods' record shapes, for the server and interop tests.
#pragma once

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>

#include "agent/rpc/server.h"
#include "rpc_test_support.h"

namespace rpc_test {

// Blocks callers until opened.
class Gate {
 public:
  void Wait() {
    std::unique_lock lock(mu_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  void WaitForWaiters(int n) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return waiting_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool open_ = false;
  int waiting_ = 0;
};

// Makes calls finish in the reverse order of their RunID: call i waits for every call above it.
class ReverseOrder {
 public:
  explicit ReverseOrder(uint64_t calls) : next_(calls) {}
  void Run(uint64_t i) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return next_ == i + 1; });
    next_ = i;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  uint64_t next_;
};

// GetTelemetryHandler by RunID: 0 or any other -> 200 with {"RunID":n}; 1 -> fails with a
// directory text; 2 -> fails with an empty text after setting HttpRespCode 7; 3 -> a 100-byte
// document; 4 -> throws; 1000+i -> waits for its turn in `reverse`.
// TelemetryOptInHandler: "fail" -> the ErrOpeningTelConf response; else 200 with the value as
// HttpErrorMessage. UpdateAgentConfig: "slow" waits at `gate`; the reply stays zero and the port
// is kept in `lastPort`.
struct TestHandler {
  Gate gate;
  std::mutex mu;
  ReverseOrder* reverse = nullptr;  // guarded by mu
  std::string lastPort;             // guarded by mu

  void SetReverse(ReverseOrder* r) {
    std::lock_guard lock(mu);
    reverse = r;
  }

  agent::rpc::Service Make() {
    agent::rpc::Service s("Handler");
    s.Method<GetHealthReq, RPCResp>("GetTelemetryHandler", [this](const GetHealthReq& a, RPCResp& r) -> agent::Status {
      switch (a.RunID) {
        case 1: return agent::Fail("open /var/opt/brivak/telemetry/data/: no such file or directory");
        case 2: r.HttpRespCode = 7; return agent::Fail("");
        case 3: r.JsonBytes = std::string(100, 'd'); return {};
        case 4: throw std::runtime_error("boom");
        default: break;
      }
      ReverseOrder* order = nullptr;
      {
        std::lock_guard lock(mu);
        order = reverse;
      }
      if (a.RunID >= 1000 && order != nullptr) order->Run(a.RunID - 1000);
      r.HttpRespCode = 200;
      r.JsonBytes = "{\"RunID\":" + std::to_string(a.RunID) + "}";
      return {};
    });
    s.Method<OptInReq, RPCResp>("TelemetryOptInHandler", [](const OptInReq& a, RPCResp& r) -> agent::Status {
      if (a.OptInInfo == "fail") {
        r.Err = true;
        r.HttpErrorCode = "ErrOpeningTelConf";
        r.HttpErrorMessage = "Error while reading the telemetry conf file";
        r.HttpRespCode = 500;
        return {};
      }
      r.HttpRespCode = 200;
      r.HttpErrorMessage = a.OptInInfo;
      return {};
    });
    s.Method<AgtCisInfo, RPCResp>("UpdateAgentConfig", [this](const AgtCisInfo& a, RPCResp&) -> agent::Status {
      if (a.Asi.AgtPort == "slow") gate.Wait();
      std::lock_guard lock(mu);
      lastPort = a.Asi.AgtPort;
      return {};
    });
    return s;
  }
};

}  // namespace rpc_test
