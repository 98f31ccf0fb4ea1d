#include "agent/startup.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace agent {
namespace {

constexpr std::chrono::seconds kFirstLookupWait{120};
constexpr int kMaxLookups = 2;
constexpr const char* kDefaultCorePort = "8000";
constexpr const char* kOptInWithoutTelemetry = "no";

int gSignalPipe[2] = {-1, -1};

extern "C" void onShutdownSignal(int) {
  int saved = errno;
  char b = 1;
  // The pipe is non-blocking with room to spare: a second signal while one waits is dropped, like a full queue.
  [[maybe_unused]] ssize_t r = ::write(gSignalPipe[1], &b, 1);
  errno = saved;
}

// Step 7: at most two lookups, 120 s after the first failure and 240 s after the second.
Result<std::string> lookUpTelemetryServer(const Paths& paths, TelemetryConf& conf, const StartupSteps& steps,
                                          Sleeper& sleeper) {
  auto wait = kFirstLookupWait;
  for (int failed = 0;;) {
    auto addr = steps.discoverTelemetry();
    if (addr) return addr;
    if (addr.error().Is(ErrorKind::kAttributeNotFound) && conf.OptIn != kOptInWithoutTelemetry) {
      AgentLog().Printf("Attribute telemetry-server-info not found, setting opt-in information to \"%s\"",
                        kOptInWithoutTelemetry);
      conf.OptIn = kOptInWithoutTelemetry;
      (void)UpdateOptinConfigInfo(paths, conf.GUID, kOptInWithoutTelemetry);
    }
    ++failed;
    AgentLog().Printf("Unable to fetch Telemetry configuration, going to sleep for %d seconds.",
                      static_cast<long long>(wait.count()));
    sleeper.Sleep(wait);
    if (failed == kMaxLookups) return Fail(addr.error());
    wait *= 2;
  }
}

}  // namespace

int RunAgent(const Paths& paths, AgentState& state, const StartupSteps& steps, Sleeper& sleeper,
             RandomSource& random) {
  // 1. The HTTPS client; its lines go to standard error as the log file is not open yet.
  (void)steps.initClient(state);

  // 2. The log file.
  auto opening = steps.openAgentLog();
  if (!opening) return 1;

  // 3. The process-wide TLS policy, before any TLS connection.
  if (auto s = steps.applyTlsPolicy(); !s) {
    AgentLog().Printf("Error setting environment variable, err: %v", s.error());
    opening->Close();
    return 0;
  }

  // 4-6. Configuration and server GUID.
  TelemetryConf conf;
  if (auto s = readTelemetryConf(paths, conf); !s) {
    AgentLog().Printf("Error in reading Server GUID from conf file, err : %+v", s.error());
    return 1;
  }
  if (conf.GUID.empty()) {
    if (auto s = GenerateAndStoreServerGUID(paths, conf, random); !s) {
      AgentLog().Printf("Error in setting the GUID, exiting...");
      return 1;
    }
  }
  state.serverGUID = conf.GUID;

  // 7. The telemetry server.
  auto addr = lookUpTelemetryServer(paths, conf, steps, sleeper);
  if (!addr) {
    AgentLog().Printf("Unable to fetch Telemetry configuration, Giving up!!! Shutting down....");
    return 32;
  }
  state.telemetryServerAddr = *addr;

  // 8. The RPC endpoint, on a thread of its own.
  steps.startRpcServer(state);

  // 9. The core agent's port.
  CoreAgentPort port = readConfigFile(paths);
  if (!port.status) {
    AgentLog().Printf("Error while reading conf file err :%+v, proceeding with default port", port.status.error());
    state.agtPort.Set(kDefaultCorePort);
  } else {
    state.agtPort.Set(port.port);
  }

  // 10. Registration.
  auto optIn = steps.registerAgent(state, state.telemetryServerAddr, state.agtPort.Get());
  if (!optIn) {
    AgentLog().Printf("Cannot register to telemetry server. Exiting.");
    return 32;
  }

  // 11. The stored opt-in value follows the telemetry server's, compared byte for byte.
  if (*optIn != conf.OptIn) {
    AgentLog().Printf("Opt-in information is set to %s", *optIn);
    (void)UpdateOptinConfigInfo(paths, conf.GUID, *optIn);
  }

  // 12-14.
  AgentLog().Printf("Agent started Successfully");
  steps.waitForSignal();
  opening->Close();
  return 0;
}

void waitForSignal() {
  if (::pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    // Without a queue the default effect stays: a signal still ends the process.
    ::pause();
    return;
  }
  struct sigaction sa {};
  sa.sa_handler = onShutdownSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  // The read end blocks; the write end stays non-blocking for the handler.
  int flags = ::fcntl(gSignalPipe[0], F_GETFL);
  ::fcntl(gSignalPipe[0], F_SETFL, flags & ~O_NONBLOCK);
  char b;
  while (::read(gSignalPipe[0], &b, 1) < 0 && errno == EINTR) {
  }
  AgentLog().Printf("Shutting down Telemetry agent");
}

}  // namespace agent
