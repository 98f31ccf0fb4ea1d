/*
 * Writes a shell script that plays the credential tool, and reads back what each of its runs
 * recorded. The constructor stores the configured outputs and exit statuses as files in the record
 * directory. The script reads those files at every run and numbers its runs through a count file
 * in the same directory. Runs parses the numbered argument and input files that the script leaves
 * behind.
 */
#include "world/credential_tool.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace world {
namespace {

void put(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  // Unlike a bare stream write, a failed write throws, so a missing record file cannot go
  // unnoticed here.
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string get(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Wraps `s` in single quotes and turns each embedded quote into '\'' (so a'b becomes 'a'\''b').
// This lets any directory name be assigned to d in the script.
std::string shellQuoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

CredentialTool::CredentialTool(std::string toolPath, std::string recordDir, const CredentialToolOptions& options)
    : path_(std::move(toolPath)), dir_(std::move(recordDir)) {
  std::filesystem::create_directories(dir_);
  std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
  // These files are read by the script at run time rather than baked into it.
  put(dir_ + "/username.out", options.userName);
  put(dir_ + "/password.out", options.password);
  put(dir_ + "/username.status", options.userNameStatus);
  put(dir_ + "/password.status", options.passwordStatus);
  std::string d = shellQuoted(dir_);
  // Per run, the script increments the count (a missing count file counts as 0), records each
  // argument on its own line and, if configured, saves standard input. It also writes a line to
  // standard error. It exits 2 for a first argument other than username or password, which is
  // still recorded. Otherwise it prints the value and exits with the stored status or kills
  // itself.
  std::string script =
      "#!/bin/sh\n"
      "d=" +
      d +
      "\n"
      "n=$(( $(cat \"$d/count\" 2>/dev/null || echo 0) + 1 ))\n"
      "echo \"$n\" > \"$d/count\"\n"
      ": > \"$d/$n.args\"\n"
      "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$d/$n.args\"; done\n" +
      std::string(options.readsInput ? "cat > \"$d/$n.input\"\n" : "") +
      "echo 'the tool writes this to standard error' >&2\n"
      "case \"$1\" in username|password) ;; *) exit 2 ;; esac\n"
      "cat \"$d/$1.out\"\n"
      "s=$(cat \"$d/$1.status\")\n"
      "if [ \"$s\" = KILL ]; then kill -KILL $$; fi\n"
      "exit \"$s\"\n";
  put(path_, script);
  ::chmod(path_.c_str(), 0755);
}

std::vector<CredentialTool::Run> CredentialTool::Runs() const {
  std::vector<Run> runs;
  int count = 0;
  // A missing count file reads as an empty string, leaving count at 0 and the result empty.
  std::istringstream(get(dir_ + "/count")) >> count;
  for (int i = 1; i <= count; ++i) {
    Run r;
    std::istringstream args(get(dir_ + "/" + std::to_string(i) + ".args"));
    // Arguments were stored one per line, so an argument that contained a newline comes back as
    // several.
    for (std::string a; std::getline(args, a);) r.args.push_back(a);
    // Without a recorded input file, get returns an empty string.
    r.input = get(dir_ + "/" + std::to_string(i) + ".input");
    runs.push_back(std::move(r));
  }
  return runs;
}

}  // namespace world
