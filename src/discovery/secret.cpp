#include "discovery/secret.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <utility>

namespace agent::discovery {

Secret::Secret(Secret&& other) noexcept : value_(std::move(other.value_)) { other.Wipe(); }

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    Wipe();
    value_ = std::move(other.value_);
    other.Wipe();
  }
  return *this;
}

void Secret::Append(std::string_view bytes) {
  if (value_.size() + bytes.size() > value_.capacity()) {
    std::string bigger;
    bigger.reserve(std::max(value_.capacity() * 2, value_.size() + bytes.size()));
    bigger.append(value_);
    Wipe();
    value_.swap(bigger);
  }
  value_.append(bytes);
}

void Secret::Wipe() {
  // A moved-from string may keep bytes beyond its size (the small-string buffer); growing it to its capacity
  // brings every byte of the buffer into range.
  value_.resize(value_.capacity());
  OPENSSL_cleanse(value_.data(), value_.size());
  value_.clear();
}

}  // namespace agent::discovery
