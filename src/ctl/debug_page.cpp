/*
 * Scans the debug page as plain text rather than as parsed HTML. Each "Service " marker starts a
 * section that runs to the next marker. Within it, every <tr> whose first two <td> cells hold a
 * method name and a decimal count yields one MethodCalls named "Service.Method". Names are trimmed
 * and their HTML entities decoded; rows that do not fit are skipped.
 */
#include "ctl/debug_page.h"

#include <charconv>

namespace ctl {
namespace {

// Decodes only the six listed entities, in one pass. Any other '&' is copied as is, and decoded
// text is not decoded again, so "&amp;lt;" becomes "&lt;".
std::string unescape(std::string_view s) {
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&#34;", '"'}, {"&quot;", '"'}, {"&#39;", '\''}};
  std::string out;
  for (size_t i = 0; i < s.size();) {
    bool replaced = false;
    if (s[i] == '&') {
      for (const auto& [entity, c] : kEntities) {
        if (s.substr(i).starts_with(entity)) {
          out += c;
          i += entity.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += s[i++];
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// The content of the next <td …>…</td> at or after `pos` and before `limit`; moves `pos` behind it.
std::optional<std::string_view> nextCell(std::string_view html, size_t& pos, size_t limit) {
  size_t open = html.find("<td", pos);
  if (open == std::string_view::npos || open >= limit) return std::nullopt;
  size_t start = html.find('>', open);
  if (start == std::string_view::npos) return std::nullopt;
  size_t end = html.find("</td>", start);
  // A cell whose closing tag lies beyond `limit` belongs to the next service and is refused.
  if (end == std::string_view::npos || end > limit) return std::nullopt;
  pos = end + 5;
  return html.substr(start + 1, end - start - 1);
}

}  // namespace

std::optional<std::vector<MethodCalls>> ParseDebugPage(std::string_view html) {
  std::vector<MethodCalls> out;
  constexpr std::string_view kService = "Service ";
  for (size_t at = html.find(kService); at != std::string_view::npos;) {
    // The service name ends at the first newline or tag after the marker.
    size_t nameEnd = html.find_first_of("\n<", at);
    if (nameEnd == std::string_view::npos) break;
    std::string service = unescape(trim(html.substr(at + kService.size(), nameEnd - at - kService.size())));
    size_t next = html.find(kService, nameEnd);
    size_t limit = next == std::string_view::npos ? html.size() : next;
    for (size_t row = html.find("<tr>", nameEnd); row != std::string_view::npos && row < limit;
         row = html.find("<tr>", row + 4)) {
      size_t pos = row;
      auto name = nextCell(html, pos, limit);
      auto count = name ? nextCell(html, pos, limit) : std::nullopt;
      if (!count) continue;
      // Only the text before '(' is the method name, e.g. "GetTelemetryHandler(args, reply)" gives
      // "GetTelemetryHandler".
      std::string method = unescape(trim(name->substr(0, name->find('('))));
      std::string_view digits = trim(*count);
      uint64_t calls = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), calls);
      // Header rows, and counts with anything but digits such as "12 calls", are skipped rather
      // than failing the page.
      if (method.empty() || ec != std::errc() || end != digits.data() + digits.size()) continue;
      out.push_back({service + "." + method, calls});
    }
    at = next;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace ctl
