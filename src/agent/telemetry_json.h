// The JSON side of the telemetry collection: the check of one data file against the telemetry shape, and the
// writer that embeds a file's content, re-indented, in the consolidated document.
//
// The check follows the agent's JSON decoding rules for a TelemetryInfoFormat: exactly one value with only JSON
// whitespace around it; `null` or an object; keys "QAXService" and "timestamp" matched exactly or without regard to
// letter case; "QAXService" a string or null, "timestamp" an integer that fits int64 (no fraction, no exponent) or
// null; other members ignored. Invalid UTF-8 inside strings is accepted, as by the agent's other JSON readers.
// Failure texts read like a JSON decoder's: a syntax error anywhere comes first ("unexpected end of JSON input",
// "invalid character 'x' looking for beginning of value"), else the first member of the wrong kind ("json: cannot
// unmarshal string into Go struct field TelemetryInfoFormat.timestamp of type int64").
//
// The writer keeps the content's members, order, numbers and escapes exactly; it drops the whitespace outside
// strings, writes every member and element on a line of its own indented by four spaces per level, and writes
// <, >, & as \u003c, \u003e, \u0026, U+2028 and U+2029 as \u2028 and \u2029, and each byte that is not part of
// valid UTF-8 as \ufffd, so the document is valid UTF-8 JSON whatever the file held inside its strings.
//
// Free functions are pure and safe from any thread; a FileChecker is used by one thread at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "agent/error.h"

namespace agent::telemetry_json {

// Readable bytes a reader leaves after a file's content so that the fast parser can read it in place.
inline constexpr std::size_t kPadding = 64;

// Checks data files; keeps one parser, sized for the largest file seen, for the checker's lifetime.
class FileChecker {
 public:
  FileChecker();
  ~FileChecker();
  FileChecker(const FileChecker&) = delete;
  FileChecker& operator=(const FileChecker&) = delete;

  // Success when `content` passes the check, else the decoder's failure. `padded`: at least kPadding readable
  // bytes follow the content in memory.
  Status Check(std::string_view content, bool padded);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The check alone, without the fast parser; FileChecker::Check gives the same verdict and text.
Status CheckContent(std::string_view content);

// Number of bytes WriteIndented writes for `content` at `depth`. Fails as WriteIndented does.
Result<std::size_t> IndentedSize(std::string_view content, int depth);

// Writes `content`, a JSON value, as it stands in the document at nesting `depth` (the depth of the line on which
// the value starts) into [cur, end) and advances `cur`. Fails with a syntax failure text when `content` is not one
// valid JSON value, and when the room is short of IndentedSize; `cur` then stays and the room holds part of it.
Status WriteIndented(std::string_view content, int depth, char*& cur, char* end);

// WriteIndented appending to a string.
Status AppendIndented(std::string& out, std::string_view content, int depth);

}  // namespace agent::telemetry_json
