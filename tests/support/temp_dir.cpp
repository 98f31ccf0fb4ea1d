/*
 * Creates a uniquely named directory under TMPDIR, or under /tmp when TMPDIR is unset or empty,
 * and removes it with everything inside on destruction. Write, Read and MkDir take paths relative
 * to it, while ReadFile and WriteFile take absolute paths.
 */
#include "support/temp_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testing_support {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/agent-test-XXXXXX";
  // mkdtemp replaces the XXXXXX suffix in place, so tmpl becomes the created path.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only entries behind; give write access back before removing.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Each directory gets its permissions back before the iterator descends into it, so a locked
    // directory can still be listed and emptied. Symlinks are skipped so that nothing outside the
    // tree is changed.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
  }
  // Every error goes into ec, so destruction never throws.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& rel, const std::string& content, unsigned mode) const {
  std::string p = path_ + "/" + rel;
  std::filesystem::create_directories(std::filesystem::path(p).parent_path());
  WriteFile(p, content, mode);
  return p;
}

std::string TempDir::Read(const std::string& rel) const { return ReadFile(path_ + "/" + rel); }

std::string TempDir::MkDir(const std::string& rel) const {
  std::string p = path_ + "/" + rel;
  std::filesystem::create_directories(p);
  return p;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  // A missing file leaves the stream failed, and the result is an empty string.
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& content, unsigned mode) {
  {
    // The stream closes at the end of this block, so the mode, which may be 0000, is applied only
    // after the content is written.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }
  ::chmod(path.c_str(), mode);
}

}  // namespace testing_support
