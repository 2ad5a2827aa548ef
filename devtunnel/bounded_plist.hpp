// Property lists from outside (the phone, the signing service, downloaded manifests), parsed
// with a bound on how deeply they nest.
//
// libplist 2.2 recurses once per level when it parses a binary plist, frees a plist or copies
// one, and it copies an object at every reference to it; a short message can therefore nest
// deeply enough to overflow the stack or expand far beyond its own size. A binary plist is
// checked on its bytes before libplist sees it; an XML plist (which libplist parses without
// recursion) is measured after parsing and, when refused, freed level by level.
#pragma once

#include <plist/plist.h>

#include <cstddef>
#include <string>

#include "devtunnel/byte_io.hpp"

namespace pexora::devtunnel {

// Deeper than any plist the engine reads (lockdown and service replies, keyed archives, build
// manifests, signing replies all stay within ten levels) and shallow enough for any stack.
inline constexpr std::size_t kPlistMaxDepth = 32;

// The plist in the bytes, binary ("bplist00") or XML, or null when it is malformed, nests
// deeper than max_depth (a dict or array counts one level), or, in binary form, shares
// containers so that the tree would hold more nodes than the input has bytes. `problem`, when
// given, receives "malformed", "nested too deeply" or "shares containers beyond its size". The
// caller owns the result.
plist_t parse_plist(ByteView data, std::string* problem = nullptr,
                    std::size_t max_depth = kPlistMaxDepth);

}  // namespace pexora::devtunnel
