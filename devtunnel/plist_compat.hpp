// One spelling of the few libplist calls whose signatures changed after 2.2, so the same source
// builds against Debian 12's libplist 2.2 (Linux) and the newer pinned one (Windows).
//
// 2.3 and later define PLIST_API in <plist/plist.h>, give plist_from_memory a fourth argument
// (the format found) and free every buffer they return with plist_mem_free; 2.2 has three
// arguments and one free function per output format.
#pragma once

#include <plist/plist.h>

#include <cstdint>

namespace pexora::devtunnel {

// Free a buffer that plist_to_bin (or plist_to_xml) returned.
inline void plist_free_bin(char* buffer) {
#ifdef PLIST_API
  plist_mem_free(buffer);
#else
  plist_to_bin_free(buffer);
#endif
}

inline void plist_free_xml(char* buffer) {
#ifdef PLIST_API
  plist_mem_free(buffer);
#else
  plist_to_xml_free(buffer);
#endif
}

// Parses a binary or XML plist, whichever `data` holds; leaves *out null when it is neither.
inline void plist_parse_memory(const char* data, std::uint32_t length, plist_t* out) {
#ifdef PLIST_API
  plist_from_memory(data, length, out, nullptr);
#else
  plist_from_memory(data, length, out);
#endif
}

}  // namespace pexora::devtunnel
