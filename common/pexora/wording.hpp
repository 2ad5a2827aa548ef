// Words of the user-facing texts that depend on the system the programs run on. Both programs
// take them from here (the engine's replies and the shell's own texts), so they never disagree.
#pragma once

#include <string>
#include <string_view>

namespace pexora::wording {

#if defined(__APPLE__)
inline constexpr bool kHostIsMacos = true;
#else
inline constexpr bool kHostIsMacos = false;
#endif

// How a sentence names the user's computer: "The Mac" on macOS, "This computer" elsewhere.
constexpr std::string_view the_computer(bool macos) noexcept {
  return macos ? "The Mac" : "This computer";
}

// The operating system failed to carry the conversation with the phone (socket, USB).
inline std::string usb_unreachable(bool macos) {
  return std::string(the_computer(macos)) + " could not reach the iPhone over USB.";
}

}  // namespace pexora::wording
