/*
 * Redirects the process-wide agent log to a file in a private temporary directory for as long as
 * the capture lives, and reads that file back. Lines drops the 20-byte stamp only from lines that
 * carry one. Destruction closes the file and sends the log back to stderr.
 */
#include "support/log_capture.h"

#include <algorithm>
#include <sstream>

namespace testing_support {

LogCapture::LogCapture() : path_(dir_.path() + "/agent.log") {
  auto o = agent::AgentLog().Open(path_);
  // If opening fails, the log is not redirected and reads return whatever the file holds, which is
  // empty if the file was never made.
  if (o) opening_ = std::move(*o);
}

LogCapture::~LogCapture() {
  opening_.Close();
  agent::AgentLog().SetDestinationStderr();
}

std::string LogCapture::Raw() const { return ReadFile(path_); }

std::vector<std::string> LogCapture::Lines() const {
  std::vector<std::string> out;
  std::istringstream in(Raw());
  std::string line;
  while (std::getline(in, line)) {
    // A stamp is 20 bytes: "2024/11/05 09:03:07 ". Continuation lines of a message carry none.
    bool stamped = line.size() >= 20 && line[4] == '/' && line[7] == '/' && line[13] == ':' && line[19] == ' ';
    out.push_back(stamped ? line.substr(20) : line);
  }
  return out;
}

bool LogCapture::Contains(const std::string& line) const {
  auto l = Lines();
  return std::find(l.begin(), l.end(), line) != l.end();
}

}  // namespace testing_support
