// Keyed archives (binary plists) as DTX replies carry them. A value that unarchives archives to
// bytes that unarchive to the same archive.
#include "companion/device/real/tunnel/keyed_archive.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pexora::device::real::tunnel;
  ArchiveValue value;
  try {
    value = unarchive(ByteView(data, size));
  } catch (const CodecError&) {
    return 0;
  }
  const Bytes archived = archive(value);
  PEXORA_FUZZ_CHECK(archive(unarchive(archived)) == archived);
  return 0;
}
