// The sandbox world for process-level tests. Test binaries that use it run through tests/world/world.sh (ctest does
// that), which gives them private namespaces; a World then lays fresh temporary file systems over the agent's fixed
// directories, so each test starts from nothing, and offers what a test needs to drive the real agent binary.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/paths.h"
#include "world/certs.h"

namespace world {

// True inside world.sh as root; tests that need the world skip otherwise.
bool InWorld();

#define WORLD_REQUIRED()                                                                                   \
  do {                                                                                                     \
    if (!::world::InWorld())                                                                               \
      GTEST_SKIP() << "needs root and the sandbox world: run through ctest or tests/world/world.sh";       \
  } while (0)

using namespace std::chrono_literals;

// A child process with its standard output and error captured in files.
class Process {
 public:
  Process() = default;
  // Starts argv[0] with the environment extended by `env` ("NAME=value"); standard input from `stdinText`.
  static Process Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                       const std::string& stdinText = "");
  Process(Process&& o) noexcept;
  Process& operator=(Process&& o) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();  // kills and reaps a process still running

  pid_t pid() const { return pid_; }
  bool Running();
  void Signal(int sig);
  // The exit status (0…255), or 128 + signal number when a signal ended it; nullopt when still running at timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout = 30s);
  std::string Stdout() const;
  std::string Stderr() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string outPath_;
  std::string errPath_;
};

class World {
 public:
  World();
  ~World();
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  const agent::Paths& paths() const { return paths_; }
  // A scratch directory inside the world for test files (certificates, server configurations).
  const std::string& scratch() const { return scratch_; }

  void Write(const std::string& path, const std::string& content, unsigned mode = 0644) const;
  std::string Read(const std::string& path) const;
  bool Exists(const std::string& path) const;
  void Remove(const std::string& path) const;
  void AddHost(const std::string& name, const std::string& address = "127.0.0.1") const;

  // The test CA and the server's own identity (CN "fs1.test", SAN fs1.test and 127.0.0.1), made on first use.
  Certs& certs();
  const Identity& serverIdentity();
  // Writes the CA into the CA directory and the server identity into the server certificate and key files.
  void InstallTrust();

  // The usual files of a configured server: agent configuration with `agentConfig`, the core agent's file with
  // port 8000, the directory configuration for fs1.test in OU=Sales.O=Example tree MAINTREE. Data and log
  // directories exist in any case.
  void LayoutServer(const std::string& agentConfig = "{\n \"opt-in\": \"yes\",\n \"guid\": \"g-1\"\n}");

  Process StartAgent();
  // The agent log file's content ("" when absent).
  std::string Log() const;
  // Waits until the log holds a line containing `needle`.
  bool WaitForLog(const std::string& needle, std::chrono::milliseconds timeout = 30s) const;
  // Waits until the log holds `needle` `count` times.
  bool WaitForLogCount(const std::string& needle, size_t count, std::chrono::milliseconds timeout = 30s) const;

 private:
  agent::Paths paths_;
  std::string scratch_;
  std::unique_ptr<Certs> certs_;
  std::optional<Identity> server_;
};

// The agent binary built with the tests.
std::string AgentBinary();
// Lines of a log text without their date and time stamps.
std::vector<std::string> LogLines(const std::string& text);
// Waits until `pred` holds, polling.
bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 30s);

}  // namespace world
