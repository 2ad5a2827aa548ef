/*
 * Reads iOS release strings into lists of numbers, on which the comparison and the short form are
 * both built. Text starting with neither digit nor dot gives an empty list, which compares as 0
 * and shortens to "0.0".
 */
#include "companion/device/real/ios_version.hpp"

#include <algorithm>
#include <cctype>

namespace pexora::device::real {

std::vector<int> parse_version(const std::string& text) {
  std::vector<int> parts;
  int value = 0;
  bool digits = false;
  for (char c : text) {
    if (std::isdigit(static_cast<unsigned char>(c))) {
      // The cap keeps a long run of digits from overflowing int: the largest intermediate is
      // 10,000,009.
      value = std::min(value * 10 + (c - '0'), 1'000'000);
      digits = true;
    } else if (c == '.') {
      parts.push_back(value);
      value = 0;
      digits = false;
    } else {
      break;  // "16.4 (20E247)" and the like: the number ends here
    }
  }
  if (digits || !parts.empty()) parts.push_back(value);
  return parts;
}

int compare_versions(const std::string& a, const std::string& b) {
  auto x = parse_version(a), y = parse_version(b);
  std::size_t n = std::max(x.size(), y.size());
  x.resize(n, 0);
  y.resize(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  }
  return 0;
}

std::string major_minor(const std::string& version) {
  auto parts = parse_version(version);
  parts.resize(2, 0);
  return std::to_string(parts[0]) + "." + std::to_string(parts[1]);
}

}  // namespace pexora::device::real
