/*
 * Turns a version text into capped numbers and answers the platform rules by comparing them with a
 * threshold, so callers parse once and then ask. The well_formed flag takes no part in the
 * comparisons, so a caller that cares must test it.
 */
#include "companion/device/ios_version.hpp"

#include <algorithm>

namespace pexora::device {

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool at_least(const IosVersion& v, long major, long minor) {
  return v >= IosVersion{{major, minor, 0}, true};
}

}  // namespace

IosVersion parse_ios_version(std::string_view text) noexcept {
  IosVersion v;
  std::size_t i = 0;
  std::size_t part = 0;
  while (i < text.size() && is_digit(text[i])) {
    long n = 0;
    for (; i < text.size() && is_digit(text[i]); ++i) {
      // Capping after each digit keeps the intermediate value at or below 10,000,009, so digit
      // runs of any length fit even a 32-bit long.
      n = std::min(n * 10 + (text[i] - '0'), kIosVersionPartCap);
    }
    if (part < v.parts.size()) v.parts[part] = n;
    ++part;
    if (i + 1 < text.size() && text[i] == '.') ++i;  // a dot at the end closes nothing
  }
  // For "17.x" the loop stops at index 3 of 4, so the text is not well formed although parts
  // already holds 17.
  v.well_formed = part > 0 && i == text.size();
  return v;
}

bool needs_developer_tunnel(const IosVersion& v) noexcept {
  return at_least(v, 17, 0);
}

bool can_open_developer_tunnel(const IosVersion& v) noexcept {
  return v >= parse_ios_version(kDeveloperTunnelMinVersion);
}

std::string developer_tunnel_refusal(const std::string& version) {
  return "This iPhone runs iOS " + version + "; the developer tunnel needs iOS " +
         kDeveloperTunnelMinVersion + " or later.";
}

bool uses_personalized_image(const IosVersion& v) noexcept {
  return at_least(v, 17, 0);
}

bool has_developer_mode_setting(const IosVersion& v) noexcept {
  return at_least(v, 16, 0);
}

std::string disk_image_version(const IosVersion& v) {
  return std::to_string(v.parts[0]) + "." + std::to_string(v.parts[1]);
}

}  // namespace pexora::device
