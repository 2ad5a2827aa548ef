// The USB multiplexer's messages on a listening connection, as the engine reads them: the header
// of each, then its plist payload.
#include "companion/device/real/usbmux_listen.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pexora::device::real;
  const auto bytes = pexora::fuzz::text_of(data, size);
  if (const auto header = read_usbmux_header(bytes)) {
    PEXORA_FUZZ_CHECK(header->length <= kMaxListenMessage);
  }
  if (const auto message = parse_listen_message(bytes.substr(std::min(size, kUsbmuxHeaderSize)))) {
    PEXORA_FUZZ_CHECK(message->entry.serial.size() <= 43);
  }
  return 0;
}
