// The keyed archives (NSKeyedArchiver binary plists) that carry selectors and arguments in DTX
// messages, limited to what the location-simulation channel needs: null, booleans, integers,
// doubles, strings, and arrays and dictionaries of them.
//   {"$version": 100000, "$archiver": "NSKeyedArchiver", "$top": {"root": UID(1)},
//    "$objects": ["$null", <root>, ...]}
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "devtunnel/byte_io.hpp"

namespace pexora::devtunnel {

inline constexpr std::size_t kKeyedArchiveMaxSize = 16 * 1024 * 1024;
inline constexpr int kKeyedArchiveMaxDepth = 32;
// Objects may be shared, so a small archive can describe a huge tree; decoding stops here.
inline constexpr std::size_t kKeyedArchiveMaxValues = 100000;

struct ArchiveValue {
  using Array = std::vector<ArchiveValue>;
  using Dictionary = std::vector<std::pair<std::string, ArchiveValue>>;
  std::variant<std::nullptr_t, bool, std::int64_t, double, std::string, Array, Dictionary> value =
      nullptr;

  ArchiveValue() = default;
  template <class T>
  requires(!std::is_same_v<std::decay_t<T>, ArchiveValue>) ArchiveValue(T v)
      : value(std::move(v)) {}
  ArchiveValue(const char* text) : value(std::string(text)) {}

  bool operator==(const ArchiveValue&) const = default;
};

Bytes archive(const ArchiveValue& value);

// Throws CodecError for anything that is not a binary keyed archive of the supported classes.
ArchiveValue unarchive(ByteView data);

}  // namespace pexora::devtunnel
