/*
 * Builds the complete byte string of each location command in memory; sending it is left to the
 * caller.
 */
#include "companion/device/real/legacy_location.hpp"

#include <charconv>
#include <cstdint>

namespace pexora::device::real {

namespace {

void put_u32(std::string& out, uint32_t v) {
  out += static_cast<char>((v >> 24) & 0xff);
  out += static_cast<char>((v >> 16) & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
  out += static_cast<char>(v & 0xff);
}

void put_text(std::string& out, const std::string& text) {
  put_u32(out, static_cast<uint32_t>(text.size()));
  out += text;
}

}  // namespace

std::string coordinate_text(double value) {
  // Fixed notation of a very large or very small double runs past 300 characters, which still fit
  // here.
  char buf[512];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buf, end);
}

std::string encode_set_location(double latitude, double longitude) {
  std::string out;
  // For 1.5 and -2 the result is 17 bytes: four zero bytes, length 3, "1.5", length 2, "-2".
  put_u32(out, 0);
  put_text(out, coordinate_text(latitude));
  put_text(out, coordinate_text(longitude));
  return out;
}

std::string encode_clear_location() {
  std::string out;
  put_u32(out, 1);
  return out;
}

}  // namespace pexora::device::real
