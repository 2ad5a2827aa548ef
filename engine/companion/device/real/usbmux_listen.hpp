// The USB multiplexer's listening connection, as its plist protocol words it: the Listen
// request, and the messages that follow it (the request's Result, then Attached, Detached and
// Paired as devices come and go). Free of sockets, so that the fuzz target reads with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "companion/device/services.hpp"

namespace pexora::device::real {

// The header before every message: length (header included), protocol version, message type,
// tag; each a little-endian 32-bit number.
inline constexpr std::size_t kUsbmuxHeaderSize = 16;
inline constexpr std::uint32_t kUsbmuxPlistMessage = 8;
// The largest message read: an Attached message with every property a phone has is under 2 KB.
inline constexpr std::size_t kMaxListenMessage = 64 * 1024;

// The Listen request with its header and the tag.
std::string listen_request(std::uint32_t tag);

struct UsbmuxHeader {
  std::uint32_t length = 0;  // of the payload that follows
  std::uint32_t version = 0;
  std::uint32_t message = 0;
  std::uint32_t tag = 0;
};
// The header in the first kUsbmuxHeaderSize bytes; nothing when its length is below the header's
// own or the payload would be larger than kMaxListenMessage.
std::optional<UsbmuxHeader> read_usbmux_header(std::string_view bytes);

struct ListenMessage {
  enum class Type { result, attached, detached, other };
  Type type = Type::other;
  std::uint64_t number = 0;     // result: the Result's Number (0: accepted)
  std::uint32_t device_id = 0;  // attached, detached
  DeviceEntry entry;            // attached: the device, its serial as libusbmuxd writes it
};
// A message's plist payload; nothing when it is not a plist dictionary with a MessageType, or
// a Result, Attached or Detached message lacks what it must carry.
std::optional<ListenMessage> parse_listen_message(std::string_view payload);

// The serial as libusbmuxd lists it: at most 43 characters, a dash after the eighth of a
// 24-character one, and the device number in place of the last eight of the placeholder serial
// of forty f's.
std::string listed_serial(std::string serial, std::uint32_t device_id);

}  // namespace pexora::device::real
