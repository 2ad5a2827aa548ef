// Keyed archives (binary plists) as DTX replies carry them. A value that unarchives archives to
// bytes that unarchive to the same archive.
#include "devtunnel/keyed_archive.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pexora::devtunnel;
  ArchiveValue value;
  try {
    value = unarchive(ByteView(data, size));
  } catch (const CodecError&) {
    return 0;
  }
  Bytes archived;
  try {
    archived = archive(value);
  } catch (const CodecError&) {
    // The phone may send what we never write ourselves: a string holding a NUL reads, but the
    // archiver (plist_new_string takes C strings) refuses it.
    return 0;
  }
  PEXORA_FUZZ_CHECK(archive(unarchive(archived)) == archived);
  return 0;
}
