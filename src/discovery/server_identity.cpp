/*
 * Reads qel.conf through LineScanner for the server's name, context and tree, and builds the
 * dotted FDN from them. It also converts an FDN to comma-separated LDAP form by splitting at
 * unescaped dots. GetServerName reads the same file separately and logs instead of failing.
 */
#include "discovery/server_identity.h"

#include "agent/log.h"
#include "discovery/line_scanner.h"

namespace agent::discovery {
namespace {

constexpr std::string_view kMissingValues =
    "Failed to get server FDN from qel.conf, unable to find server-name, server-context, and tree-name (one or more)";

// The text between the first and the second "=" (or the end), when the line holds a "=".
bool secondPiece(std::string_view line, std::string& out) {
  size_t first = line.find('=');
  if (first == std::string_view::npos) return false;
  std::string_view rest = line.substr(first + 1);
  // "qel.server-name=FS1" gives "FS1", and "a=b=c" gives "b". Spaces around "=" are kept.
  out.assign(rest.substr(0, rest.find('=')));
  return true;
}

bool afterFirstEquals(std::string_view line, std::string& out) {
  size_t first = line.find('=');
  if (first == std::string_view::npos) return false;
  out.assign(line.substr(first + 1));
  return true;
}

}  // namespace

Result<ServerCxt> GetServerCxt(const std::string& qelConfPath) {
  auto scanner = LineScanner::Open(qelConfPath);
  if (!scanner) return Fail(scanner.error());
  std::string name, context, tree;
  std::string_view line;
  while (scanner->Next(line)) {
    // Each match overwrites the earlier value, so the last matching line wins.
    if (line.find("qel.server-name") != std::string_view::npos) secondPiece(line, name);
    if (line.find("qel.server-context") != std::string_view::npos) afterFirstEquals(line, context);
    if (line.find("base.tree-name") != std::string_view::npos) afterFirstEquals(line, tree);
  }
  if (scanner->Err()) return Fail(*scanner->Err());
  if (name.empty() || context.empty() || tree.empty()) return Fail(std::string(kMissingValues));
  // Name FS1, context "OU=Sales.O=Example" and tree MAINTREE give
  // ".CN=FS1.OU=Sales.O=Example.T=MAINTREE.".
  return ServerCxt{name, ".CN=" + name + "." + context + ".T=" + tree + "."};
}

std::vector<std::string> SplitFDN(std::string_view fdn) {
  std::vector<std::string> components;
  // Index 0, the leading dot, is skipped. That FDN yields CN=FS1, OU=Sales, O=Example and
  // T=MAINTREE, and the empty text after the final dot is never added.
  size_t start = 1;
  for (size_t i = 1; i < fdn.size(); ++i) {
    if (fdn[i] != '.') continue;
    // A dot after two backslashes is not escaped and separates.
    bool escaped = fdn[i - 1] == '\\' && !(i >= 2 && fdn[i - 2] == '\\');
    if (escaped) continue;
    components.emplace_back(fdn.substr(start, i - start));
    start = i + 1;
  }
  // The tree component is dropped only when at least two remain, so a lone component is kept.
  if (components.size() >= 2) components.pop_back();
  return components;
}

Result<std::string> GetFdnLdapFormat(std::string_view fdn) {
  if (fdn.empty()) return Fail("FDN is empty");
  std::string out;
  bool first = true;
  for (const auto& c : SplitFDN(fdn)) {
    if (!first) out += ',';
    out += c;
    first = false;
  }
  return out;
}

std::string GetServerName(const std::string& qelConfPath) {
  auto scanner = LineScanner::Open(qelConfPath);
  if (!scanner) {
    AgentLog().Printf("Failed to get server name, error = %s", scanner.error());
    return "";
  }
  std::string_view line;
  std::string name;
  while (scanner->Next(line)) {
    // Unlike GetServerCxt, the first match wins here, and "qel.server-name" lines also match.
    if (line.find("server-name") != std::string_view::npos && secondPiece(line, name)) return name;
  }
  if (scanner->Err()) AgentLog().Printf("Failed to get server name, error = %s", *scanner->Err());
  return "";
}

}  // namespace agent::discovery
