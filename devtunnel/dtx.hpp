// DTX, the message protocol of the developer-tools service. All integers little-endian.
//   fragment header (32 bytes): magic 0x1F3D5B79, header size, u16 fragment index, u16 fragment
//     count, u32 length of what follows, u32 identifier, u32 conversation index, i32 channel
//     code, u32 flags (1 = expects a reply)
//   message body: payload header (u8 type, 3 zero bytes, u32 aux length, u64 aux + payload
//     length), the auxiliary arguments (16-byte header: 0x1F0, 0, body size, 0; then key/value
//     primitives, keys null for positional arguments), then the payload (a keyed archive).
// A message split into fragments sends a header-only fragment 0 whose length is the total.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "devtunnel/byte_io.hpp"

namespace pexora::devtunnel {

inline constexpr std::size_t kDtxHeaderSize = 32;
inline constexpr std::size_t kDtxMaxHeaderSize = 256;
inline constexpr std::size_t kDtxMaxFragmentBody = 128 * 1024;
inline constexpr std::size_t kDtxMaxMessage = 16 * 1024 * 1024;
inline constexpr std::size_t kDtxMaxPendingMessages = 16;

enum class DtxMessageType : std::uint8_t {
  ok = 0,
  data = 1,
  dispatch = 2,  // a method invocation
  object = 3,    // a return value
  error = 4,
  barrier = 5,
  primitive = 6,
  compressed = 7,
  proxied = 8,
};

struct DtxFragmentHeader {
  std::uint32_t header_size = kDtxHeaderSize;
  std::uint16_t fragment_index = 0;
  std::uint16_t fragment_count = 1;
  std::uint32_t length = 0;  // bytes after the header (fragment 0 of several: the total)
  std::uint32_t identifier = 0;
  std::uint32_t conversation_index = 0;
  std::int32_t channel_code = 0;
  bool expects_reply = false;

  // Bytes of body that follow this fragment's header on the wire.
  std::size_t body_size() const { return fragment_count > 1 && fragment_index == 0 ? 0 : length; }
};

struct DtxBuffer {
  Bytes bytes;
  bool operator==(const DtxBuffer&) const = default;
};
// An auxiliary argument: null, string, buffer (usually a keyed archive), u32, i64 or double.
using DtxAuxValue =
    std::variant<std::nullptr_t, std::string, DtxBuffer, std::uint32_t, std::int64_t, double>;

struct DtxMessage {
  std::uint32_t identifier = 0;
  std::uint32_t conversation_index = 0;
  std::int32_t channel_code = 0;
  bool expects_reply = false;
  DtxMessageType type = DtxMessageType::dispatch;
  std::vector<DtxAuxValue> aux;  // positional arguments
  Bytes payload;
};

// Reads the 32 fixed header bytes (`data` holds at least those); the caller skips the rest of
// header_size. Refuses a wrong magic, a bad header size, fragment numbering or length.
DtxFragmentHeader decode_dtx_header(ByteView data);

// One message as a single fragment.
Bytes encode_dtx_message(const DtxMessage& message);

// The acknowledgement of a message the phone sent with expects_reply set: type ok, no aux or
// payload, same identifier and channel, the next conversation index (48 bytes on the wire).
DtxMessage dtx_ack(const DtxMessage& received);

// The message whose header is `header` and whose assembled body is `body`.
DtxMessage decode_dtx_message(const DtxFragmentHeader& header, ByteView body);

// Collects the fragments of split messages. Fragments of one message share identifier,
// conversation index and channel; they arrive in order.
class DtxReassembler {
 public:
  // The whole body once the last fragment is in, otherwise nullopt (single fragments at once).
  std::optional<Bytes> add(const DtxFragmentHeader& header, ByteView body);

 private:
  struct Pending {
    std::uint32_t total = 0;
    std::uint16_t next = 1;
    std::uint16_t count = 0;
    Bytes body;
  };
  std::map<std::tuple<std::uint32_t, std::uint32_t, std::int32_t>, Pending> pending_;
};

}  // namespace pexora::devtunnel
