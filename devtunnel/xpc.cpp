/*
 * Turns XPC messages into bytes and back. Encoding appends wrapper and body to one buffer and
 * fills in the lengths once the data behind them is written; decoding walks the bytes with
 * ByteReader, whose fail() ends the parse with an exception. A receiver asks xpc_message_size how
 * long the message at the front of its buffer is, waits for that many bytes and passes exactly
 * those to decode_xpc_message. Both directions apply the same limits on nesting depth and body
 * size.
 */
#include "devtunnel/xpc.hpp"

#include <algorithm>

namespace pexora::devtunnel {
namespace {

constexpr std::uint32_t kWrapperMagic = 0x29B00B92;
constexpr std::uint32_t kBodyMagic = 0x42133742;
constexpr std::uint32_t kBodyVersion = 5;
constexpr std::string_view kWhat = "XPC message";

enum Type : std::uint32_t {
  null_type = 0x1000,
  bool_type = 0x2000,
  int64_type = 0x3000,
  uint64_type = 0x4000,
  double_type = 0x5000,
  date_type = 0x7000,
  data_type = 0x8000,
  string_type = 0x9000,
  uuid_type = 0xA000,
  array_type = 0xE000,
  dictionary_type = 0xF000,
};

std::uint32_t checked_u32(std::size_t n) {
  if (n > 0xFFFFFFFFu) throw CodecError("XPC message: value too large to encode");
  return static_cast<std::uint32_t>(n);
}

// A key has no length field and ends at its first NUL, so an embedded one would cut it short and
// the decoder would take the rest for padding or for the value.
void put_cstring(Bytes& out, const std::string& text) {
  if (text.find('\0') != std::string::npos) {
    throw CodecError("XPC message: strings and keys cannot contain NUL");
  }
  put_bytes(out, as_bytes(text));
  out.push_back(0);
}

// Appends the type word and data of one value, recursing into containers. The body has depth 0; a
// value at depth 32 still encodes and one at 33 throws, the same bound decode_object applies.
void encode_object(Bytes& out, const XpcValue& value, int depth) {
  if (depth > kXpcMaxDepth) throw CodecError("XPC message: nested too deeply");
  // Objects start 4-aligned relative to the object stream, which itself starts 4-aligned in the
  // message, so padding relative to the whole buffer is the same thing.
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          put_u32le(out, null_type);
        } else if constexpr (std::is_same_v<T, bool>) {
          put_u32le(out, bool_type);
          put_u32le(out, v ? 1 : 0);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          put_u32le(out, int64_type);
          put_u64le(out, static_cast<std::uint64_t>(v));
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          put_u32le(out, uint64_type);
          put_u64le(out, v);
        } else if constexpr (std::is_same_v<T, double>) {
          put_u32le(out, double_type);
          put_f64le(out, v);
        } else if constexpr (std::is_same_v<T, XpcDate>) {
          put_u32le(out, date_type);
          put_u64le(out, static_cast<std::uint64_t>(v.nanoseconds));
        } else if constexpr (std::is_same_v<T, XpcData>) {
          put_u32le(out, data_type);
          put_u32le(out, checked_u32(v.bytes.size()));
          put_bytes(out, v.bytes);
          pad4(out);
        } else if constexpr (std::is_same_v<T, std::string>) {
          put_u32le(out, string_type);
          // The length counts the NUL but not the padding: "abcd" is stored as length 5, five
          // bytes and then three bytes of padding.
          put_u32le(out, checked_u32(v.size() + 1));
          put_cstring(out, v);
          pad4(out);
        } else if constexpr (std::is_same_v<T, XpcUuid>) {
          put_u32le(out, uuid_type);
          put_bytes(out, v.bytes);
        } else if constexpr (std::is_same_v<T, XpcValue::Array>) {
          put_u32le(out, array_type);
          // Kept as an offset, since the items appended below may reallocate the buffer.
          const auto length_at = out.size();
          put_u32le(out, 0);
          put_u32le(out, checked_u32(v.size()));
          for (const auto& item : v) encode_object(out, item, depth + 1);
          // The length covers the count and the items but not itself, hence the 4: an array
          // holding one null gives 4 + 4 = 8.
          set_u32le(out, length_at, checked_u32(out.size() - length_at - 4));
        } else {
          put_u32le(out, dictionary_type);
          const auto length_at = out.size();
          put_u32le(out, 0);
          put_u32le(out, checked_u32(v.size()));
          for (const auto& [key, item] : v) {
            put_cstring(out, key);
            pad4(out);
            encode_object(out, item, depth + 1);
          }
          set_u32le(out, length_at, checked_u32(out.size() - length_at - 4));
        }
      },
      value.value);
}

std::string read_cstring(ByteReader& in, std::size_t length) {
  auto bytes = in.take(length);
  // Even an empty string has length 1, for its NUL. Testing for 0 first keeps length - 1 from
  // wrapping around.
  if (length == 0 || bytes[length - 1] != 0) in.fail("string without its terminating NUL");
  return std::string(bytes.begin(), bytes.end() - 1);
}

std::string read_key(ByteReader& in) {
  // The key runs to the first NUL, which must lie inside the container.
  std::string key;
  for (;;) {
    auto c = in.u8();
    if (c == 0) break;
    key.push_back(static_cast<char>(c));
  }
  in.align4();
  return key;
}

XpcValue decode_object(ByteReader& in, int depth);

// The items of an array or dictionary: a u32 byte length (covering the count and the items),
// then the count. Items are read from a reader confined to the declared length.
template <class ReadItem>
void decode_container(ByteReader& in, std::size_t min_item_size, ReadItem read_item) {
  const std::size_t length = in.u32le();
  ByteReader inner(in.take(length), kWhat);
  const std::size_t count = inner.u32le();
  // Dividing avoids the overflow that count * min_item_size could have with a 32-bit size_t. With
  // 20 bytes left and a minimum of 8, a count of 3 fails before an item is read.
  if (count > inner.remaining() / min_item_size) inner.fail("item count exceeds the data");
  for (std::size_t i = 0; i < count; ++i) read_item(inner);
}

XpcValue decode_object(ByteReader& in, int depth) {
  if (depth > kXpcMaxDepth) in.fail("nested too deeply");
  const auto type = in.u32le();
  switch (type) {
    case null_type:
      return nullptr;
    case bool_type:
      return in.u32le() != 0;
    case int64_type:
      return in.i64le();
    case uint64_type:
      return in.u64le();
    case double_type:
      return in.f64le();
    case date_type:
      return XpcDate{in.i64le()};
    case data_type: {
      auto bytes = in.take(in.u32le());
      in.align4();
      return XpcData{Bytes(bytes.begin(), bytes.end())};
    }
    case string_type: {
      auto text = read_cstring(in, in.u32le());
      in.align4();
      return text;
    }
    case uuid_type: {
      XpcUuid uuid;
      auto bytes = in.take(16);
      std::copy(bytes.begin(), bytes.end(), uuid.bytes.begin());
      return uuid;
    }
    case array_type: {
      XpcValue::Array items;
      // The smallest item is a null, which is its 4-byte type word alone.
      decode_container(
          in, 4, [&](ByteReader& inner) { items.push_back(decode_object(inner, depth + 1)); });
      return items;
    }
    case dictionary_type: {
      XpcValue::Dictionary entries;
      // The smallest entry is 8 bytes: an empty key, whose single NUL is padded to 4, and the type
      // word of a null.
      decode_container(in, 8, [&](ByteReader& inner) {
        // Read in a statement of its own: as two arguments of one call, key and value could be
        // read in either order.
        auto key = read_key(inner);
        entries.emplace_back(std::move(key), decode_object(inner, depth + 1));
      });
      return entries;
    }
    default:
      in.fail("unsupported object type " + std::to_string(type));
  }
}

}  // namespace

// Scans in order, so the first of duplicate keys, which decoding lets through, wins. The pointer
// refers into this value and dangles once the dictionary is changed or destroyed.
const XpcValue* XpcValue::find(std::string_view key) const {
  const auto* dict = std::get_if<Dictionary>(&value);
  if (!dict) return nullptr;
  for (const auto& [k, v] : *dict) {
    if (k == key) return &v;
  }
  return nullptr;
}

Bytes encode_xpc_message(const XpcMessage& message) {
  Bytes out;
  put_u32le(out, kWrapperMagic);
  put_u32le(out, message.flags);
  // Placeholder for the body length. Without a body it stays 0, which decode_xpc_message reads as
  // no body.
  put_u64le(out, 0);
  put_u64le(out, message.message_id);
  if (message.body) {
    put_u32le(out, kBodyMagic);
    put_u32le(out, kBodyVersion);
    encode_object(out, *message.body, 0);
    // Counts the body's magic and version too: an empty dictionary gives 8 + 12 = 20, so a message
    // of 44 bytes.
    const std::uint64_t body_length = out.size() - kXpcWrapperSize;
    if (body_length > kXpcMaxBody) throw CodecError("XPC message: body too large");
    for (std::size_t i = 0; i < 8; ++i)
      out[8 + i] = static_cast<std::uint8_t>(body_length >> (8 * i));
  }
  return out;
}

std::optional<std::size_t> xpc_message_size(ByteView received) {
  ByteReader in(received.first(std::min<std::size_t>(received.size(), kXpcWrapperSize)), kWhat);
  // Checked as soon as four bytes are there, so a stream that is not XPC fails without waiting for
  // the full wrapper.
  if (in.remaining() >= 4 && in.u32le() != kWrapperMagic) in.fail("bad wrapper magic");
  if (received.size() < kXpcWrapperSize) return std::nullopt;
  in.skip(4);
  const auto body_length = in.u64le();
  // The limit comes before the cast and the addition, so neither can overflow size_t.
  if (body_length > kXpcMaxBody)
    in.fail("body length " + std::to_string(body_length) + " too large");
  return kXpcWrapperSize + static_cast<std::size_t>(body_length);
}

XpcMessage decode_xpc_message(ByteView data) {
  auto size = xpc_message_size(data);
  ByteReader in(data, kWhat);
  if (!size || data.size() < *size) in.fail("truncated");
  if (data.size() > *size) in.fail("unexpected bytes after the message");
  in.skip(4);
  XpcMessage message;
  message.flags = in.u32le();
  const auto body_length = in.u64le();
  message.message_id = in.u64le();
  if (body_length == 0) return message;
  if (in.u32le() != kBodyMagic) in.fail("bad body magic");
  const auto version = in.u32le();
  if (version != kBodyVersion) in.fail("unsupported version " + std::to_string(version));
  // Alignment inside the object stream counts from its start, like the encoder's.
  ByteReader objects(data.subspan(in.offset()), kWhat);
  message.body = decode_object(objects, 0);
  // The total size was matched above, so bytes left here mean that the declared body is longer
  // than its object.
  if (!objects.at_end()) objects.fail("unexpected bytes after the body object");
  return message;
}

}  // namespace pexora::devtunnel
