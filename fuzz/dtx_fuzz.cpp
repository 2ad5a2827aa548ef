// DTX as the developer-tools connection reads it: fixed header, the rest of a longer header,
// the fragment's body, reassembly of split messages, the message; then the keyed archives it
// carries (payload and buffer arguments). A decoded message encodes back to the same message.
#include "devtunnel/dtx.hpp"
#include "devtunnel/keyed_archive.hpp"
#include "fuzz_check.hpp"

namespace {

using namespace pexora::devtunnel;

void read_archive(ByteView bytes) {
  try {
    unarchive(bytes);
  } catch (const CodecError&) {
  }
}

void check_message(const DtxMessage& m) {
  read_archive(m.payload);
  for (const auto& value : m.aux) {
    if (const auto* buffer = std::get_if<DtxBuffer>(&value)) read_archive(buffer->bytes);
  }
  if (m.type == DtxMessageType::compressed) return;
  Bytes wire;
  try {
    wire = encode_dtx_message(m);
  } catch (const CodecError&) {
    return;  // larger than one fragment
  }
  const auto header = decode_dtx_header(wire);
  const DtxMessage again = decode_dtx_message(header, ByteView(wire).subspan(kDtxHeaderSize));
  PEXORA_FUZZ_CHECK(encode_dtx_message(again) == wire);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteReader in(ByteView(data, size), "fuzz input");
  DtxReassembler reassembler;
  try {
    while (in.remaining() >= kDtxHeaderSize) {
      const DtxFragmentHeader header = decode_dtx_header(in.take(kDtxHeaderSize));
      PEXORA_FUZZ_CHECK(header.header_size >= kDtxHeaderSize &&
                        header.header_size <= kDtxMaxHeaderSize);
      in.skip(header.header_size - kDtxHeaderSize);
      ByteView body = in.take(header.body_size());
      std::optional<Bytes> whole = reassembler.add(header, body);
      if (!whole) continue;
      PEXORA_FUZZ_CHECK(whole->size() <= kDtxMaxMessage);
      check_message(decode_dtx_message(header, *whole));
    }
  } catch (const CodecError&) {
  }
  return 0;
}
