// What makes two JSON values coordinates the phone can simulate. The one rule behind both the
// API's body check (which answers 400 before the phone is asked) and the device operations
// (which refuse whatever reaches them otherwise); header-only, so that the request rules need
// not link the device module.
#pragma once

#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace pexora::device {

inline constexpr std::string_view kCoordinatesOutOfRange =
    "Latitude must be between -90 and 90 and longitude between -180 and 180.";

// Why the values are not such coordinates, as the user reads it; nothing when they are.
inline std::optional<std::string_view> coordinates_problem(
    const nlohmann::ordered_json& latitude, const nlohmann::ordered_json& longitude) {
  // Booleans are not numbers in JSON, so one test covers both kinds of non-number.
  if (!latitude.is_number() || !longitude.is_number()) {
    return "Latitude and longitude must be numbers.";
  }
  const double lat = latitude.get<double>(), lon = longitude.get<double>();
  if (!std::isfinite(lat) || !std::isfinite(lon)) {
    return "Latitude and longitude must be finite numbers.";
  }
  if (lat < -90.0 || lat > 90.0 || lon < -180.0 || lon > 180.0) return kCoordinatesOutOfRange;
  return std::nullopt;
}

}  // namespace pexora::device
