// Failures as values. An Error carries the text exactly as the agent prints it, and a kind
// for the few failures that callers must tell apart without looking at the text.
#pragma once

#include "agent/expected_compat.h"
#include <string>
#include <string_view>
#include <utility>

namespace agent {

enum class ErrorKind {
  kGeneric,
  // The directory entry searched does not carry the attribute looked for.
  kAttributeNotFound,
};

struct Error {
  std::string text;
  ErrorKind kind = ErrorKind::kGeneric;

  Error() = default;
  explicit Error(std::string t, ErrorKind k = ErrorKind::kGeneric) : text(std::move(t)), kind(k) {}

  const std::string& Text() const { return text; }
  bool Is(ErrorKind k) const { return kind == k; }

  // "<op> <path>: <system description in lower case>", e.g. "open /x: no such file or directory".
  static Error FileOp(std::string_view op, std::string_view path, int errnum);
  // The system's description of errnum, in lower case ("permission denied").
  static std::string Describe(int errnum);
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> Fail(Error e) { return std::unexpected(std::move(e)); }

}  // namespace agent
