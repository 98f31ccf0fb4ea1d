// End to end against the running agent over TLS, in the sandbox world: GetTelemetryHandler calls per second with an
// empty data directory, on one connection pipelined 32 deep and on 16 connections, with p50 and p99 latency, and
// the agent's resident memory idle after start-up and after the load. Figures are printed, not asserted.
//
//   sudo tests/world/world.sh "$PWD/build/release/bench/endpoint_bench"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "agent/handler.h"
#include "agent/rpc/client.h"
#include "agent/tls.h"
#include "agent/tls_stream.h"
#include "world/scenario.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Returns the resident set in KiB from the VmRSS line of /proc/<pid>/status; stol skips the spaces
// after the tag and stops at the " kB" unit, and -1 comes back when no such line is read, for
// instance once the process has gone.
long rssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// What the resident memory is made of: shared library pages (file-backed) and the agent's own (anonymous).
std::string smapsRollup(pid_t pid) {
  // Keeps only the five listed lines, each indented by two spaces, in the order the kernel writes
  // them; an unreadable file gives an empty string.
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line, out;
  while (std::getline(in, line)) {
    for (const char* key : {"Rss:", "Shared_Clean:", "Private_Clean:", "Private_Dirty:", "Anonymous:"}) {
      if (line.rfind(key, 0) == 0) out += "  " + line + "\n";
    }
  }
  return out;
}

// client is built over *stream and, being declared second, is destroyed before it.
struct Connection {
  std::unique_ptr<agent::TlsStream> stream;
  std::unique_ptr<agent::rpc::Client> client;
};

// Opens one TLS connection on loopback, performs the RPC CONNECT step and wraps the stream in a
// Client; every failure throws and ends the run. The port must match the one in the log line main
// waits for.
Connection dial(SSL_CTX* ctx) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(65302);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect failed");
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  Connection c;
  c.stream = std::make_unique<agent::TlsStream>(fd, ctx, "127.0.0.1:65302");
  if (!c.stream->Connect("")) throw std::runtime_error("TLS handshake failed");
  auto leftover = agent::rpc::ConnectHandshake(*c.stream);
  if (!leftover) throw std::runtime_error("CONNECT failed: " + leftover.error().text);
  c.client = std::make_unique<agent::rpc::Client>(*c.stream, *leftover);
  return c;
}

// Reads one reply, header first: a non-empty Error throws before any body is read, and otherwise
// the body must carry HttpRespCode 200. seq receives the header's Seq so the caller can match the
// reply to its request.
void receiveOne(agent::rpc::Client& client, uint64_t& seq) {
  auto header = client.ReceiveHeader();
  if (!header) throw std::runtime_error("reply header: " + header.error().text);
  agent::RPCResp reply;
  if (!header->Error.empty()) throw std::runtime_error("call failed: " + header->Error);
  if (!client.ReceiveBody(reply) || reply.HttpRespCode != 200) throw std::runtime_error("bad reply body");
  seq = header->Seq;
}

void report(const char* name, std::vector<double>& latenciesUs, std::chrono::duration<double> elapsed) {
  std::sort(latenciesUs.begin(), latenciesUs.end());
  // Index by truncation: with 6400 sorted samples, p99 takes 0.99 × 6399 = 6335.01, so index 6335.
  auto pct = [&](double p) { return latenciesUs[static_cast<size_t>(p * static_cast<double>(latenciesUs.size() - 1))]; };
  std::printf("%-28s %8zu calls  %9.0f calls/s  p50 %8.1f us  p99 %8.1f us\n", name, latenciesUs.size(),
              static_cast<double>(latenciesUs.size()) / elapsed.count(), pct(0.50), pct(0.99));
}

// Sends depth calls before reading any reply, for rounds rounds; 32 and 200 make 6400 calls. Send
// times are keyed by sequence number, so each latency is found from the reply's Seq whatever order
// replies arrive in, and erasing keeps at most depth entries. Timing starts after dial.
void pipelined(SSL_CTX* ctx, int depth, int rounds) {
  Connection c = dial(ctx);
  std::vector<double> lat;
  std::map<uint64_t, Clock::time_point> sent;
  uint64_t next = 0;
  auto start = Clock::now();
  for (int r = 0; r < rounds; ++r) {
    for (int i = 0; i < depth; ++i) {
      sent[next] = Clock::now();
      if (!c.client->Send("Handler.GetTelemetryHandler", next, agent::GetHealthReq{next})) {
        throw std::runtime_error("send failed");
      }
      ++next;
    }
    for (int i = 0; i < depth; ++i) {
      uint64_t seq = 0;
      receiveOne(*c.client, seq);
      lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent[seq]).count());
      sent.erase(seq);
    }
  }
  report("one connection, 32 deep", lat, Clock::now() - start);
  c.stream->Close();
}

// Each of count threads dials its own connection and makes one call at a time until duration has
// passed since the shared start, which includes the dial. Latencies are collected per thread and
// appended under mu once, after closing; throughput uses the time taken after every thread has
// joined.
void connections(SSL_CTX* ctx, int count, std::chrono::seconds duration) {
  std::mutex mu;
  std::vector<double> all;
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (int t = 0; t < count; ++t) {
    threads.emplace_back([&] {
      Connection c = dial(ctx);
      std::vector<double> lat;
      uint64_t seq = 0;
      while (Clock::now() - start < duration) {
        auto t0 = Clock::now();
        if (!c.client->Send("Handler.GetTelemetryHandler", seq, agent::GetHealthReq{seq})) break;
        uint64_t got = 0;
        receiveOne(*c.client, got);
        lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        ++seq;
      }
      c.stream->Close();
      std::lock_guard lock(mu);
      all.insert(all.end(), lat.begin(), lat.end());
    });
  }
  for (auto& th : threads) th.join();
  report("16 connections", all, Clock::now() - start);
}

}  // namespace

int main() {
  // Outside the sandbox world there is no agent to reach, so it prints how to run it and exits 0.
  if (!world::InWorld()) {
    std::fprintf(stderr, "endpoint_bench runs the agent in the sandbox world: sudo tests/world/world.sh %s\n",
                 "\"$PWD/build/release/bench/endpoint_bench\"");
    return 0;
  }
  try {
    world::Scenario s;
    s.StartPeers();
    world::Process agent = s.StartAgentAndWait();
    // Dialing before this line appears would find no listener; the 500 ms wait then lets start-up
    // settle before the idle figure is taken.
    if (!s.world().WaitForLog("Starting secure RPC server on port 65302")) throw std::runtime_error("no endpoint");
    std::this_thread::sleep_for(500ms);
    std::printf("agent resident memory, idle after start-up: %ld KiB\n", rssKiB(agent.pid()));
    std::printf("%s", smapsRollup(agent.pid()).c_str());

    auto ctx = agent::tls::NewContext(agent::tls::Role::kClient);
    if (!ctx) throw std::runtime_error(ctx.error().text);
    pipelined(ctx->get(), 32, 200);
    connections(ctx->get(), 16, 5s);
    std::this_thread::sleep_for(1s);
    std::printf("agent resident memory, idle after the load: %ld KiB\n", rssKiB(agent.pid()));
    agent.Signal(SIGTERM);
    agent.Wait(10s);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "endpoint_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
