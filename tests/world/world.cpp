/*
 * Gives the sandbox world's helpers their bodies: running child processes with captured output,
 * laying fresh file systems over the agent's directories, file and host edits, and polling the
 * agent log. Process::Spawn routes a child's standard streams through files under /tmp named from
 * the pid and a shared counter, and Wait caches the reaped status that the destructor, Signal and
 * Running then consult. World's constructor mounts tmpfs over the fixed directories and recreates
 * the agent's parent directories, and its destructor detaches those mounts. Certificates are made
 * lazily in the scratch directory.
 */
#include "world/world.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace world {
namespace {

// Joined with the pid, it keeps process file names and scratch directories distinct within one
// test process.
std::atomic<int> gCounter{0};

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Needs root and a private mount namespace; the tmpfs hides whatever the directory held, and
// failure throws with the errno text.
void mountFresh(const std::string& dir) {
  std::filesystem::create_directories(dir);
  if (::mount("world", dir.c_str(), "tmpfs", 0, "mode=0755") != 0) {
    throw std::runtime_error("mount tmpfs on " + dir + ": " + std::strerror(errno));
  }
}

}  // namespace

bool InWorld() {
  const char* w = std::getenv("AGENT_WORLD");
  // Both conditions must hold: the variable is exactly "1" and the effective user is root.
  return w && std::string(w) == "1" && ::geteuid() == 0;
}

std::string AgentBinary() {
  if (const char* b = std::getenv("AGENT_BIN")) return b;
  return AGENT_BINARY_PATH;
}

bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // The predicate runs at least once, even with a zero timeout, and may run once more after the
    // deadline passes.
    if (pred()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
}

std::vector<std::string> LogLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // Only a 20-character prefix with '/' at 4 and 7, ':' at 13 and a space at 19 is dropped;
    // shorter or differently shaped lines are kept whole.
    bool stamped = line.size() >= 20 && line[4] == '/' && line[7] == '/' && line[13] == ':' && line[19] == ' ';
    out.push_back(stamped ? line.substr(20) : line);
  }
  return out;
}

// ---- Process

Process Process::Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       const std::string& stdinText) {
  Process p;
  std::string base = "/tmp/proc-" + std::to_string(::getpid()) + "-" + std::to_string(gCounter++);
  p.outPath_ = base + ".out";
  p.errPath_ = base + ".err";
  std::string inPath = base + ".in";
  {
    // Closing the stream in this scope flushes the text before the child opens the file.
    std::ofstream in(inPath, std::ios::binary);
    in << stdinText;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child opens these on descriptors 0, 1 and 2; the output files are truncated, so their
  // content is this run's alone.
  posix_spawn_file_actions_addopen(&fa, 0, inPath.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, p.outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, p.errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with default signal handling and an empty mask, whatever the test runner set.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> envStore;
  // Entries from `env` are appended after the inherited ones rather than replacing them.
  for (char** e = environ; *e; ++e) envStore.emplace_back(*e);
  for (const auto& e : env) envStore.push_back(e);
  std::vector<char*> envp, args;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  // posix_spawn wants mutable char pointers, so argv is copied; both stores must outlive the call.
  std::vector<std::string> argStore = argv;
  for (auto& a : argStore) args.push_back(a.data());
  args.push_back(nullptr);
  // posix_spawn does not search PATH, so argv[0] must be a path.
  int rc = posix_spawn(&p.pid_, args[0], &fa, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number rather than setting errno.
  if (rc != 0) throw std::runtime_error("spawn " + argv[0] + ": " + std::strerror(rc));
  return p;
}

Process::Process(Process&& o) noexcept { *this = std::move(o); }

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    pid_ = o.pid_;
    status_ = o.status_;
    outPath_ = std::move(o.outPath_);
    errPath_ = std::move(o.errPath_);
    // The source gives up the child, so its destructor neither kills nor waits.
    o.pid_ = -1;
  }
  return *this;
}

Process::~Process() {
  // A set status means the child was already reaped, so its pid may belong to another process now.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
}

// Wait(0ms) polls once and reaps the child if it has ended.
bool Process::Running() { return pid_ > 0 && !Wait(0ms).has_value(); }

void Process::Signal(int sig) {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  if (status_ || pid_ <= 0) return status_;
  auto end = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // An exit(3) gives 3; a SIGKILL (signal 9) gives 128 + 9 = 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    // At least one non-blocking waitpid happens before the timeout is checked.
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

std::string Process::Stdout() const { return slurp(outPath_); }
std::string Process::Stderr() const { return slurp(errPath_); }

// ---- World

World::World() : paths_(agent::Paths::Fixed()) {
  // Throws before anything is mounted or written.
  if (!InWorld()) throw std::runtime_error("World needs the sandbox world (tests/world/world.sh as root)");
  for (const char* d : {"/etc/opt/brivak", "/var/opt/brivak", "/opt/brivak", "/etc/ssl/servercerts"}) mountFresh(d);
  scratch_ = "/tmp/world-" + std::to_string(::getpid()) + "-" + std::to_string(gCounter++);
  std::filesystem::create_directories(scratch_);
  // Leaves only the localhost entries; AddHost appends names after these.
  std::ofstream("/etc/hosts", std::ios::trunc) << "127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost\n";
  // The fresh mounts are empty, so the agent's parent directories are recreated.
  for (const std::string& f : {paths_.logFile, paths_.agentConfig, paths_.coreAgentConfig, paths_.qelConf,
                               paths_.credentialTool}) {
    std::filesystem::create_directories(std::filesystem::path(f).parent_path());
  }
  std::filesystem::create_directories(paths_.dataDir);
  std::filesystem::create_directories(paths_.caDir);
}

World::~World() {
  // Reverse order of mounting; MNT_DETACH unmounts even when files are still open, and errors are
  // ignored.
  for (const char* d : {"/etc/ssl/servercerts", "/opt/brivak", "/var/opt/brivak", "/etc/opt/brivak"}) {
    ::umount2(d, MNT_DETACH);
  }
  std::error_code ec;
  std::filesystem::remove_all(scratch_, ec);
}

void World::Write(const std::string& path, const std::string& content, unsigned mode) const {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }
  ::chmod(path.c_str(), mode);
}

std::string World::Read(const std::string& path) const { return slurp(path); }

bool World::Exists(const std::string& path) const {
  struct stat st {};
  // lstat counts a dangling symbolic link as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

void World::Remove(const std::string& path) const {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

void World::AddHost(const std::string& name, const std::string& address) const {
  std::ofstream("/etc/hosts", std::ios::app) << address << "\t" << name << "\n";
}

Certs& World::certs() {
  if (!certs_) certs_ = std::make_unique<Certs>(scratch_);
  return *certs_;
}

const Identity& World::serverIdentity() {
  // Issued once and cached, so the certificate installed and the one used by servers match.
  if (!server_) server_ = certs().Issue("fs1.test", {"DNS:fs1.test", "IP:127.0.0.1"});
  return *server_;
}

void World::InstallTrust() {
  Write(paths_.caDir + "ca.pem", certs().caPem());
  Write(paths_.serverCert, serverIdentity().certPem);
  Write(paths_.serverKey, serverIdentity().keyPem, 0600);
  AddHost("fs1.test");
}

void World::LayoutServer(const std::string& agentConfig) {
  Write(paths_.agentConfig, agentConfig);
  Write(paths_.coreAgentConfig, "{\"Asi\":{\"agtport\":\"8000\"}}");
  Write(paths_.qelConf,
        "qel.server-name=fs1.test\nqel.server-context=OU=Sales.O=Example\nbase.tree-name=MAINTREE\n");
}

// The agent gets the test's environment and empty standard input.
Process World::StartAgent() { return Process::Spawn({AgentBinary()}); }

std::string World::Log() const { return slurp(paths_.logFile); }

bool World::WaitForLog(const std::string& needle, std::chrono::milliseconds timeout) const {
  return WaitForLogCount(needle, 1, timeout);
}

bool World::WaitForLogCount(const std::string& needle, size_t count, std::chrono::milliseconds timeout) const {
  return Eventually(
      [&] {
        std::string log = Log();
        size_t n = 0;
        // Counts matches anywhere in the whole log, several per line and overlapping ones, since
        // the search resumes one past each hit.
        for (size_t pos = log.find(needle); pos != std::string::npos; pos = log.find(needle, pos + 1)) ++n;
        return n >= count;
      },
      timeout);
}

}  // namespace world
