// A text that must not outlive its use: the directory password. Its bytes are wiped when it is destroyed or
// moved from, and it has no log rendering, so passing it to the agent log does not compile.
//
// Not thread-safe; one owner at a time.
#pragma once

#include <string>
#include <string_view>

namespace agent::discovery {

class Secret {
 public:
  Secret() = default;
  Secret(Secret&& other) noexcept;
  Secret& operator=(Secret&& other) noexcept;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { Wipe(); }

  // Appends without leaving an older copy behind in freed memory when the buffer grows.
  void Append(std::string_view bytes);
  // Removes every byte for which `drop` holds, in place.
  template <class Pred>
  void EraseIf(Pred drop) {
    std::erase_if(value_, drop);
  }
  // The bytes, for the one place that sends them (the bind request).
  std::string_view Reveal() const { return value_; }
  bool empty() const { return value_.empty(); }
  // Overwrites the whole buffer, spare capacity included, and empties it.
  void Wipe();

 private:
  std::string value_;
};

}  // namespace agent::discovery
