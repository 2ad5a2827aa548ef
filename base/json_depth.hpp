// How deeply JSON text nests, measured on the raw bytes before any document is built.
//
// nlohmann's parser is iterative, but copying, comparing and printing a document recurse once
// per level, and an ordered object copies its earlier members as it grows; text from outside is
// therefore measured first and refused when it nests deeper than its reader allows.
#pragma once

#include <cstddef>
#include <string_view>

namespace pexora::text {

// The deepest nesting any JSON the engine reads from a file or a peer may have: deeper than
// every document it reads (its own files, the phone's tunnel handshake, its own status reply)
// and shallow enough that copying or printing one costs a few kilobytes of stack.
inline constexpr std::size_t kJsonMaxDepth = 32;

// False when arrays and objects in the text nest deeper than max_depth ({} and [] count 1).
// Strings are skipped with their escapes, so brackets inside them do not count; everything
// else that is malformed is left to the parser. One pass, constant memory.
inline bool json_depth_within(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character, whatever it is
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > max_depth) return false;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return true;
}

}  // namespace pexora::text
