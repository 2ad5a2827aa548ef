// Bounded reading and plain writing of fixed-width integers, shared by the wire codecs of the
// developer tunnel path. A reader never reads past its span; a short read throws CodecError
// naming the structure being read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "devtunnel/codec_error.hpp"

namespace pexora::devtunnel {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The view borrows the characters and copies nothing, so the text must outlive it.
inline ByteView as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// pos_ moves only in take(), which every read and skip goes through, so the bounds check stands in
// one place. The reader owns neither the data nor the name in what_; both must outlive it.
class ByteReader {
 public:
  ByteReader(ByteView data, std::string_view what) : data_(data), what_(what) {}

  std::size_t offset() const { return pos_; }
  std::size_t remaining() const { return data_.size() - pos_; }
  bool at_end() const { return pos_ == data_.size(); }

  [[noreturn]] void fail(std::string_view problem) const {
    throw CodecError(std::string(what_) + ": " + std::string(problem));
  }

  ByteView take(std::size_t n) {
    // Comparing with what remains, instead of adding n to pos_, keeps a huge length read from the
    // input from wrapping past the check. A refused read leaves the position unchanged.
    if (n > remaining()) fail("truncated");
    ByteView out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  void skip(std::size_t n) { take(n); }
  // Skips the padding that brings the offset (from the start of this reader) to a multiple of 4.
  void align4() { skip((4 - pos_ % 4) % 4); }

  std::uint8_t u8() { return take(1)[0]; }
  std::uint16_t u16be() {
    auto b = take(2);
    return static_cast<std::uint16_t>(b[0] << 8 | b[1]);
  }
  std::uint16_t u16le() {
    auto b = take(2);
    return static_cast<std::uint16_t>(b[1] << 8 | b[0]);
  }
  std::uint32_t u32le() { return static_cast<std::uint32_t>(le(4)); }
  std::uint64_t u64le() { return le(8); }
  std::int64_t i64le() { return static_cast<std::int64_t>(le(8)); }
  double f64le() {
    std::uint64_t bits = le(8);
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  }

 private:
  // Folds the bytes in from last to first, so the first ends up lowest: 10 27 gives 0x27, then
  // 0x2710, which is 10000. n must be at most 8 to fit the result.
  std::uint64_t le(std::size_t n) {
    auto b = take(n);
    std::uint64_t v = 0;
    for (std::size_t i = n; i-- > 0;) v = v << 8 | b[i];
    return v;
  }

  ByteView data_;
  std::string_view what_;
  std::size_t pos_ = 0;
};

inline void put_u16be(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
// Writes the low n bytes of v, lowest first, and drops the rest; n must be at most 8, since a
// shift by 64 is undefined.
inline void put_le(Bytes& out, std::uint64_t v, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void put_u32le(Bytes& out, std::uint32_t v) {
  put_le(out, v, 4);
}
inline void put_u64le(Bytes& out, std::uint64_t v) {
  put_le(out, v, 8);
}
inline void put_f64le(Bytes& out, double value) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  put_le(out, bits, 8);
}
inline void put_bytes(Bytes& out, ByteView data) {
  out.insert(out.end(), data.begin(), data.end());
}
// Alignment counts from `from`, not from the start of the buffer: with 10 bytes and from = 3, 7
// bytes count and one zero is added.
inline void pad4(Bytes& out, std::size_t from = 0) {
  while ((out.size() - from) % 4 != 0) out.push_back(0);
}
// Overwrites bytes already in the buffer without growing it; the caller makes sure that at + 4 is
// within out.size().
inline void set_u32le(Bytes& out, std::size_t at, std::uint32_t v) {
  for (std::size_t i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace pexora::devtunnel
