/*
 * Parses the operator's command line into a Command, connects to the agent once, and runs the one
 * chosen command over that TLS stream. status sends a plain HTTP GET for the debug page and prints
 * its parsed call counts, while fetch, opt-in and port each make one RPC call and check the
 * agent's reply. Every failure travels up as a CtlError whose ExitStatus becomes the process's
 * exit status, and RunCtl prints its message as one line on err. Results go to out, which is
 * flushed before any failure text is written.
 */
#include "ctl/ctl.h"

#include <cctype>
#include <charconv>
#include <memory>
#include <optional>
#include <span>

#include "agent/handler.h"
#include "agent/rpc/client.h"
#include "ctl/connection.h"
#include "ctl/ctl_error.h"
#include "ctl/debug_page.h"

namespace ctl {

// The defaults shown come from `paths` and kRpcPort, so the help text names whatever directory and
// certificate the caller passes.
std::string Usage(const agent::Paths& paths) {
  return "usage: telemetry-agent-ctl [OPTIONS] COMMAND\n"
         "\n"
         "Commands:\n"
         "  status         call counts of the agent's RPC methods (its debug page)\n"
         "  fetch          Handler.GetTelemetryHandler: print the consolidated telemetry document.\n"
         "                 The agent deletes the files it hands over: the output is the only copy.\n"
         "  opt-in VALUE   Handler.TelemetryOptInHandler: store VALUE as the opt-in choice\n"
         "  port VALUE     Handler.UpdateAgentConfig: report the core agent's new port\n"
         "\n"
         "Options:\n"
         "  --address HOST[:PORT]  the agent (default 127.0.0.1:" + std::to_string(agent::kRpcPort) + ")\n"
         "  --ca FILE              trust only the certificates of FILE (default: every file of " + paths.caDir + ")\n"
         "  --server-name NAME     the name the agent's certificate must carry (default: the subject common name of\n"
         "                         " + paths.serverCert + ", the certificate the agent serves)\n"
         "  --insecure             do not verify the agent's certificate\n"
         "\n"
         "Exit status: 0 done, 1 the agent answered with an error, 2 bad usage, 3 cannot connect,\n"
         "4 TLS or certificate problem, 5 RPC failure.\n"
         "A VALUE that starts with -- goes after --: telemetry-agent-ctl opt-in -- --value\n";
}

namespace {

// The parsed command line: target defaults to the local agent on its RPC port, and value is set
// only for opt-in and port.
struct Command {
  std::string name;
  std::optional<std::string> value;
  Target target{"127.0.0.1", agent::kRpcPort};
  TrustOptions trust;
  bool help = false;
};

// Walks the arguments once, so options may come before or after the command. Example:
// {"--address=[::1]:9000", "opt-in", "yes"} hands "[::1]:9000" to ParseTarget and sets value to
// "yes". An unknown option fails at once, even after -h.
CtlResult<Command> parseArgs(const std::vector<std::string>& args) {
  Command cmd;
  std::vector<std::string> positional;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    std::optional<std::string> inlineValue;
    // Only long options are split at '=', and only at the first one, so "--ca=a=b" names the file
    // "a=b".
    if (arg.starts_with("--") && arg.find('=') != std::string::npos) {
      inlineValue = arg.substr(arg.find('=') + 1);
      arg = arg.substr(0, arg.find('='));
    }
    // Takes the inline value if there was one; otherwise it consumes the next argument by
    // advancing i. At the end of args the option is a usage failure.
    auto value = [&]() -> CtlResult<std::string> {
      if (inlineValue) return *inlineValue;
      if (i + 1 >= args.size()) return Failure(ExitStatus::kUsage, arg + " needs a value");
      return args[++i];
    };
    // Everything after "--" is positional, which lets a VALUE start with "--", as the usage text
    // shows.
    if (arg == "--") {
      positional.insert(positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    } else if (arg == "-h" || arg == "--help") {
      cmd.help = true;
    } else if (arg == "--insecure" && !inlineValue) {
      cmd.trust.insecure = true;
    } else if (arg == "--address" || arg == "--ca" || arg == "--server-name") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      if (arg == "--address") {
        auto t = ParseTarget(*v);
        if (!t) return std::unexpected(t.error());
        cmd.target = *t;
      } else if (arg == "--ca") {
        cmd.trust.caFile = *v;
      } else {
        cmd.trust.serverName = *v;
      }
    } else if (arg.starts_with("--") || (arg.starts_with("-") && arg.size() > 1 && positional.empty())) {
      return Failure(ExitStatus::kUsage, "unknown option " + args[i]);
    } else {
      positional.push_back(args[i]);
    }
  }
  // Help returns before the command checks, so "--help" alone needs no command.
  if (cmd.help) return cmd;
  if (positional.empty()) return Failure(ExitStatus::kUsage, "no command given");
  cmd.name = positional[0];
  // opt-in and port need exactly one VALUE. Any other name besides status and fetch is unknown.
  size_t want = (cmd.name == "opt-in" || cmd.name == "port") ? 2 : 1;
  if (cmd.name != "status" && cmd.name != "fetch" && want == 1) {
    return Failure(ExitStatus::kUsage, "unknown command " + cmd.name);
  }
  if (positional.size() != want) {
    return Failure(ExitStatus::kUsage,
                   want == 2 ? cmd.name + " needs one VALUE" : cmd.name + " takes no argument");
  }
  if (want == 2) cmd.value = positional[1];
  return cmd;
}

// Views the string's bytes without copying, for the stream's byte interface. The span is valid
// only while `s` is.
std::span<const uint8_t> asBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The value of the header field `name` (lower case) in an HTTP head, if present.
std::optional<std::string> headerField(std::string_view head, std::string_view name) {
  // Starts at the first CRLF, so the status line is never read as a field. Only the page's
  // characters are lowered, so `name` must already be lower case. Example: "Content-Length:  42 "
  // gives "42".
  for (size_t at = head.find("\r\n"); at != std::string_view::npos; at = head.find("\r\n", at + 2)) {
    std::string_view line = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
    // A line too short for "name:", or without ':' right after the name, cannot match; this also
    // keeps "content-length-x" from matching.
    if (line.size() <= name.size() || line[name.size()] != ':') continue;
    bool same = true;
    for (size_t i = 0; i < name.size(); ++i) {
      same = same && std::tolower(static_cast<unsigned char>(line[i])) == name[i];
    }
    if (!same) continue;
    std::string_view v = line.substr(name.size() + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return std::string(v);
  }
  return std::nullopt;
}

// GET /debug/rpc over the TLS connection; the answer's body when its status is 200.
CtlResult<std::string> fetchDebugPage(agent::TlsStream& stream, const Target& target) {
  // HTTP/1.0: no chunked body can come; the body ends at its announced length or at the end of the stream.
  std::string request = "GET /debug/rpc HTTP/1.0\r\nHost: " + target.Text() + "\r\n\r\n";
  if (auto s = stream.Write(asBytes(request)); !s) {
    return Failure(ExitStatus::kRpc, "sending the debug page request failed: " + s.error().text);
  }
  std::string answer;
  std::optional<size_t> bodyStart, length;
  uint8_t buf[4096];
  // Reads until the announced body is complete or the agent ends the stream. While the head is
  // incomplete, or when no Content-Length is sent, only the end of the stream stops the loop.
  while (!bodyStart || !length || answer.size() < *bodyStart + *length) {
    auto n = stream.Read(buf);
    if (!n) return Failure(ExitStatus::kRpc, "reading the debug page failed: " + n.error().text);
    if (*n == 0) break;
    answer.append(reinterpret_cast<const char*>(buf), *n);
    // The head is parsed once; later reads only add body bytes.
    if (bodyStart) continue;
    size_t headEnd = answer.find("\r\n\r\n");
    if (headEnd == std::string::npos) continue;
    bodyStart = headEnd + 4;
    if (auto v = headerField(std::string_view(answer).substr(0, headEnd), "content-length")) {
      size_t n2 = 0;
      // The whole field must be digits: "12abc", "+12" or an empty value is rejected rather than
      // read as a prefix.
      auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n2);
      if (ec != std::errc() || end != v->data() + v->size()) {
        return Failure(ExitStatus::kRpc, "the agent's answer to GET /debug/rpc has a bad Content-Length");
      }
      length = n2;
    }
  }
  // An answer that ended before the blank line, or that does not start with an HTTP/1.x status
  // line, is refused.
  if (!bodyStart || !answer.starts_with("HTTP/1.")) {
    return Failure(ExitStatus::kRpc, "the agent's answer to GET /debug/rpc is not HTTP");
  }
  std::string statusLine = answer.substr(0, answer.find("\r\n"));
  // The status is what follows the first space, e.g. "200 OK" from "HTTP/1.0 200 OK". With no
  // space, npos + 1 wraps to 0 and the whole line is kept, which then fails the 200 check.
  std::string status = statusLine.substr(std::min(statusLine.size(), statusLine.find(' ') + 1));
  if (!status.starts_with("200 ")) {
    return Failure(ExitStatus::kRpc, "the agent answered GET /debug/rpc with " + status);
  }
  std::string body = answer.substr(*bodyStart);
  // Bytes beyond the announced length are dropped. Without Content-Length, the body is everything
  // up to the end of the stream.
  if (length) {
    if (body.size() < *length) return Failure(ExitStatus::kRpc, "the debug page was cut short");
    body.resize(*length);
  }
  return body;
}

// One RPC call on a fresh upgraded connection; the agent's failure text is a failure.
template <class A>
CtlResult<agent::RPCResp> call(agent::TlsStream& stream, std::string_view method, const A& arg) {
  // Each call first runs the RPC connection handshake on the stream. Its result is handed to the
  // client together with the stream; run makes only one call per connection.
  auto leftover = agent::rpc::ConnectHandshake(stream);
  if (!leftover) {
    return Failure(ExitStatus::kRpc, "the agent did not take the RPC connection: " + leftover.error().text);
  }
  agent::rpc::Client client(stream, *leftover);
  agent::RPCResp reply;
  // Call fails in two ways. An error of the expected means the exchange itself broke, while a
  // non-empty string is the agent's own failure text. Both map to kRpc, unlike a reply with Err
  // set, which replyStatus maps to kAgentError.
  auto failure = client.Call(method, arg, reply);
  if (!failure) return Failure(ExitStatus::kRpc, std::string(method) + " failed: " + failure.error().text);
  if (!failure->empty()) {
    return Failure(ExitStatus::kRpc, "the agent answered " + std::string(method) + " with the failure: " + *failure);
  }
  return reply;
}

// Turns a reply with Err set into an operator message of the form "…with an error: CODE: MESSAGE
// (code N)". The ": MESSAGE" part is left out when the message is empty.
CtlStatus replyStatus(const agent::RPCResp& reply, std::string_view what) {
  if (!reply.Err) return {};
  std::string text = "the agent answered " + std::string(what) + " with an error: " + reply.HttpErrorCode;
  if (!reply.HttpErrorMessage.empty()) text += ": " + reply.HttpErrorMessage;
  text += " (code " + std::to_string(reply.HttpRespCode) + ")";
  return Failure(ExitStatus::kAgentError, text);
}

CtlStatus run(const Command& cmd, const agent::Paths& paths, std::ostream& out, std::ostream& err) {
  // Connection and TLS failures come back from Connect with their own status and pass through
  // unchanged. err receives the --insecure warning.
  auto stream = Connect(cmd.target, cmd.trust, paths, err);
  if (!stream) return std::unexpected(stream.error());
  agent::TlsStream& s = **stream;
  // The warning is printed before the call, so it appears even if the hand-over then fails.
  if (cmd.name == "fetch") {
    err << "warning: the agent deletes the telemetry files it hands over; this output is their only copy\n";
  }

  if (cmd.name == "status") {
    auto page = fetchDebugPage(s, cmd.target);
    if (!page) return std::unexpected(page.error());
    auto methods = ParseDebugPage(*page);
    if (!methods) return Failure(ExitStatus::kRpc, "the agent's debug page lists no methods");
    for (const auto& m : *methods) out << m.method << " " << m.calls << "\n";
    return {};
  }
  if (cmd.name == "fetch") {
    // The telemetry call sends an empty GetHealthReq as its argument; the document comes back in
    // JsonBytes.
    auto reply = call(s, "Handler.GetTelemetryHandler", agent::GetHealthReq{});
    if (!reply) return std::unexpected(reply.error());
    if (auto st = replyStatus(*reply, "the telemetry request"); !st) return st;
    // An empty JsonBytes without Err means there was nothing to hand over. The tool still exits 0,
    // with the note on err, so out stays empty.
    if (reply->JsonBytes.empty()) {
      err << "no telemetry file available\n";
      return {};
    }
    out << reply->JsonBytes;
    if (!reply->JsonBytes.ends_with('\n')) out << "\n";
    return {};
  }
  if (cmd.name == "opt-in") {
    auto reply = call(s, "Handler.TelemetryOptInHandler", agent::OptInReq{*cmd.value});
    if (!reply) return std::unexpected(reply.error());
    if (auto st = replyStatus(*reply, "the opt-in change"); !st) return st;
    out << "ok\n";
    return {};
  }
  // parseArgs admits only four command names, so reaching here means port. Its VALUE is sent as
  // the string AgtPort, with no check here.
  agent::AgtCisInfo info;
  info.Asi.AgtPort = *cmd.value;
  auto reply = call(s, "Handler.UpdateAgentConfig", info);
  if (!reply) return std::unexpected(reply.error());
  if (auto st = replyStatus(*reply, "the port change"); !st) return st;
  out << "ok\n";
  return {};
}

}  // namespace

// On a usage error the message and the full help go to err. --help prints the help on out and
// exits 0 without connecting.
int RunCtl(const std::vector<std::string>& args, const agent::Paths& paths, std::ostream& out, std::ostream& err) {
  auto cmd = parseArgs(args);
  if (!cmd) {
    err << "telemetry-agent-ctl: " << cmd.error().message << "\n" << Usage(paths);
    return static_cast<int>(cmd.error().status);
  }
  if (cmd->help) {
    out << Usage(paths);
    return 0;
  }
  auto done = run(*cmd, paths, out, err);
  // Flushing out first keeps printed results ahead of the failure line when both streams share a
  // terminal.
  out.flush();
  if (!done) {
    err << "telemetry-agent-ctl: " << done.error().message << "\n";
    return static_cast<int>(done.error().status);
  }
  return 0;
}

}  // namespace ctl
