/*
 * Encodes and decodes DTX messages and joins those that arrive in fragments. For input,
 * decode_dtx_header() checks a fragment's header, DtxReassembler::add() takes the header with its
 * body and returns the bytes once the message is whole, and decode_dtx_message() splits these into
 * auxiliary values and payload. The reassembler is the only part that keeps state between calls.
 * Output is always a single fragment, and refused input throws CodecError.
 */
#include "devtunnel/dtx.hpp"

#include <tuple>

namespace pexora::devtunnel {
namespace {

constexpr std::uint32_t kMagic = 0x1F3D5B79;
constexpr std::uint32_t kExpectsReplyFlag = 1;
constexpr std::size_t kPayloadHeaderSize = 16;
constexpr std::size_t kAuxHeaderSize = 16;
constexpr std::uint32_t kAuxSizeHint = 0x1F0;
constexpr std::string_view kWhat = "DTX message";

enum AuxTag : std::uint32_t {
  tag_string = 0x01,
  tag_buffer = 0x02,
  tag_u32 = 0x03,
  tag_i64 = 0x06,
  tag_double = 0x09,
  tag_null = 0x0A,
};

// Writes the 32-bit tag, then the value; strings and buffers carry a 32-bit byte count in between.
// read_aux() reads the same layout, so a new type needs a branch in both.
void put_aux(Bytes& out, const DtxAuxValue& value) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          put_u32le(out, tag_null);
        } else if constexpr (std::is_same_v<T, std::string>) {
          put_u32le(out, tag_string);
          put_u32le(out, static_cast<std::uint32_t>(v.size()));
          put_bytes(out, as_bytes(v));
        } else if constexpr (std::is_same_v<T, DtxBuffer>) {
          put_u32le(out, tag_buffer);
          put_u32le(out, static_cast<std::uint32_t>(v.bytes.size()));
          put_bytes(out, v.bytes);
        } else if constexpr (std::is_same_v<T, std::uint32_t>) {
          put_u32le(out, tag_u32);
          put_u32le(out, v);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          put_u32le(out, tag_i64);
          put_u64le(out, static_cast<std::uint64_t>(v));
        } else {
          put_u32le(out, tag_double);
          put_f64le(out, v);
        }
      },
      value);
}

DtxAuxValue read_aux(ByteReader& in) {
  const auto tag = in.u32le();
  switch (tag) {
    case tag_null:
      return nullptr;
    case tag_string: {
      // The length comes from the input, but take() checks it against the remaining bytes before
      // anything is copied.
      auto bytes = in.take(in.u32le());
      return std::string(bytes.begin(), bytes.end());
    }
    case tag_buffer: {
      auto bytes = in.take(in.u32le());
      return DtxBuffer{Bytes(bytes.begin(), bytes.end())};
    }
    case tag_u32:
      return in.u32le();
    case tag_i64:
      return in.i64le();
    case tag_double:
      return in.f64le();
    default:
      // A value of unknown type has no known length, so it cannot be skipped to reach the next
      // one.
      in.fail("unsupported auxiliary value type " + std::to_string(tag));
  }
}

}  // namespace

DtxFragmentHeader decode_dtx_header(ByteView data) {
  ByteReader in(data, "DTX header");
  if (in.u32le() != kMagic) in.fail("bad magic");
  DtxFragmentHeader h;
  h.header_size = in.u32le();
  // The fields read here take 32 bytes. A longer header is accepted within the limit, and its
  // extra bytes are left unread; header_size tells the caller where the body starts.
  if (h.header_size < kDtxHeaderSize || h.header_size > kDtxMaxHeaderSize) {
    in.fail("bad header size " + std::to_string(h.header_size));
  }
  h.fragment_index = in.u16le();
  h.fragment_count = in.u16le();
  if (h.fragment_count == 0 || h.fragment_index >= h.fragment_count)
    in.fail("bad fragment numbering");
  h.length = in.u32le();
  // The first of several fragments announces the length of the whole joined message, so it gets
  // the larger limit; in other fragments the length is that of their own body.
  const bool first_of_several = h.fragment_count > 1 && h.fragment_index == 0;
  if (h.length > (first_of_several ? kDtxMaxMessage : kDtxMaxFragmentBody)) {
    in.fail("length " + std::to_string(h.length) + " too large");
  }
  h.identifier = in.u32le();
  h.conversation_index = in.u32le();
  h.channel_code = static_cast<std::int32_t>(in.u32le());
  // Only the lowest bit counts: flags of 3 still ask for a reply, flags of 2 do not.
  h.expects_reply = (in.u32le() & kExpectsReplyFlag) != 0;
  return h;
}

Bytes encode_dtx_message(const DtxMessage& m) {
  Bytes aux;
  if (!m.aux.empty()) {
    Bytes items;
    for (const auto& value : m.aux) {
      put_aux(items, nullptr);  // positional: no key
      put_aux(items, value);
    }
    // The 16-byte auxiliary header: the hint, a zero word, the size of the items without this
    // header, and another zero word. Without values the header is left out too, and the decoder
    // accepts an auxiliary length of 0.
    put_u32le(aux, kAuxSizeHint);
    put_u32le(aux, 0);
    put_u32le(aux, static_cast<std::uint32_t>(items.size()));
    put_u32le(aux, 0);
    put_bytes(aux, items);
  }
  // The length in the message header includes the 16-byte payload header, while the total written
  // further down does not: a payload of 100 bytes without auxiliary values gives 116 and 100.
  const std::size_t length = kPayloadHeaderSize + aux.size() + m.payload.size();
  if (length > kDtxMaxFragmentBody) throw CodecError("DTX message: too large for one fragment");
  Bytes out;
  put_u32le(out, kMagic);
  put_u32le(out, kDtxHeaderSize);
  // Fragment index 0 of a count of 1.
  put_le(out, 0, 2);
  put_le(out, 1, 2);
  put_u32le(out, static_cast<std::uint32_t>(length));
  put_u32le(out, m.identifier);
  put_u32le(out, m.conversation_index);
  put_u32le(out, static_cast<std::uint32_t>(m.channel_code));
  put_u32le(out, m.expects_reply ? kExpectsReplyFlag : 0);
  // Written as 32 bits, the type becomes one byte followed by three zeros, which the decoder reads
  // as a byte and a skip of 3.
  put_u32le(out, static_cast<std::uint8_t>(m.type));
  put_u32le(out, static_cast<std::uint32_t>(aux.size()));
  put_u64le(out, aux.size() + m.payload.size());
  put_bytes(out, aux);
  put_bytes(out, m.payload);
  return out;
}

// The reply keeps the identifier and channel of the received message and raises the conversation
// index by one; it carries no values or payload.
DtxMessage dtx_ack(const DtxMessage& received) {
  DtxMessage ack;
  ack.identifier = received.identifier;
  ack.conversation_index = received.conversation_index + 1;
  ack.channel_code = received.channel_code;
  ack.type = DtxMessageType::ok;
  return ack;
}

// `body` must be the whole message as the reassembler returns it, not a single piece of a split
// one.
DtxMessage decode_dtx_message(const DtxFragmentHeader& header, ByteView body) {
  ByteReader in(body, kWhat);
  DtxMessage m;
  m.identifier = header.identifier;
  m.conversation_index = header.conversation_index;
  m.channel_code = header.channel_code;
  m.expects_reply = header.expects_reply;
  const auto type = in.u8();
  // The range is checked before the cast, so m.type never holds a value beyond the last
  // enumerator.
  if (type > static_cast<std::uint8_t>(DtxMessageType::proxied)) {
    in.fail("unknown message type " + std::to_string(type));
  }
  m.type = static_cast<DtxMessageType>(type);
  if (m.type == DtxMessageType::compressed) in.fail("compressed messages are not supported");
  in.skip(3);
  const std::size_t aux_length = in.u32le();
  const std::uint64_t total = in.u64le();
  // The total must match the rest of the body exactly, so neither missing nor surplus bytes pass.
  if (total != in.remaining() || aux_length > total)
    in.fail("payload lengths disagree with the body");
  // The auxiliary part gets a reader of its own, so a bad length inside it cannot run on into the
  // payload.
  ByteReader aux(in.take(aux_length), kWhat);
  if (aux_length > 0) {
    if (aux_length < kAuxHeaderSize) aux.fail("auxiliary header truncated");
    aux.skip(8);  // the size hint and a zero word
    const std::size_t items_size = aux.u32le();
    aux.skip(4);
    if (items_size != aux.remaining()) aux.fail("auxiliary size disagrees with its header");
    while (!aux.at_end()) {
      // Values come in pairs of key and value, and the key must be null, as the encoder writes it.
      auto key = read_aux(aux);
      if (!std::holds_alternative<std::nullptr_t>(key))
        aux.fail("keyed auxiliary values are not supported");
      m.aux.push_back(read_aux(aux));
    }
  }
  auto payload = in.take(in.remaining());
  m.payload.assign(payload.begin(), payload.end());
  return m;
}

// Returns the joined bytes with the last fragment and nullopt before that. Header numbering is
// taken as already checked by decode_dtx_header().
std::optional<Bytes> DtxReassembler::add(const DtxFragmentHeader& h, ByteView body) {
  if (body.size() != h.body_size())
    throw CodecError("DTX message: fragment size disagrees with its header");
  if (h.fragment_count == 1) return Bytes(body.begin(), body.end());
  // Messages are told apart by all three fields, so fragments of different messages may
  // interleave.
  const auto key = std::make_tuple(h.identifier, h.conversation_index, h.channel_code);
  if (h.fragment_index == 0) {
    // At the limit a new message is refused, but a repeated first fragment of a pending one is let
    // through, as it replaces that entry and starts it over.
    if (pending_.size() >= kDtxMaxPendingMessages && !pending_.contains(key)) {
      throw CodecError("DTX message: too many split messages in flight");
    }
    pending_[key] = Pending{h.length, 1, h.fragment_count, {}};
    return std::nullopt;
  }
  auto it = pending_.find(key);
  if (it == pending_.end() || it->second.next != h.fragment_index ||
      it->second.count != h.fragment_count) {
    // Dropping the entry ends the whole message: its later fragments are refused too, until a new
    // first fragment arrives.
    pending_.erase(key);
    throw CodecError("DTX message: fragment out of order");
  }
  auto& p = it->second;
  // Checked before the append, so the joined body never grows past the announced length.
  if (p.body.size() + body.size() > p.total) {
    pending_.erase(it);
    throw CodecError("DTX message: fragments exceed the announced length");
  }
  p.body.insert(p.body.end(), body.begin(), body.end());
  // With a count of 3, fragment 1 raises next to 2 and waits; fragment 2 raises it to 3 and
  // completes the message.
  if (++p.next < p.count) return std::nullopt;
  Bytes whole = std::move(p.body);
  // p refers into the map entry, so the total must be compared before the erase.
  const bool complete = whole.size() == p.total;
  pending_.erase(it);
  if (!complete) throw CodecError("DTX message: fragments fall short of the announced length");
  return whole;
}

}  // namespace pexora::devtunnel
