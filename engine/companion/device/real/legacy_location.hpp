// The legacy simulate-location service (com.apple.dt.simulatelocation, before iOS 17): one
// command per connection, integers as 32-bit big-endian, no answer.
//   set:   0, then the length and text of the latitude, then of the longitude
//   clear: 1
#pragma once

#include <string>

namespace pexora::device::real {

inline constexpr const char* kSimulateLocationService = "com.apple.dt.simulatelocation";

// A coordinate as decimal text without exponent, the shortest that reads back to the same value.
std::string coordinate_text(double value);
std::string encode_set_location(double latitude, double longitude);
std::string encode_clear_location();

}  // namespace pexora::device::real
