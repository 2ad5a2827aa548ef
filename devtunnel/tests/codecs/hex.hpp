// Hex text to bytes for the wire fixtures of the tunnel codec tests (spaces are ignored).
#pragma once

#include <string_view>

#include "devtunnel/byte_io.hpp"

namespace pexora::devtunnel::testing {

inline Bytes from_hex(std::string_view text) {
  Bytes out;
  int high = -1;
  for (char c : text) {
    int v = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (v < 0) continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  return out;
}

inline Bytes concat(std::string_view text, const Bytes& tail = {}) {
  Bytes out(text.begin(), text.end());
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

}  // namespace pexora::devtunnel::testing
