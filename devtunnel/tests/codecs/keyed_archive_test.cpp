/*
 * Checks the keyed archive reader and writer, with libplist as the independent second party.
 * Archives written by the codec are taken apart with libplist calls, and archives built by hand
 * with libplist are given to the reader, which makes layouts possible that the writer would not
 * produce. In the hand-built ones an object's UID is its position in $objects, so the order in
 * which a test appends objects decides what each reference means.
 */
#include "devtunnel/keyed_archive.hpp"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>

namespace pexora::devtunnel {
namespace {

// Takes ownership of the tree and frees it, so a caller must not touch root afterwards. The bytes
// are copied out before libplist's buffer is released.
Bytes to_bin(plist_t root) {
  char* bin = nullptr;
  std::uint32_t length = 0;
  plist_to_bin(root, &bin, &length);
  Bytes out(bin, bin + length);
  plist_to_bin_free(bin);
  plist_free(root);
  return out;
}

// The caller owns the returned tree and frees it with plist_free. Input that libplist cannot parse
// leaves the null pointer in place.
plist_t parse(const Bytes& bin) {
  plist_t root = nullptr;
  plist_from_bin(reinterpret_cast<const char*>(bin.data()), static_cast<std::uint32_t>(bin.size()),
                 &root);
  return root;
}

// A keyed archive whose $objects the test builds by hand, with root UID `root_uid`.
Bytes archive_with(const std::function<void(plist_t objects)>& fill, std::uint64_t root_uid = 1,
                   const char* archiver = "NSKeyedArchiver") {
  plist_t root = plist_new_dict();
  plist_t objects = plist_new_array();
  // This entry takes UID 0, so the first object that fill appends gets UID 1, the default root.
  plist_array_append_item(objects, plist_new_string("$null"));
  fill(objects);
  plist_t top = plist_new_dict();
  plist_dict_set_item(top, "root", plist_new_uid(root_uid));
  plist_dict_set_item(root, "$version", plist_new_uint(100000));
  plist_dict_set_item(root, "$archiver", plist_new_string(archiver));
  plist_dict_set_item(root, "$top", top);
  // Adding a node to a dictionary or array hands it to that parent, so freeing root in to_bin
  // frees the whole tree.
  plist_dict_set_item(root, "$objects", objects);
  return to_bin(root);
}

plist_t class_object(const char* name) {
  plist_t cls = plist_new_dict();
  plist_dict_set_item(cls, "$classname", plist_new_string(name));
  return cls;
}

// {"NS.objects": [UID...], "$class": UID(class_uid)}
plist_t array_object(std::initializer_list<std::uint64_t> members, std::uint64_t class_uid) {
  // The UIDs are written without a check, so a test can name objects that come later, do not
  // exist, or are the array itself.
  plist_t node = plist_new_dict();
  plist_t list = plist_new_array();
  for (auto uid : members) plist_array_append_item(list, plist_new_uid(uid));
  plist_dict_set_item(node, "NS.objects", list);
  plist_dict_set_item(node, "$class", plist_new_uid(class_uid));
  return node;
}

TEST(KeyedArchive, ReadsThePublishedLayout) {
  // The archive of the argument 30 as printed (XML form, CF$UID references) in the public
  // write-up "Types of Messages" (DTX Message Examples): $objects = ["$null", 30], $top.root =
  // UID 1. Binary plists carry the references as UID objects, which is what is built here.
  auto data = archive_with([](plist_t o) { plist_array_append_item(o, plist_new_uint(30)); });
  EXPECT_EQ(unarchive(data), ArchiveValue(std::int64_t{30}));
}

TEST(KeyedArchive, WritesPrimitivesStraightIntoObjects) {
  plist_t root = parse(archive(ArchiveValue(37.5)));
  ASSERT_NE(root, nullptr);
  std::uint64_t n = 0;
  plist_get_uint_val(plist_dict_get_item(root, "$version"), &n);
  EXPECT_EQ(n, 100000u);
  plist_t objects = plist_dict_get_item(root, "$objects");
  // A primitive needs no class entry: the list holds "$null" and the number itself.
  ASSERT_EQ(plist_array_get_size(objects), 2u);
  double d = 0;
  plist_get_real_val(plist_array_get_item(objects, 1), &d);
  EXPECT_EQ(d, 37.5);
  // This reuses n, which held the version until here; the root reference must replace it with 1.
  plist_get_uid_val(plist_dict_get_item(plist_dict_get_item(root, "$top"), "root"), &n);
  EXPECT_EQ(n, 1u);
  plist_free(root);
}

TEST(KeyedArchive, RoundTripsNestedValues) {
  ArchiveValue value = ArchiveValue::Dictionary{
      {"name", "simulateLocationWithLatitude:longitude:"},
      {"numbers", ArchiveValue::Array{std::int64_t{1}, std::int64_t{-2}, 2.5, true, nullptr}},
      {"inner", ArchiveValue::Dictionary{{"a", ArchiveValue::Array{}}, {"b", ""}}},
  };
  // The value covers empty containers, an empty string, a null, a negative number and a bool
  // beside the integers, so a mix-up of types on the way would break the equality.
  EXPECT_EQ(unarchive(archive(value)), value);
  EXPECT_EQ(unarchive(archive("$null")), ArchiveValue("$null"));  // only UID 0 means null
}

// Found by fuzzing: libplist's copying string reader aborts on a NUL inside a binary plist
// string, and an ASCII string may carry bytes that are not UTF-8.
TEST(KeyedArchive, ReadsStringsWithANulAndRefusesNonUtf8) {
  auto with_byte = [](std::uint8_t byte) {
    // The text is stored as plain ASCII, so it can be found in the archive and its middle byte
    // replaced without changing any length or offset. Byte 0 gives "x", NUL, "z".
    Bytes data = archive("xyz");
    const std::string_view needle = "xyz";
    auto at = std::search(data.begin(), data.end(), needle.begin(), needle.end());
    EXPECT_NE(at, data.end());
    at[1] = byte;
    return data;
  };
  EXPECT_EQ(unarchive(with_byte(0)), ArchiveValue("x"));  // libplist keeps the text up to the NUL
  // 0x9A is a UTF-8 continuation byte, which is invalid without a lead byte in front of it.
  EXPECT_THROW(unarchive(with_byte(0x9A)), CodecError);
}

TEST(KeyedArchive, RefusesMalformedArchives) {
  // A valid archive to cut in half below; the cut loses the end, where a binary plist keeps its
  // trailer.
  auto text = archive("x");
  const struct {
    const char* name;
    Bytes data;
  } cases[] = {
      {"not a plist", Bytes{'h', 'e', 'l', 'l', 'o'}},
      {"truncated",
       Bytes(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(text.size() / 2))},
      {"other archiver",
       archive_with([](plist_t o) { plist_array_append_item(o, plist_new_uint(1)); }, 1, "X")},
      {"root out of range", archive_with([](plist_t) {}, 5)},
      {"unsupported class", archive_with([](plist_t o) {
         plist_t node = plist_new_dict();
         plist_dict_set_item(node, "$class", plist_new_uid(2));
         plist_array_append_item(o, node);
         plist_array_append_item(o, class_object("NSDate"));
       })},
      {"member out of range", archive_with([](plist_t o) {
         // The array is UID 1 and its class UID 2, so member 9 points past the end of the list.
         plist_array_append_item(o, array_object({9}, 2));
         plist_array_append_item(o, class_object("NSArray"));
       })},
      {"array containing itself", archive_with([](plist_t o) {
         // UID 1 is the array itself, so a reader that followed members without a limit would
         // never finish.
         plist_array_append_item(o, array_object({1}, 2));
         plist_array_append_item(o, class_object("NSArray"));
       })},
      {"shared members exploding", archive_with([](plist_t o) {
         // Each array holds the next one twice: 2^30 leaves from 30 objects.
         for (std::uint64_t i = 1; i < 30; ++i)
           plist_array_append_item(o, array_object({i + 1, i + 1}, 31));
         // This empty array is UID 30 and ends the chain; the class appended next becomes UID 31,
         // to which the arrays refer. No reference is circular here, so a check for cycles alone
         // would not stop the reader.
         plist_array_append_item(o, array_object({}, 31));
         plist_array_append_item(o, class_object("NSArray"));
       })},
      {"dictionary keys and values differ", archive_with([](plist_t o) {
         // The dictionary is UID 1, its class UID 2 and the string UID 3. It lists one key and no
         // value, so the two lists cannot be paired.
         plist_t node = plist_new_dict();
         plist_t keys = plist_new_array();
         plist_array_append_item(keys, plist_new_uid(3));
         plist_dict_set_item(node, "NS.keys", keys);
         plist_dict_set_item(node, "NS.objects", plist_new_array());
         plist_dict_set_item(node, "$class", plist_new_uid(2));
         plist_array_append_item(o, node);
         plist_array_append_item(o, class_object("NSDictionary"));
         plist_array_append_item(o, plist_new_string("k"));
       })},
      {"data value",
       archive_with([](plist_t o) { plist_array_append_item(o, plist_new_data("ab", 2)); })},
  };
  for (const auto& c : cases) EXPECT_THROW(unarchive(c.data), CodecError) << c.name;
}

}  // namespace
}  // namespace pexora::devtunnel
