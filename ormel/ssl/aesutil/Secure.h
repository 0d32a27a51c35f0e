// Byte buffers for keys, masks and plain texts that are wiped when dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace ormel::aesutil {

// Overwrites the bytes with zeros in a way the compiler does not drop.
void Wipe(void* data, std::size_t len) noexcept;
inline void Wipe(std::string& s) noexcept { Wipe(s.data(), s.size()); }

// A byte buffer that is wiped on destruction, on reassignment and on Clear().
class SecureBytes {
 public:
  SecureBytes() = default;
  explicit SecureBytes(std::size_t n) : bytes_(n) {}
  SecureBytes(const std::uint8_t* data, std::size_t n) : bytes_(data, data + n) {}
  explicit SecureBytes(std::span<const std::uint8_t> s) : bytes_(s.begin(), s.end()) {}
  SecureBytes(const SecureBytes& o) : bytes_(o.bytes_) {}
  SecureBytes(SecureBytes&& o) noexcept : bytes_(std::move(o.bytes_)) { o.bytes_.clear(); }
  SecureBytes& operator=(const SecureBytes& o) {
    if (this != &o) {
      Clear();
      bytes_ = o.bytes_;
    }
    return *this;
  }
  SecureBytes& operator=(SecureBytes&& o) noexcept {
    if (this != &o) {
      Clear();
      bytes_ = std::move(o.bytes_);
      o.bytes_.clear();
    }
    return *this;
  }
  ~SecureBytes() { Clear(); }

  void Clear() noexcept {
    Wipe(bytes_.data(), bytes_.size());
    bytes_.clear();
  }
  // Shrinks to n bytes, wiping the dropped tail.
  void Truncate(std::size_t n) noexcept {
    if (n < bytes_.size()) {
      Wipe(bytes_.data() + n, bytes_.size() - n);
      bytes_.resize(n);
    }
  }

  std::uint8_t* data() noexcept { return bytes_.data(); }
  const std::uint8_t* data() const noexcept { return bytes_.data(); }
  std::size_t size() const noexcept { return bytes_.size(); }
  bool empty() const noexcept { return bytes_.empty(); }
  std::uint8_t& operator[](std::size_t i) noexcept { return bytes_[i]; }
  std::uint8_t operator[](std::size_t i) const noexcept { return bytes_[i]; }
  std::span<const std::uint8_t> span() const noexcept { return bytes_; }
  // The bytes as a text (a copy: the caller wipes it).
  std::string ToString() const { return std::string(bytes_.begin(), bytes_.end()); }

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace ormel::aesutil
