// A temporary directory removed with its contents at the end of the test.
#pragma once

#include <string>

namespace testing_support {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes `content` to path()+"/"+rel, creating parent directories.
  std::string Write(const std::string& rel, const std::string& content, unsigned mode = 0644) const;
  std::string Read(const std::string& rel) const;
  std::string MkDir(const std::string& rel) const;

 private:
  std::string path_;
};

// Whole-file helpers for absolute paths.
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content, unsigned mode = 0644);

}  // namespace testing_support
