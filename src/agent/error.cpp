/*
 * Turns system error numbers into the agent's lower-case error texts; FileOp builds "op path:
 * description".
 */
#include "agent/error.h"

#include <cctype>
#include <cstring>

namespace agent {

std::string Error::Describe(int errnum) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf, so the returned pointer is
  // used.
  const char* s = strerror_r(errnum, buf, sizeof buf);
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

Error Error::FileOp(std::string_view op, std::string_view path, int errnum) {
  std::string t(op);
  t += ' ';
  t += path;
  t += ": ";
  t += Describe(errnum);
  return Error(std::move(t));
}

}  // namespace agent
