// Points the process-wide agent log at a temporary file for one test and reads the lines back.
#pragma once

#include <string>
#include <vector>

#include "agent/log.h"
#include "support/temp_dir.h"

namespace testing_support {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  // Whole lines, each without its "YYYY/MM/DD hh:mm:ss " stamp and without the line feed.
  std::vector<std::string> Lines() const;
  // The raw file content, stamps included.
  std::string Raw() const;
  bool Contains(const std::string& line) const;

 private:
  TempDir dir_;
  std::string path_;
  agent::LogOpening opening_;
};

}  // namespace testing_support
