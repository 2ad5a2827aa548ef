#include "devtunnel/bounded_plist.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

namespace pexora::devtunnel {

namespace {

constexpr std::string_view kBplistMagic = "bplist00";
constexpr std::size_t kBplistTrailerSize = 32;

std::uint64_t big_endian(const std::uint8_t* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

bool is_container(plist_t node) {
  const auto type = plist_get_node_type(node);
  return type == PLIST_ARRAY || type == PLIST_DICT;
}

// The first value of a dict and its key (owned by the caller), or a null value when empty.
plist_t first_in_dict(plist_t dict, char** key) {
  plist_dict_iter it = nullptr;
  plist_dict_new_iter(dict, &it);
  plist_t value = nullptr;
  *key = nullptr;
  plist_dict_next_item(dict, it, key, &value);
  std::free(it);
  return value;
}

bool has_children(plist_t node) {
  if (plist_get_node_type(node) == PLIST_ARRAY) return plist_array_get_size(node) > 0;
  return plist_get_node_type(node) == PLIST_DICT && plist_dict_get_size(node) > 0;
}

// The depth of a parsed tree, without recursion.
bool tree_within(plist_t root, std::size_t max_depth) {
  std::vector<std::pair<plist_t, std::size_t>> pending{{root, 1}};
  while (!pending.empty()) {
    const auto [node, depth] = pending.back();
    pending.pop_back();
    if (!is_container(node)) continue;
    if (depth > max_depth) return false;
    if (plist_get_node_type(node) == PLIST_ARRAY) {
      const std::uint32_t n = plist_array_get_size(node);
      for (std::uint32_t i = 0; i < n; ++i)
        pending.emplace_back(plist_array_get_item(node, i), depth + 1);
      continue;
    }
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(node, &it);
    for (;;) {
      char* key = nullptr;
      plist_t value = nullptr;
      plist_dict_next_item(node, it, &key, &value);
      std::free(key);
      if (!value) break;
      pending.emplace_back(value, depth + 1);
    }
    std::free(it);
  }
  return true;
}

// Frees a tree of any depth: innermost nodes first, so libplist never recurses.
void free_level_by_level(plist_t root) {
  std::vector<plist_t> path{root};
  while (!path.empty()) {
    plist_t node = path.back();
    plist_t child = nullptr;
    char* key = nullptr;
    if (plist_get_node_type(node) == PLIST_ARRAY && plist_array_get_size(node) > 0) {
      child = plist_array_get_item(node, plist_array_get_size(node) - 1);
    } else if (plist_get_node_type(node) == PLIST_DICT) {
      child = first_in_dict(node, &key);
    }
    if (!child) {
      std::free(key);
      path.pop_back();
      continue;
    }
    if (has_children(child)) {
      path.push_back(child);
    } else if (key) {
      plist_dict_remove_item(node, key);
    } else {
      plist_array_remove_item(node, plist_array_get_size(node) - 1);
    }
    std::free(key);
  }
  plist_free(root);
}

plist_t refuse(std::string* problem, const char* why) {
  if (problem) *problem = why;
  return nullptr;
}

// Why a binary plist is refused, or null. The object graph is walked with an explicit stack, each
// object once: its height and the size of the tree below it are remembered, so shared objects cost
// nothing more, a cycle is found when an object is met again on the current path, and the walk
// never holds more than max_depth containers.
const char* binary_plist_problem(ByteView data, std::size_t max_depth) {
  constexpr const char* malformed = "malformed";
  constexpr const char* too_deep = "nested too deeply";
  constexpr const char* too_large = "shares containers beyond its size";
  if (data.size() < kBplistMagic.size() + kBplistTrailerSize ||
      !std::equal(kBplistMagic.begin(), kBplistMagic.end(), data.begin())) {
    return malformed;
  }
  const std::uint8_t* bytes = data.data();
  const std::size_t objects_end = data.size() - kBplistTrailerSize;
  const std::uint8_t* trailer = bytes + objects_end;
  const std::size_t offset_size = trailer[6];
  const std::size_t ref_size = trailer[7];
  const std::uint64_t count = big_endian(trailer + 8, 8);
  const std::uint64_t root = big_endian(trailer + 16, 8);
  const std::uint64_t table = big_endian(trailer + 24, 8);
  if (offset_size == 0 || offset_size > 8 || ref_size == 0 || ref_size > 8 || count == 0 ||
      root >= count || table < kBplistMagic.size() || table >= objects_end ||
      count > (objects_end - table) / offset_size) {
    return malformed;
  }
  // A tree without shared containers has at most one node per reference, and every reference
  // takes at least one byte. (libplist takes at most 4 GiB.)
  const std::uint64_t max_nodes =
      std::min<std::uint64_t>(data.size(), std::numeric_limits<std::uint32_t>::max());

  struct Frame {
    std::uint64_t index;
    std::size_t refs;     // where the object's references start
    std::uint64_t total;  // how many references it has
    std::uint64_t next = 0;
    std::uint32_t height = 0;
    std::uint64_t nodes = 1;
  };
  enum : std::uint8_t { unseen, on_path, done };
  std::vector<std::uint8_t> state(count, unseen);
  std::vector<std::uint32_t> height(count, 0);
  std::vector<std::uint32_t> nodes(count, 1);  // never above max_nodes, which fits 32 bits
  std::vector<Frame> path;

  // An object's kind (the marker's high nibble), its length (members or characters) and where its
  // contents start; nullopt when the header of a string or container runs out of the object area.
  struct Header {
    std::uint8_t type;
    std::uint64_t length;
    std::size_t at;
  };
  auto header = [&](std::uint64_t index) -> std::optional<Header> {
    const std::uint64_t offset = big_endian(bytes + table + index * offset_size, offset_size);
    if (offset >= table) return std::nullopt;
    const std::uint8_t marker = bytes[offset];
    Header h{static_cast<std::uint8_t>(marker & 0xF0), std::uint64_t{marker & 0x0Fu},
             static_cast<std::size_t>(offset + 1)};
    // Strings (ASCII, UTF-16) and containers (array, set, dict) are all that is read here; in
    // them a length of 0xF means that the length follows as an integer object.
    const bool read_here =
        h.type == 0x50 || h.type == 0x60 || h.type == 0xA0 || h.type == 0xC0 || h.type == 0xD0;
    if (read_here && h.length == 0x0F) {
      if (h.at >= table || (bytes[h.at] & 0xF0) != 0x10 || (bytes[h.at] & 0x0F) > 3)
        return std::nullopt;
      const std::size_t width = std::size_t{1} << (bytes[h.at] & 0x0F);
      if (width > table - h.at - 1) return std::nullopt;
      h.length = big_endian(bytes + h.at + 1, width);
      h.at += 1 + width;
    }
    return h;
  };

  // A dictionary key that holds a NUL is malformed: libplist's reader of keys aborts the
  // program on one. Keys are ASCII (0x5n) or UTF-16 (0x6n) strings; each is read once.
  std::vector<bool> key_checked(count, false);
  auto key_without_nul = [&](std::uint64_t index) -> bool {
    const auto h = header(index);
    if (!h) return false;
    if (h->type != 0x50 && h->type != 0x60) return true;  // libplist judges other kinds itself
    const std::size_t at = h->at;
    const std::uint64_t length = h->length;
    const std::uint8_t type = h->type;
    const std::uint64_t unit = type == 0x60 ? 2 : 1;
    if (length > (table - at) / unit) return false;
    for (std::uint64_t i = 0; i < length; ++i) {
      const std::uint8_t* c = bytes + at + i * unit;
      if (c[0] == 0 && (unit == 1 || c[1] == 0)) return false;
    }
    return true;
  };

  // Opens an object: false when malformed; a container is pushed onto the path.
  auto open = [&](std::uint64_t index) -> bool {
    const auto h = header(index);
    if (!h) return false;
    const std::uint8_t type = h->type;
    if (type != 0xA0 && type != 0xC0 && type != 0xD0) {  // array, set, dict
      state[index] = done;
      return true;
    }
    const std::size_t at = h->at;
    const std::uint64_t size = h->length;
    const std::uint64_t per_entry = type == 0xD0 ? 2 : 1;
    if (size > (table - at) / ref_size / per_entry) return false;
    if (type == 0xD0) {
      for (std::uint64_t i = 0; i < size; ++i) {
        const std::uint64_t key = big_endian(bytes + at + i * ref_size, ref_size);
        if (key >= count) return false;
        if (key_checked[key]) continue;
        if (!key_without_nul(key)) return false;
        key_checked[key] = true;
      }
    }
    path.push_back(Frame{index, at, size * per_entry});
    state[index] = on_path;
    return true;
  };

  if (!open(root)) return malformed;
  while (!path.empty()) {
    Frame& top = path.back();
    if (top.next == top.total) {
      const Frame finished = top;
      path.pop_back();
      state[finished.index] = done;
      height[finished.index] = finished.height + 1;
      nodes[finished.index] = static_cast<std::uint32_t>(finished.nodes);
      if (path.empty()) break;
      Frame& parent = path.back();
      parent.height = std::max(parent.height, height[finished.index]);
      parent.nodes += finished.nodes;
      if (parent.nodes > max_nodes) return too_large;
      continue;
    }
    const std::uint64_t child = big_endian(bytes + top.refs + top.next * ref_size, ref_size);
    ++top.next;
    if (child >= count || state[child] == on_path) return malformed;  // a cycle is malformed
    if (state[child] == unseen) {
      const std::size_t before = path.size();
      if (!open(child)) return malformed;
      if (path.size() > before) {
        if (path.size() > max_depth) return too_deep;
        continue;
      }
    }
    // A finished object: a leaf, or a container met before.
    Frame& parent = path.back();
    if (path.size() + height[child] > max_depth) return too_deep;
    parent.height = std::max(parent.height, height[child]);
    parent.nodes += nodes[child];
    if (parent.nodes > max_nodes) return too_large;
  }
  return nullptr;
}

}  // namespace

plist_t parse_plist(ByteView data, std::string* problem, std::size_t max_depth) {
  if (data.size() < kBplistMagic.size() || data.size() > std::numeric_limits<std::uint32_t>::max())
    return refuse(problem, "malformed");
  const auto* text = reinterpret_cast<const char*>(data.data());
  const auto length = static_cast<std::uint32_t>(data.size());
  plist_t out = nullptr;
  if (std::equal(kBplistMagic.begin(), kBplistMagic.end(), data.begin())) {
    if (const char* why = binary_plist_problem(data, max_depth)) return refuse(problem, why);
    plist_from_bin(text, length, &out);
  } else {
    plist_from_xml(text, length, &out);
    if (out && !tree_within(out, max_depth)) {
      free_level_by_level(out);
      return refuse(problem, "nested too deeply");
    }
  }
  if (!out) return refuse(problem, "malformed");
  return out;
}

}  // namespace pexora::devtunnel
