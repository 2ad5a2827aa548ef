// Where the USB multiplexer listens, read from USBMUXD_SOCKET_ADDRESS the way libusbmuxd reads
// it, and why it cannot be reached there.
#pragma once

#include <optional>
#include <string>

#include "companion/system.hpp"

namespace pexora::usbmux {

inline constexpr const char* kAddressVariable = "USBMUXD_SOCKET_ADDRESS";
inline constexpr const char* kDefaultSocket = "/var/run/usbmuxd";
// Longer values are not an address libusbmuxd could use either; they fall back to the default.
inline constexpr std::size_t kMaxAddressLength = 1024;

struct Address {
  bool tcp = false;
  std::string path;  // the Unix socket (tcp false)
  std::string host;  // tcp true: a name or a numeric address, without brackets
  int port = 0;

  // "/var/run/usbmuxd", "127.0.0.1:27015", "[::1]:27015".
  std::string text() const;
};

// The address a value of USBMUXD_SOCKET_ADDRESS names: "UNIX:<path>" a Unix socket,
// "<host>:<port>" (an IPv6 host in brackets) a TCP address; anything else, or no value, the
// default socket.
Address parse_address(const std::optional<std::string>& value);
// The address the engine's multiplexer library uses on this system.
Address address(const System& sys = System::host());

// Connects to the address and closes at once. Nothing when it answered within the timeout;
// otherwise the system's reason, worded for the user ("the socket /var/run/usbmuxd does not
// exist", "Connection refused at 127.0.0.1:27015").
std::optional<std::string> unreachable_reason(const Address& where, double timeout_seconds);

}  // namespace pexora::usbmux
