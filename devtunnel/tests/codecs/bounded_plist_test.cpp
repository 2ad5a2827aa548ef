// Property lists from outside, parsed with a bound on their nesting: libplist 2.2 recurses once
// per level when it parses a binary plist and when it frees any plist, so a deep one from the
// phone (a megabyte of nested arrays) would overflow the stack.
#include "devtunnel/bounded_plist.hpp"

#include <gtest/gtest.h>

#include <string_view>

#include "devtunnel/keyed_archive.hpp"

namespace pexora::devtunnel {
namespace {

void put_be32(Bytes& out, std::uint64_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// A binary plist written by hand, since libplist's own writer recurses too: object i is an
// array of the objects listed for it; object 0 is the root.
Bytes binary_arrays(const std::vector<std::vector<std::uint32_t>>& objects) {
  Bytes out = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
  std::vector<std::uint64_t> offsets;
  for (const auto& refs : objects) {
    offsets.push_back(out.size());
    if (refs.size() < 15) {
      out.push_back(static_cast<std::uint8_t>(0xA0 | refs.size()));
    } else {
      out.push_back(0xAF);
      out.push_back(0x12);  // a four-byte count follows
      put_be32(out, refs.size());
    }
    for (auto r : refs) put_be32(out, r);
  }
  const std::uint64_t table = out.size();
  for (auto o : offsets) put_be32(out, o);
  out.insert(out.end(), {0, 0, 0, 0, 0, 0, 4, 4});  // offset and reference sizes
  for (std::uint64_t v : {std::uint64_t{objects.size()}, std::uint64_t{0}, table}) {
    for (int shift = 56; shift >= 0; shift -= 8)
      out.push_back(static_cast<std::uint8_t>(v >> shift));
  }
  return out;
}

// `levels` arrays, each holding the next (and `width` references to it).
Bytes binary_chain(std::uint32_t levels, std::size_t width = 1) {
  std::vector<std::vector<std::uint32_t>> objects(levels);
  for (std::uint32_t i = 0; i + 1 < levels; ++i) objects[i].assign(width, i + 1);
  return binary_arrays(objects);
}

// A binary plist of one dictionary {key: "x"}, the key an ASCII string of any bytes.
Bytes binary_dict(std::string_view key) {
  Bytes out = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
  const std::uint64_t dict = out.size();
  out.insert(out.end(), {0xD1, 0, 0, 0, 1, 0, 0, 0, 2});
  const std::uint64_t key_at = out.size();
  out.push_back(static_cast<std::uint8_t>(0x50 | key.size()));
  out.insert(out.end(), key.begin(), key.end());
  const std::uint64_t value_at = out.size();
  out.insert(out.end(), {0x51, 'x'});
  const std::uint64_t table = out.size();
  for (auto o : {dict, key_at, value_at}) put_be32(out, o);
  out.insert(out.end(), {0, 0, 0, 0, 0, 0, 4, 4});
  for (std::uint64_t v : {std::uint64_t{3}, std::uint64_t{0}, table}) {
    for (int shift = 56; shift >= 0; shift -= 8)
      out.push_back(static_cast<std::uint8_t>(v >> shift));
  }
  return out;
}

Bytes xml_chain(std::size_t levels) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\">";
  for (std::size_t i = 0; i < levels; ++i) out += "<array>";
  for (std::size_t i = 0; i < levels; ++i) out += "</array>";
  out += "</plist>";
  return Bytes(out.begin(), out.end());
}

// What parse_plist says of the bytes: "" when it returns a plist.
std::string verdict(ByteView data) {
  std::string problem;
  plist_t p = parse_plist(data, &problem);
  if (p) plist_free(p);
  return p ? "" : problem;
}

TEST(BoundedPlist, RefusesNestingBeyondTheLimitInBothForms) {
  const struct {
    const char* name;
    Bytes data;
    std::string verdict;
  } cases[] = {
      {"binary at the limit", binary_chain(kPlistMaxDepth), ""},
      {"binary one level deeper", binary_chain(kPlistMaxDepth + 1), "nested too deeply"},
      {"binary, a megabyte deep", binary_chain(100'000), "nested too deeply"},
      {"xml at the limit", xml_chain(kPlistMaxDepth), ""},
      {"xml one level deeper", xml_chain(kPlistMaxDepth + 1), "nested too deeply"},
      // 4.5 MB, inside a service message: libplist parses it without recursion but would free
      // it recursively.
      {"xml, 300,000 levels", xml_chain(300'000), "nested too deeply"},
      // Shallow, but every array holds the next twice: libplist would copy 2^30 arrays.
      {"shared containers", binary_chain(30, 2), "shares containers beyond its size"},
      {"a cycle", binary_arrays({{1}, {0}}), "malformed"},
      {"a reference past the objects", binary_arrays({{7}}), "malformed"},
      {"truncated", Bytes{'b', 'p', 'l', 'i', 's', 't', '0', '0', 0xA0}, "malformed"},
      {"a dictionary key", binary_dict("ab"), ""},
      // libplist's reader of keys aborts the program on a key that holds a NUL.
      {"a dictionary key holding a NUL", binary_dict(std::string_view("a\0b", 3)), "malformed"},
  };
  for (const auto& c : cases) EXPECT_EQ(verdict(c.data), c.verdict) << c.name;
}

// The phone's archives go through the same check before libplist parses them.
TEST(BoundedPlist, DeepKeyedArchiveIsRefusedWithAnError) {
  try {
    unarchive(binary_chain(100'000));
    FAIL() << "a deep archive was accepted";
  } catch (const CodecError& e) {
    EXPECT_NE(std::string(e.what()).find("nested too deeply"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace pexora::devtunnel
