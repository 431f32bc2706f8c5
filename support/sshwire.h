// The reading side of the SSH wire format (RFC 4251 section 5), shared by
// the public-key parser and the manager's certificate signer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace holt {

// Reads the fields of the SSH wire format (RFC 4251 section 5). Every read
// checks the remaining length; a failed read leaves the reader failed.
class wireReader {
 public:
  explicit wireReader(std::string_view data) : data_(data) {}

  std::optional<uint32_t> u32() {
    if (data_.size() - pos_ < 4) return std::nullopt;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(data_[pos_++]);
    return v;
  }

  std::optional<uint64_t> u64() {
    if (data_.size() - pos_ < 8) return std::nullopt;
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(data_[pos_++]);
    return v;
  }

  std::optional<std::string_view> string() {
    auto len = u32();
    if (!len || data_.size() - pos_ < *len) return std::nullopt;
    auto s = data_.substr(pos_, *len);
    pos_ += *len;
    return s;
  }

  // An mpint that is well formed and not negative: no needless leading
  // zero byte, no sign bit set. Returns the magnitude's bytes (the leading
  // zero that only carries the sign is stripped).
  std::optional<std::string_view> positiveMpint() {
    auto s = string();
    if (!s) return std::nullopt;
    if (s->empty()) return s;  // zero
    auto first = static_cast<unsigned char>((*s)[0]);
    if ((first & 0x80) != 0) return std::nullopt;  // negative
    if (first == 0) {
      if (s->size() == 1 || (static_cast<unsigned char>((*s)[1]) & 0x80) == 0) return std::nullopt;
      return s->substr(1);
    }
    return s;
  }

  bool done() const { return pos_ == data_.size(); }
  // What is left unread.
  std::string_view rest() const { return data_.substr(pos_); }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

}  // namespace holt
