// XPC messages as service discovery reads them from an HTTP/2 stream: the size check once a
// wrapper header is in, then each whole message. A message that decodes encodes back to bytes
// that decode to the same encoding.
#include "devtunnel/xpc.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pexora::devtunnel;
  ByteView rest(data, size);
  try {
    for (;;) {
      auto message_size = xpc_message_size(rest);
      if (!message_size || rest.size() < *message_size) break;
      const XpcMessage message = decode_xpc_message(rest.first(*message_size));
      const Bytes encoded = encode_xpc_message(message);
      PEXORA_FUZZ_CHECK(encode_xpc_message(decode_xpc_message(encoded)) == encoded);
      rest = rest.subspan(*message_size);
    }
  } catch (const CodecError&) {
  }
  return 0;
}
