/*
 * Converts between ArchiveValue trees and the flat $objects table of a keyed archive, where
 * containers name their members by index (UID). When writing, an Archiver fills a table that
 * already hangs under the root dictionary, and the finished tree is then serialised. When reading,
 * size, magic and envelope are checked before an Unarchiver follows references from $top, bounded
 * in depth and in number of values. Index 0 stands for null in both directions, and problems found
 * here are thrown as CodecError through fail().
 */
#include "devtunnel/keyed_archive.hpp"

#include <plist/plist.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string_view>

#include "base/text_util.hpp"
#include "devtunnel/bounded_plist.hpp"
#include "devtunnel/plist_compat.hpp"

namespace pexora::devtunnel {
namespace {

constexpr std::string_view kWhat = "keyed archive";
constexpr std::string_view kBplistMagic = "bplist00";

[[noreturn]] void fail(std::string_view problem) {
  throw CodecError(std::string(kWhat) + ": " + std::string(problem));
}

// Freeing a plist node frees everything attached below it, so one holder on the root is enough,
// and a throw from fail() on the way releases the whole tree.
struct PlistFree {
  void operator()(plist_t p) const noexcept {
    if (p) plist_free(p);
  }
};
using Plist = std::unique_ptr<void, PlistFree>;

// Read in place: libplist's copying reader aborts on a string that holds a NUL. An NSString is
// Unicode, so bytes that are not UTF-8 mean a malformed archive.
std::string string_of(plist_t node) {
  std::uint64_t length = 0;
  const char* raw = plist_get_string_ptr(node, &length);
  if (!raw) fail("unreadable string");
  std::string text(raw, length);
  if (!text::valid_utf8(text)) fail("string that is not UTF-8");
  return text;
}

plist_t string_node(const std::string& text) {
  // plist_new_string stops at the first NUL, so "a\0b" would be archived as just "a" without this
  // check.
  if (text.find('\0') != std::string::npos) fail("strings cannot contain NUL");
  return plist_new_string(text.c_str());
}

// Nodes pass to the table as they are appended, but nothing here frees the table itself: the
// caller attaches objects() to an owned root before the first add(), which can throw.
class Archiver {
 public:
  Archiver() : objects_(plist_new_array()) {
    plist_array_append_item(objects_, plist_new_string("$null"));
  }

  plist_t objects() const { return objects_; }

  // Returns the index the value has in $objects. For ["a", null] the array's dictionary goes in at
  // 1 and "a" at 2, null adds nothing and yields 0, and the NSArray class lands at 3, so
  // NS.objects holds UIDs 2 and 0. Equal values are not shared: each gets its own entry.
  std::uint64_t add(const ArchiveValue& value, int depth) {
    // The top value has depth 0, so 32 levels of nesting below it are accepted and the next is
    // refused.
    if (depth > kKeyedArchiveMaxDepth) fail("nested too deeply");
    return std::visit(
        [&](const auto& v) -> std::uint64_t {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::nullptr_t>) {
            return 0;
          } else if constexpr (std::is_same_v<T, bool>) {
            return append(plist_new_bool(v ? 1 : 0));
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            // libplist keeps integers unsigned and writes them as 8-byte binary plist
            // integers, which readers take as signed: the two's complement carries negatives.
            return append(plist_new_uint(static_cast<std::uint64_t>(v)));
          } else if constexpr (std::is_same_v<T, double>) {
            return append(plist_new_real(v));
          } else if constexpr (std::is_same_v<T, std::string>) {
            return append(string_node(v));
          } else if constexpr (std::is_same_v<T, ArchiveValue::Array>) {
            // The container comes before its members, as Foundation writes it.
            plist_t node = plist_new_dict();
            const auto index = append(node);
            // Each container is attached before it is filled, so that a member the archiver
            // refuses leaves nothing unowned.
            plist_t members = plist_new_array();
            plist_dict_set_item(node, "NS.objects", members);
            for (const auto& item : v)
              plist_array_append_item(members, plist_new_uid(add(item, depth + 1)));
            plist_dict_set_item(node, "$class", plist_new_uid(class_uid("NSArray")));
            return index;
          } else {
            // All the keys, then the values, as Foundation writes a dictionary.
            plist_t node = plist_new_dict();
            // Taken now, because the members added below make the table grow and this entry would
            // no longer be the last.
            const auto index = append(node);
            plist_t keys = plist_new_array();
            plist_t members = plist_new_array();
            plist_dict_set_item(node, "NS.keys", keys);
            plist_dict_set_item(node, "NS.objects", members);
            // For {"x": 1, "y": 2} as the top value the dictionary is 1, the keys are 2 and 3, the
            // values 4 and 5 and the class 6. Both loops walk v in the same order, which is what
            // pairs a key with its value; duplicate keys are written as they come.
            for (const auto& entry : v) {
              plist_array_append_item(keys, plist_new_uid(append(string_node(entry.first))));
            }
            for (const auto& entry : v) {
              plist_array_append_item(members, plist_new_uid(add(entry.second, depth + 1)));
            }
            plist_dict_set_item(node, "$class", plist_new_uid(class_uid("NSDictionary")));
            return index;
          }
        },
        value.value);
  }

 private:
  std::uint64_t append(plist_t node) {
    plist_array_append_item(objects_, node);
    return plist_array_get_size(objects_) - 1;
  }

  // Describes a class on first use and hands out the same index afterwards, so two arrays in one
  // archive point to one NSArray entry. The $classes chain runs from the class to its ancestor
  // NSObject.
  std::uint64_t class_uid(const std::string& name) {
    if (auto it = classes_.find(name); it != classes_.end()) return it->second;
    plist_t node = plist_new_dict();
    plist_t chain = plist_new_array();
    plist_array_append_item(chain, plist_new_string(name.c_str()));
    plist_array_append_item(chain, plist_new_string("NSObject"));
    plist_dict_set_item(node, "$classes", chain);
    plist_dict_set_item(node, "$classname", plist_new_string(name.c_str()));
    return classes_[name] = append(node);
  }

  plist_t objects_;  // owned by the caller's root dictionary once attached
  std::map<std::string, std::uint64_t> classes_;
};

// Borrows the $objects array, so the parsed tree must outlive it; the values it returns are copies
// and stay valid after the tree is freed.
class Unarchiver {
 public:
  explicit Unarchiver(plist_t objects) : objects_(objects), count_(plist_array_get_size(objects)) {}

  ArchiveValue resolve(plist_t reference, int depth) {
    // A missing entry, such as a $top without root, arrives as null and is refused here along with
    // anything that is not a UID.
    if (!reference || plist_get_node_type(reference) != PLIST_UID)
      fail("expected an object reference");
    std::uint64_t uid = 0;
    plist_get_uid_val(reference, &uid);
    return resolve(uid, depth);
  }

 private:
  ArchiveValue resolve(std::uint64_t uid, int depth) {
    // Also what ends an array that contains itself, since references may form a cycle.
    if (depth > kKeyedArchiveMaxDepth) fail("nested too deeply");
    // Counts references followed, not distinct objects: an entry that ten members point to costs
    // ten visits. Looking up a class costs none.
    if (++visits_ > kKeyedArchiveMaxValues) fail("too many values");
    // Checked before the cast below, which would otherwise cut a large uid down to a plausible
    // index, such as 2^32 + 1 to 1.
    if (uid >= count_) fail("object reference out of range");
    if (uid == 0) return nullptr;
    plist_t node = plist_array_get_item(objects_, static_cast<std::uint32_t>(uid));
    switch (plist_get_node_type(node)) {
      case PLIST_BOOLEAN: {
        std::uint8_t b = 0;
        plist_get_bool_val(node, &b);
        return b != 0;
      }
      case PLIST_UINT: {
        std::uint64_t n = 0;
        plist_get_uint_val(node, &n);
        // 8-byte binary plist integers are signed; libplist hands them over unsigned.
        return static_cast<std::int64_t>(n);
      }
      case PLIST_REAL: {
        double d = 0;
        plist_get_real_val(node, &d);
        return d;
      }
      case PLIST_STRING:
        return string_of(node);
      case PLIST_DICT:
        return object(node, depth);
      default:
        fail("unsupported value in $objects");
    }
  }

  ArchiveValue object(plist_t node, int depth) {
    const auto name = class_name(node);
    // The mutable classes decode to the same types as the plain ones, so the difference is lost if
    // the value is archived again.
    if (name == "NSArray" || name == "NSMutableArray") {
      plist_t members = array_item(node, "NS.objects");
      ArchiveValue::Array items;
      for (std::uint32_t i = 0, n = plist_array_get_size(members); i < n; ++i) {
        items.push_back(resolve(plist_array_get_item(members, i), depth + 1));
      }
      return items;
    }
    if (name == "NSDictionary" || name == "NSMutableDictionary") {
      plist_t keys = array_item(node, "NS.keys");
      plist_t members = array_item(node, "NS.objects");
      const auto n = plist_array_get_size(keys);
      if (n != plist_array_get_size(members)) fail("dictionary keys and values differ in number");
      ArchiveValue::Dictionary entries;
      for (std::uint32_t i = 0; i < n; ++i) {
        // Keys are full references and may be plain strings or NSString objects; null or a number
        // fails the test below. Duplicates are kept in archive order, as entries is a vector.
        auto key = resolve(plist_array_get_item(keys, i), depth + 1);
        auto* text = std::get_if<std::string>(&key.value);
        if (!text) fail("dictionary key is not a string");
        entries.emplace_back(std::move(*text),
                             resolve(plist_array_get_item(members, i), depth + 1));
      }
      return entries;
    }
    if (name == "NSString" || name == "NSMutableString") {
      plist_t text = plist_dict_get_item(node, "NS.string");
      if (!text || plist_get_node_type(text) != PLIST_STRING) fail("NSString without NS.string");
      return string_of(text);
    }
    if (name == "NSNull") return nullptr;
    fail("unsupported archived class " + name);
  }

  std::string class_name(plist_t node) {
    plist_t reference = plist_dict_get_item(node, "$class");
    if (!reference || plist_get_node_type(reference) != PLIST_UID) fail("object without $class");
    std::uint64_t uid = 0;
    plist_get_uid_val(reference, &uid);
    if (uid == 0 || uid >= count_) fail("object reference out of range");
    plist_t cls = plist_array_get_item(objects_, static_cast<std::uint32_t>(uid));
    plist_t name =
        plist_get_node_type(cls) == PLIST_DICT ? plist_dict_get_item(cls, "$classname") : nullptr;
    if (!name || plist_get_node_type(name) != PLIST_STRING) fail("class without $classname");
    return string_of(name);
  }

  static plist_t array_item(plist_t node, const char* key) {
    plist_t item = plist_dict_get_item(node, key);
    if (!item || plist_get_node_type(item) != PLIST_ARRAY) fail(std::string("missing ") + key);
    return item;
  }

  plist_t objects_;
  std::uint64_t count_;
  std::size_t visits_ = 0;
};

}  // namespace

Bytes archive(const ArchiveValue& value) {
  Plist root(plist_new_dict());
  Archiver archiver;
  plist_dict_set_item(root.get(), "$objects", archiver.objects());
  const auto top = archiver.add(value, 0);
  plist_t top_dict = plist_new_dict();
  // UID 1 for any value but null, which gives UID 0.
  plist_dict_set_item(top_dict, "root", plist_new_uid(top));
  plist_dict_set_item(root.get(), "$top", top_dict);
  plist_dict_set_item(root.get(), "$version", plist_new_uint(100000));
  plist_dict_set_item(root.get(), "$archiver", plist_new_string("NSKeyedArchiver"));
  char* bin = nullptr;
  std::uint32_t length = 0;
  plist_to_bin(root.get(), &bin, &length);
  if (!bin) fail("could not serialise");
  Bytes out(bin, bin + length);
  plist_free_bin(bin);
  return out;
}

ArchiveValue unarchive(ByteView data) {
  if (data.size() > kKeyedArchiveMaxSize) fail("too large");
  // The length test comes first because std::equal reads as many bytes as the magic has.
  if (data.size() < kBplistMagic.size() ||
      !std::equal(kBplistMagic.begin(), kBplistMagic.end(), data.begin())) {
    fail("not a binary plist");
  }
  std::string problem;
  Plist root(parse_plist(data, &problem));
  if (!root) fail("binary plist " + problem);
  if (plist_get_node_type(root.get()) != PLIST_DICT) fail("malformed binary plist");
  plist_t archiver = plist_dict_get_item(root.get(), "$archiver");
  if (!archiver || plist_get_node_type(archiver) != PLIST_STRING ||
      string_of(archiver) != "NSKeyedArchiver") {
    fail("not an NSKeyedArchiver archive");
  }
  plist_t objects = plist_dict_get_item(root.get(), "$objects");
  plist_t top = plist_dict_get_item(root.get(), "$top");
  if (!objects || plist_get_node_type(objects) != PLIST_ARRAY || !top ||
      plist_get_node_type(top) != PLIST_DICT) {
    fail("missing $objects or $top");
  }
  return Unarchiver(objects).resolve(plist_dict_get_item(top, "root"), 0);
}

}  // namespace pexora::devtunnel
