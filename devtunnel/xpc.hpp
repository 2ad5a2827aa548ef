// The XPC message encoding spoken over HTTP/2 by service discovery (all integers little-endian):
//   wrapper: u32 magic 0x29B00B92, u32 flags, u64 body length, u64 message id, body
//   body:    u32 magic 0x42133742, u32 version 5, one object (normally a dictionary)
//   object:  u32 type, then its data; strings, data and dictionary keys are padded to 4 bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "devtunnel/byte_io.hpp"

namespace pexora::devtunnel {

namespace xpc_flags {
inline constexpr std::uint32_t kAlwaysSet = 0x1;
inline constexpr std::uint32_t kPing = 0x2;
inline constexpr std::uint32_t kDataPresent = 0x100;
inline constexpr std::uint32_t kWantsReply = 0x10000;
inline constexpr std::uint32_t kReply = 0x20000;
inline constexpr std::uint32_t kFileTransferRequest = 0x100000;
inline constexpr std::uint32_t kFileTransferResponse = 0x200000;
inline constexpr std::uint32_t kInitHandshake = 0x400000;
}  // namespace xpc_flags

inline constexpr std::size_t kXpcWrapperSize = 24;
// A peer-info dictionary is tens of kilobytes; larger bodies are refused before they are buffered.
inline constexpr std::uint64_t kXpcMaxBody = 4 * 1024 * 1024;
inline constexpr int kXpcMaxDepth = 32;

struct XpcUuid {
  std::array<std::uint8_t, 16> bytes{};
  bool operator==(const XpcUuid&) const = default;
};
struct XpcData {
  Bytes bytes;
  bool operator==(const XpcData&) const = default;
};
struct XpcDate {
  std::int64_t nanoseconds = 0;  // since 1970-01-01
  bool operator==(const XpcDate&) const = default;
};

// A JSON-like value with XPC's distinctions (signed/unsigned, data, uuid). Dictionaries keep the
// order of their entries.
struct XpcValue {
  using Array = std::vector<XpcValue>;
  using Dictionary = std::vector<std::pair<std::string, XpcValue>>;
  std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, XpcDate, XpcData,
               std::string, XpcUuid, Array, Dictionary>
      value = nullptr;

  XpcValue() = default;
  template <class T>
  requires(!std::is_same_v<std::decay_t<T>, XpcValue>) XpcValue(T v) : value(std::move(v)) {}
  XpcValue(const char* text) : value(std::string(text)) {}

  bool operator==(const XpcValue&) const = default;

  // The entry of a dictionary, or nullptr when absent or when this is no dictionary.
  const XpcValue* find(std::string_view key) const;
};

struct XpcMessage {
  std::uint32_t flags = xpc_flags::kAlwaysSet;
  std::uint64_t message_id = 0;
  std::optional<XpcValue> body;  // none: a wrapper without a body
};

Bytes encode_xpc_message(const XpcMessage& message);

// The size of the whole message once its wrapper header has arrived, otherwise nullopt. Throws
// CodecError on a wrong magic or a body above kXpcMaxBody.
std::optional<std::size_t> xpc_message_size(ByteView received);

// `data` is exactly one message.
XpcMessage decode_xpc_message(ByteView data);

}  // namespace pexora::devtunnel
