// The agent's first run, shown to a newcomer: inside the sandbox world (tests/world/world.sh) it builds a
// configured server with every peer of the agent, starts the real agent, calls it over TLS the way the core agent
// does, and then shows what happened. One line per stage; a failed stage is named with the log lines that explain
// it, and the program exits 1. Outside the world (no root) it says so and exits 77, which CTest counts as skipped.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "agent/json.h"
#include "world/scenario.h"

namespace {

using namespace std::chrono_literals;

constexpr int kSkipped = 77;
// Used as the denominator of each progress line, while the loop counts with stages.size(), so the
// two must agree.
constexpr int kStages = 8;
constexpr char kServerName[] = "fs1.test";
// Sent through the Go client's port command, then expected in the next registration body as
// "host":"fs1.test:9443".
constexpr char kNewPort[] = "9443";
// The configuration as the product's installation leaves it: no server GUID yet, the agent makes one.
constexpr char kInstalledConfig[] = "{\n \"opt-in\": \"yes\"\n}";

// What a stage reports: the short outcome after "ok", or why it failed with the lines that explain it.
struct StageResult {
  // A default StageResult counts as success; Run always overwrites it with the stage's result or
  // with a failure built from a caught exception.
  bool ok = true;
  std::string note;
  std::string detail;

  static StageResult Ok(std::string note = "") { return {true, std::move(note), ""}; }
  static StageResult Failed(std::string why, std::string detail = "") {
    return {false, std::move(why), std::move(detail)};
  }
};

// Puts the prefix before every line, so "a\nb" becomes "    a\n    b\n"; empty text still prints
// one "(empty)" line so the report shows that output was expected.
std::string indent(const std::string& text, const std::string& prefix = "    ") {
  std::string out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out += prefix + line + "\n";
  return out.empty() ? prefix + "(empty)\n" : out;
}

// Keeps the last n lines, each ending in a newline; with 20 lines and n = 15 it starts at index 5,
// and with fewer than n lines it keeps them all.
std::string lastLines(const std::string& text, size_t n) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  std::string out;
  for (size_t i = lines.size() > n ? lines.size() - n : 0; i < lines.size(); ++i) out += lines[i] + "\n";
  return out;
}

size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  // The search resumes one character past each hit, so overlapping matches count: "aa" occurs
  // twice in "aaa".
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// One reply line of the Go client, as it prints it.
struct GoReply {
  std::string error;  // the agent's failure text or the client's own
  bool err = false;
  std::string code;
  std::string message;
  long long respCode = 0;
  std::string jsonBytes;
};

std::optional<GoReply> parseGoReply(const std::string& out) {
  // Only the first line of output is parsed as JSON.
  auto v = agent::json::Parse(out.substr(0, out.find('\n')));
  if (!v || v->kind != agent::json::Kind::kObject) return std::nullopt;
  GoReply r;
  // Read in this order, so a string ClientError replaces a string Error.
  for (const char* key : {"Error", "ClientError"}) {
    if (const auto* e = agent::json::Member(*v, key); e && e->kind == agent::json::Kind::kString) r.error = e->text;
  }
  // Without a Reply object the result is still returned when an error text was found, so goCall
  // can report it; with neither, the line is unreadable.
  if (const auto* reply = agent::json::Member(*v, "Reply"); reply && reply->kind == agent::json::Kind::kObject) {
    auto text = [&](const char* key) {
      const auto* m = agent::json::Member(*reply, key);
      return m ? m->text : std::string();
    };
    const auto* err = agent::json::Member(*reply, "Err");
    // True only when Err is present and its boolean is set.
    r.err = err && err->boolean;
    r.code = text("HttpErrorCode");
    r.message = text("HttpErrorMessage");
    // A missing or non-numeric HttpRespCode becomes 0, which fetchTelemetry and changeOptIn reject
    // as not 200.
    r.respCode = std::atoll(text("HttpRespCode").c_str());
    r.jsonBytes = text("JsonBytes");
  } else if (r.error.empty()) {
    return std::nullopt;
  }
  return r;
}

// Runs the stages in order, each relying on state left by earlier ones: buildWorld creates
// scenario_, startAgent creates agent_, and fetchTelemetry and ctlStatus keep document_ and
// ctlStatus_ for the final report.
class Demo {
 public:
  int Run() {
    std::cout << "The telemetry agent's first run, in a sandbox world: private mount, network and PID namespaces,\n"
                 "fresh file systems over the agent's fixed directories, loopback only. The host is not touched.\n\n";
    // Stage names are built here, calling paths(), which is ready because paths_ is set at
    // construction; the lambdas capture this and run only inside the loop.
    const std::vector<std::pair<std::string, std::function<StageResult()>>> stages = {
        {"building the world", [this] { return buildWorld(); }},
        {"starting the agent", [this] { return startAgent(); }},
        {"dropping 3 telemetry files into " + paths().dataDir, [this] { return dropFiles(); }},
        {"fetching the telemetry as the core agent (Go client)", [this] { return fetchTelemetry(); }},
        {"changing the opt-in value to \"no\" (Go client)", [this] { return changeOptIn(); }},
        {std::string("reporting the core agent's new port ") + kNewPort + " (Go client)",
         [this] { return reportPort(); }},
        {"reading the call counts (telemetry-agent-ctl status)", [this] { return ctlStatus(); }},
        {"stopping the agent with SIGTERM", [this] { return stopAgent(); }},
    };
    for (size_t i = 0; i < stages.size(); ++i) {
      std::cout << "[" << i + 1 << "/" << kStages << "] " << stages[i].first << " … " << std::flush;
      StageResult r;
      // An exception from a stage becomes a failure carrying its message and no detail, so it is
      // reported like any other failed stage.
      try {
        r = stages[i].second();
      } catch (const std::exception& e) {
        r = StageResult::Failed(e.what());
      }
      // The first failure ends the run with status 1; the later stages depend on the world and
      // agent it should have left, so they are skipped.
      if (!r.ok) {
        std::cout << "FAILED\n\nStage " << i + 1 << " (" << stages[i].first << ") failed: " << r.note << "\n";
        if (!r.detail.empty()) std::cout << "\n" << r.detail;
        std::cout << std::flush;
        return 1;
      }
      std::cout << "ok" << (r.note.empty() ? "" : " (" + r.note + ")") << "\n";
    }
    showWhatHappened();
    return 0;
  }

 private:
  const agent::Paths& paths() const { return paths_; }
  // Usable only after buildWorld has created scenario_.
  world::World& w() { return scenario_->world(); }

  // Takes the last 15 lines of the agent's log and, once the agent has been started, the last 10
  // lines of its standard error.
  std::string agentLines() {
    std::string out = "The agent's log (last lines):\n" + indent(lastLines(w().Log(), 15));
    if (agent_) out += "The agent's standard error:\n" + indent(lastLines(agent_->Stderr(), 10));
    return out;
  }

  // Runs a client to its end; a failure carries its output and the agent's last lines.
  std::optional<StageResult> runClient(const std::vector<std::string>& argv, world::Process& p) {
    // p is an out parameter so the caller can read the output of a successful run; nullopt means
    // the client exited with status 0.
    p = world::Process::Spawn(argv);
    auto status = p.Wait(60s);
    if (status == 0) return std::nullopt;
    // An empty status means the client had not ended within the 60 second wait.
    std::string why = status ? "the client ended with status " + std::to_string(*status) : "the client hung";
    return StageResult::Failed(why, "Its output:\n" + indent(p.Stdout() + p.Stderr()) + agentLines());
  }

  std::vector<std::string> goClient(const std::vector<std::string>& command) {
    // The client's 50 second timeout is shorter than runClient's 60 second wait; the server name
    // must match the one kServerName names, and command words are appended after these flags.
    std::vector<std::string> argv = {RPCCLIENT_PATH, "-addr", "127.0.0.1:65302", "-ca", paths().caDir + "ca.pem",
                                     "-servername", kServerName, "-timeout", "50s"};
    argv.insert(argv.end(), command.begin(), command.end());
    return argv;
  }

  // Fails on a bad exit, an unreadable first line or a reported error text, in that order; reply
  // is written only on success.
  StageResult goCall(const std::vector<std::string>& command, GoReply& reply) {
    world::Process p;
    if (auto failed = runClient(goClient(command), p)) return *failed;
    auto r = parseGoReply(p.Stdout());
    if (!r) return StageResult::Failed("the Go client's answer is unreadable", indent(p.Stdout()) + agentLines());
    if (!r->error.empty()) return StageResult::Failed("the call failed: " + r->error, agentLines());
    reply = *r;
    return StageResult::Ok();
  }

  StageResult buildWorld() {
    // The installed configuration is written before the peers start, and a copy is kept for the
    // before-and-after view at the end.
    scenario_ = std::make_unique<world::Scenario>();
    w().Write(paths().agentConfig, kInstalledConfig);
    configBefore_ = w().Read(paths().agentConfig);
    scenario_->StartPeers();
    return StageResult::Ok("certificates, configuration, credential tool, slapd on 636/389, "
                           "stub telemetry server on 19000");
  }

  StageResult startAgent() {
    auto started = std::chrono::steady_clock::now();
    agent_ = std::make_unique<world::Process>(w().StartAgent());
    // The condition also becomes true when the agent exits, so a crash ends the wait at once
    // instead of after 60 seconds.
    bool up = world::Eventually(
        [&] { return w().Log().find("Agent started Successfully") != std::string::npos || !agent_->Running(); },
        60s);
    // Checked first so a dead agent is reported with its exit status; Wait(0ms) does not block,
    // and -1 stands for no status.
    if (!agent_->Running()) {
      return StageResult::Failed("the agent ended with status " + std::to_string(agent_->Wait(0ms).value_or(-1)),
                                 agentLines());
    }
    // Reached by a timeout, or when the agent is running but the startup line is not in the log.
    if (!up || w().Log().find("Agent started Successfully") == std::string::npos) {
      return StageResult::Failed("no \"Agent started Successfully\" within 60 seconds", agentLines());
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    char note[96];
    // Elapsed milliseconds shown in seconds with one decimal, e.g. 1234 ms gives "1.2 s"; the
    // 96-byte buffer truncates longer text.
    std::snprintf(note, sizeof note, "\"Agent started Successfully\" after %.1f s",
                  static_cast<double>(ms.count()) / 1000);
    return StageResult::Ok(note);
  }

  StageResult dropFiles() {
    w().Write(paths().dataDir + "disk-check.json",
              R"({"QAXService":"disk-check","timestamp":1733900000,"free":"81%","mounts":["/","/var"]})");
    w().Write(paths().dataDir + "backup.json", R"({"QAXService":"backup","timestamp":1733900042,"last":"ok"})");
    // Cut off mid-value on purpose, so the agent meets a broken file; fetchTelemetry still expects
    // it deleted.
    w().Write(paths().dataDir + "half-written.json", R"({"QAXService":"upd)");
    return StageResult::Ok("two good ones, one broken");
  }

  StageResult fetchTelemetry() {
    GoReply r;
    if (auto s = goCall({"telemetry"}, r); !s.ok) return s;
    if (r.err || r.respCode != 200 || r.jsonBytes.empty()) {
      return StageResult::Failed("unexpected reply: code " + std::to_string(r.respCode) + " " + r.code + " " +
                                     r.message,
                                 agentLines());
    }
    document_ = r.jsonBytes;
    size_t left = 0;
    // Any entry left in the data directory, broken file included, fails the stage.
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(paths().dataDir)) ++left;
    if (left != 0) return StageResult::Failed(std::to_string(left) + " data files were not deleted", agentLines());
    // Merged files are counted by occurrences of the ServiceTelemetryInfo key in the document; the
    // count is reported, not checked.
    return StageResult::Ok(std::to_string(count(document_, "\"ServiceTelemetryInfo\"")) +
                           " files merged, all 3 deleted");
  }

  StageResult changeOptIn() {
    GoReply r;
    if (auto s = goCall({"optin", "no"}, r); !s.ok) return s;
    if (r.err || r.respCode != 200) {
      return StageResult::Failed("the agent answered " + r.code + ": " + r.message, agentLines());
    }
    // A literal match: a value written as "opt-in":"no" without the space would fail this check.
    if (w().Read(paths().agentConfig).find("\"opt-in\": \"no\"") == std::string::npos) {
      return StageResult::Failed("the configuration file does not hold the new value",
                                 indent(w().Read(paths().agentConfig)) + agentLines());
    }
    return StageResult::Ok("stored in " + paths().agentConfig);
  }

  StageResult reportPort() {
    size_t before = scenario_->telemetry().RequestCount();
    GoReply r;
    if (auto s = goCall({"port", kNewPort}, r); !s.ok) return s;
    auto requests = scenario_->telemetry().Requests();
    // Exactly one new request must arrive, and the last one must carry the host with the new port.
    if (requests.size() != before + 1 ||
        requests.back().body.find(std::string("\"host\":\"") + kServerName + ":" + kNewPort + "\"") ==
            std::string::npos) {
      return StageResult::Failed("the telemetry server got no registration with the new port", agentLines());
    }
    return StageResult::Ok("the agent registered again");
  }

  StageResult ctlStatus() {
    world::Process p;
    if (auto failed = runClient({CTL_PATH, "status"}, p)) return *failed;
    ctlStatus_ = p.Stdout();
    // The trailing newline makes this a whole-line match, so a count of 10 does not pass; one call
    // is expected, from the fetchTelemetry stage.
    if (ctlStatus_.find("Handler.GetTelemetryHandler 1\n") == std::string::npos) {
      return StageResult::Failed("unexpected call counts", indent(ctlStatus_));
    }
    return StageResult::Ok();
  }

  StageResult stopAgent() {
    agent_->Signal(SIGTERM);
    auto status = agent_->Wait(20s);
    // An empty status means the agent was still running after 20 seconds.
    if (!status) return StageResult::Failed("the agent did not end within 20 seconds", agentLines());
    if (*status != 0) return StageResult::Failed("exit status " + std::to_string(*status), agentLines());
    return StageResult::Ok("exit status 0");
  }

  void showWhatHappened() {
    std::cout << "\nThe consolidated document the core agent received (the broken file was logged and deleted too):\n"
              << indent(document_);
    std::cout << "\nThe agent configuration " << paths().agentConfig << "\n  before the first start:\n"
              << indent(configBefore_) << "  now (a server GUID created at start-up, opt-in changed over RPC):\n"
              << indent(w().Read(paths().agentConfig));
    std::cout << "\nWhat the stub telemetry server received:\n";
    int n = 0;
    for (const auto& r : scenario_->telemetry().Requests()) {
      std::cout << "  " << ++n << ". " << r.method << " " << r.target << "  client certificate: " << r.clientSubject
                << "\n" << indent(r.body, "       ");
    }
    std::cout << "\ntelemetry-agent-ctl status:\n" << indent(ctlStatus_);
    std::cout << "\nThe agent's log " << paths().logFile << ":\n" << indent(w().Log());
    std::cout << "\nDone: the agent ended with status 0; the world and everything in it go away now.\n";
  }

  // Declared first so paths() is ready when Run builds the stage names.
  agent::Paths paths_ = agent::Paths::Fixed();
  std::unique_ptr<world::Scenario> scenario_;
  std::unique_ptr<world::Process> agent_;  // declared after the scenario: ends before its peers
  std::string configBefore_;
  std::string document_;
  std::string ctlStatus_;
};

}  // namespace

int main() {
  // The error code keeps read_symlink from throwing; on failure the suggested path is just empty.
  if (!world::InWorld()) {
    std::error_code ec;
    std::cerr << "first_run_demo: the demo needs root and the sandbox world (private namespaces): run\n"
                 "  sudo scripts/run.sh\nor, as root,\n  tests/world/world.sh "
              << std::filesystem::read_symlink("/proc/self/exe", ec).string() << "\n";
    return kSkipped;
  }
  // The stub servers' peers hang up whenever they like.
  ::signal(SIGPIPE, SIG_IGN);
  return Demo().Run();
}
