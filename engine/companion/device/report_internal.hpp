// Helpers of the device module shared by its files: report builders, failure texts and
// coordinate validation.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "companion/device/device.hpp"

namespace pexora::device::detail {

inline constexpr double kPairTimeoutSeconds = 45.0;
inline constexpr double kDriveIdleExpirySeconds = 900.0;

inline constexpr const char* kNoDevice = "No iPhone is connected by USB.";
inline constexpr const char* kNotPairedReading =
    "Unlock the iPhone and tap Trust on this computer.";
inline constexpr const char* kDeveloperModeOff =
    "Developer Mode is off. Turn it on in Settings → Privacy & Security on the iPhone. "
    "Pexora will not reboot the phone to turn it on.";
inline constexpr const char* kConnectionClosed =
    "The simulated location stopped because the developer connection closed. "
    "The iPhone is using its real GPS again.";
inline constexpr const char* kBusy = "The companion is already talking to the iPhone.";

// A status report; `device` may be null.
Json report(Json device, long count, Json simulated, Json error);
// The report of a selected phone whose reading failed.
Json partial(const std::string& serial, long count, Json error);

// The failure's text with whitespace runs collapsed; empty when longer than 400 characters.
std::string failure_detail(const std::exception& failure);
// The base message, with the detail in parentheses unless it is empty or already in the base.
std::string failure_message(std::string_view base, const std::exception& failure);

struct Coordinates {
  double latitude = 0.0;
  double longitude = 0.0;
};
// Throws InvalidValue with the text the user sees in parentheses.
Coordinates validate(const Json& latitude, const Json& longitude);
Json coordinates_json(double latitude, double longitude);

// A floating-point number as the log lines show it ("13.0", "52.52").
std::string float_text(double value);

}  // namespace pexora::device::detail
