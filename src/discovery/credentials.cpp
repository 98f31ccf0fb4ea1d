#include "discovery/credentials.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string_view>

extern char** environ;

namespace agent::discovery {
namespace {

// The bytes the tool expects on its standard input; they come from the build configuration.
constexpr std::string_view kToolInput = AGENT_CREDENTIAL_TOOL_INPUT;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

std::string exitText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  std::string name = ::strsignal(WTERMSIG(status));
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string text = "signal: " + name;
  if (WCOREDUMP(status)) text += " (core dumped)";
  return text;
}

// Runs the tool with `arg` and collects its standard output into `out`.
Status runTool(const std::string& toolPath, const char* arg, Secret& out) {
  // The input goes into the pipe before the tool starts: it fits the pipe's buffer, and since this process
  // never writes after the tool runs, a tool that leaves its input unread cannot cause a SIGPIPE here.
  int inPipe[2];
  if (::pipe2(inPipe, O_CLOEXEC) != 0) return Fail("pipe: " + Error::Describe(errno));
  Fd inRead(inPipe[0]), inWrite(inPipe[1]);
  size_t written = 0;
  while (written < kToolInput.size()) {
    ssize_t n = ::write(inWrite.get(), kToolInput.data() + written, kToolInput.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail("write |1: " + Error::Describe(errno));
    written += static_cast<size_t>(n);
  }
  inWrite.Close();

  int outPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return Fail("pipe: " + Error::Describe(errno));
  Fd outRead(outPipe[0]), outWrite(outPipe[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inRead.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, outWrite.get(), 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The tool starts with nothing blocked and with SIGPIPE at its default, whatever this process chose for itself.
  sigset_t none, pipeOnly;
  sigemptyset(&none);
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &pipeOnly);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::string path = toolPath;
  std::string argument = arg;
  char* argv[] = {path.data(), argument.data(), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  inRead.Close();
  outWrite.Close();
  if (rc != 0) return Fail("fork/exec " + toolPath + ": " + Error::Describe(rc));

  char buf[4096];
  int readErr = 0;
  while (true) {
    ssize_t n = ::read(outRead.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      readErr = errno;
      break;
    }
    if (n == 0) break;
    out.Append(std::string_view(buf, static_cast<size_t>(n)));
  }
  OPENSSL_cleanse(buf, sizeof buf);
  outRead.Close();

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail("wait: " + Error::Describe(errno));
  }
  if (readErr != 0) return Fail("read |0: " + Error::Describe(readErr));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Fail(exitText(status));
  return {};
}

bool isLineFeedOrTab(char c) { return c == '\n' || c == '\t'; }

}  // namespace

Result<Credentials> GetUserNamePwd(const std::string& toolPath) {
  Credentials creds;
  Secret user;
  if (auto s = runTool(toolPath, "username", user); !s) return Fail(s.error());
  if (user.empty()) return creds;
  if (auto s = runTool(toolPath, "password", creds.password); !s) return Fail(s.error());
  user.EraseIf(isLineFeedOrTab);
  creds.password.EraseIf(isLineFeedOrTab);
  creds.userName.assign(user.Reveal());
  return creds;
}

}  // namespace agent::discovery
