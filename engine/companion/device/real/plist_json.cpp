#include "companion/device/real/plist_json.hpp"

#include <cstdint>

#include "base/text_util.hpp"
#include "companion/device/real/handles.hpp"
#include "companion/device/services.hpp"

namespace pexora::device::real {

namespace {

[[noreturn]] void too_deep() {
  throw ServiceError(Condition::layer, "The iPhone sent values nested too deeply.");
}

std::string base64(const char* data, uint64_t size) {
  static const char* const kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((size + 2) / 3 * 4);
  const auto* bytes = reinterpret_cast<const unsigned char*>(data);
  uint64_t i = 0;
  for (; i + 2 < size; i += 3) {
    uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i < size) {
    uint32_t v = bytes[i] << 16;
    if (i + 1 < size) v |= bytes[i + 1] << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < size ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

nlohmann::json convert(plist_t node, int depth) {
  if (!node) return nullptr;
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      uint8_t v = 0;
      plist_get_bool_val(node, &v);
      return v != 0;
    }
    case PLIST_UINT: {
      uint64_t v = 0;
      plist_get_uint_val(node, &v);
      return v;
    }
    case PLIST_REAL: {
      double v = 0;
      plist_get_real_val(node, &v);
      return v;
    }
    case PLIST_STRING:
      return text::repair_utf8(string_value(node));
    case PLIST_DATA: {
      char* raw = nullptr;
      uint64_t size = 0;
      plist_get_data_val(node, &raw, &size);
      CString data(raw);
      return base64(data.get(), data ? size : 0);
    }
    case PLIST_DATE: {
      int32_t sec = 0, usec = 0;
      plist_get_date_val(node, &sec, &usec);
      return static_cast<double>(sec) + usec / 1e6;
    }
    case PLIST_UID: {
      uint64_t v = 0;
      plist_get_uid_val(node, &v);
      return v;
    }
    case PLIST_ARRAY: {
      if (depth >= kPlistJsonMaxDepth) too_deep();
      nlohmann::json out = nlohmann::json::array();
      uint32_t n = plist_array_get_size(node);
      for (uint32_t i = 0; i < n; ++i)
        out.push_back(convert(plist_array_get_item(node, i), depth + 1));
      return out;
    }
    case PLIST_DICT: {
      if (depth >= kPlistJsonMaxDepth) too_deep();
      nlohmann::json out = nlohmann::json::object();
      for_each_dict_item(node, [&](const std::string& key, plist_t value) {
        if (value) out[text::repair_utf8(key)] = convert(value, depth + 1);
      });
      return out;
    }
    default:
      return nullptr;
  }
}

}  // namespace

nlohmann::json plist_to_json(plist_t node) {
  return convert(node, 0);
}

std::string string_value(plist_t node) {
  uint64_t length = 0;
  const char* text = plist_get_string_ptr(node, &length);
  return text ? std::string(text, length) : std::string();
}

std::optional<std::string> dict_string(plist_t dict, const char* key) {
  if (!dict || plist_get_node_type(dict) != PLIST_DICT) return std::nullopt;
  plist_t node = plist_dict_get_item(dict, key);
  if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  return string_value(node);
}

void for_each_dict_item(plist_t dict, const std::function<void(const std::string&, plist_t)>& f) {
  if (!dict || plist_get_node_type(dict) != PLIST_DICT) return;
  plist_dict_iter it = nullptr;
  plist_dict_new_iter(dict, &it);
  CString iter(static_cast<char*>(it));
  for (;;) {
    char* raw_key = nullptr;
    plist_t value = nullptr;
    plist_dict_next_item(dict, it, &raw_key, &value);
    CString key(raw_key);
    if (!key) break;
    f(key.get(), value);
  }
}

std::optional<std::string> dict_data(plist_t dict, const char* key) {
  if (!dict || plist_get_node_type(dict) != PLIST_DICT) return std::nullopt;
  plist_t node = plist_dict_get_item(dict, key);
  if (!node || plist_get_node_type(node) != PLIST_DATA) return std::nullopt;
  char* raw = nullptr;
  uint64_t size = 0;
  plist_get_data_val(node, &raw, &size);
  CString data(raw);
  return std::string(data ? data.get() : "", data ? size : 0);
}

std::optional<bool> dict_bool(plist_t dict, const char* key) {
  if (!dict || plist_get_node_type(dict) != PLIST_DICT) return std::nullopt;
  plist_t node = plist_dict_get_item(dict, key);
  if (!node || plist_get_node_type(node) != PLIST_BOOLEAN) return std::nullopt;
  uint8_t v = 0;
  plist_get_bool_val(node, &v);
  return v != 0;
}

}  // namespace pexora::device::real
