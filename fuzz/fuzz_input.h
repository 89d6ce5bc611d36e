// Reading a fuzz input as a stream of small decisions: each call takes what it
// needs from the front, and an exhausted input reads as zeros, so every input,
// however short, is a complete run.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace fuzz {

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool Empty() const { return at_ >= size_; }
  size_t Remaining() const { return Empty() ? 0 : size_ - at_; }

  uint8_t Byte() { return Empty() ? 0 : data_[at_++]; }
  uint16_t Word() { return uint16_t(Byte() | Byte() << 8); }
  uint32_t Dword() { return uint32_t(Word()) | uint32_t(Word()) << 16; }
  // Up to `count` bytes (fewer when the input ends).
  std::vector<uint8_t> Bytes(size_t count) {
    size_t n = count < Remaining() ? count : Remaining();
    std::vector<uint8_t> out(data_ + at_, data_ + at_ + n);
    at_ += n;
    return out;
  }
  std::vector<uint8_t> Rest() { return Bytes(Remaining()); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

}  // namespace fuzz
