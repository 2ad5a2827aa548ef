/*
 * Converts between the multiplexer's bytes and typed values without any input or output, and keeps
 * no state between calls. A caller sends the request, then for each message reads
 * kUsbmuxHeaderSize bytes, has the header checked, reads as many bytes as the returned length says
 * and passes them to the parser. That length is already capped and excludes the header, so it can
 * size the payload buffer directly.
 */
#include "companion/device/real/usbmux_listen.hpp"

#include <plist/plist.h>
#include <strings.h>

#include <cstdio>

#include "companion/device/real/handles.hpp"
#include "companion/device/real/plist_json.hpp"
#include "devtunnel/bounded_plist.hpp"

namespace pexora::device::real {

namespace {

void put_le32(std::string& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

// Reads from the highest byte down. The unsigned char cast keeps a byte of 0x80 or more from
// sign-extending over the bytes already shifted in. The caller guarantees four bytes from `at`.
std::uint32_t le32(std::string_view bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

std::optional<std::uint64_t> dict_uint(plist_t dict, const char* key) {
  plist_t node = plist_dict_get_item(dict, key);
  if (!node || plist_get_node_type(node) != PLIST_UINT) return std::nullopt;
  std::uint64_t v = 0;
  plist_get_uint_val(node, &v);
  return v;
}

}  // namespace

std::string listen_request(std::uint32_t tag) {
  PlistPtr dict(plist_new_dict());
  plist_dict_set_item(dict.get(), "MessageType", plist_new_string("Listen"));
  plist_dict_set_item(dict.get(), "ClientVersionString", plist_new_string("pexora"));
  plist_dict_set_item(dict.get(), "ProgName", plist_new_string("pexora-engine"));
  plist_dict_set_item(dict.get(), "kLibUSBMuxVersion", plist_new_uint(3));
  char* xml = nullptr;
  std::uint32_t size = 0;
  plist_to_xml(dict.get(), &xml, &size);
  CString owned(xml);
  std::string out;
  // The length counts the header too: a 400-byte plist is sent as 416.
  put_le32(out, static_cast<std::uint32_t>(kUsbmuxHeaderSize + size));
  put_le32(out, 1);
  put_le32(out, kUsbmuxPlistMessage);
  put_le32(out, tag);
  out.append(xml, size);
  return out;
}

std::optional<UsbmuxHeader> read_usbmux_header(std::string_view bytes) {
  if (bytes.size() < kUsbmuxHeaderSize) return std::nullopt;
  UsbmuxHeader h;
  const std::uint32_t length = le32(bytes, 0);
  // A length of 16 passes as an empty payload, and 65552 is the largest accepted (65536 bytes
  // after the header).
  if (length < kUsbmuxHeaderSize || length - kUsbmuxHeaderSize > kMaxListenMessage) {
    return std::nullopt;
  }
  h.length = length - static_cast<std::uint32_t>(kUsbmuxHeaderSize);
  h.version = le32(bytes, 4);
  h.message = le32(bytes, 8);
  h.tag = le32(bytes, 12);
  return h;
}

std::string listed_serial(std::string serial, std::uint32_t device_id) {
  // The cut comes before the length tests, so they see the final size.
  if (serial.size() > 43) serial.resize(43);
  if (serial.size() == 24) serial.insert(8, "-");
  if (serial.size() == 40 && strcasecmp(serial.c_str(), std::string(40, 'f').c_str()) == 0) {
    char id[9];
    // Padding to eight digits keeps the serial at 40 characters: device 26 becomes 0000001a.
    std::snprintf(id, sizeof id, "%08x", device_id);
    serial.replace(32, 8, id);
  }
  return serial;
}

std::optional<ListenMessage> parse_listen_message(std::string_view payload) {
  if (payload.size() > kMaxListenMessage) return std::nullopt;
  const auto* data = reinterpret_cast<const std::uint8_t*>(payload.data());
  PlistPtr root(devtunnel::parse_plist(devtunnel::ByteView(data, payload.size())));
  if (!root || plist_get_node_type(root.get()) != PLIST_DICT) return std::nullopt;
  const auto type = dict_string(root.get(), "MessageType");
  if (!type) return std::nullopt;
  ListenMessage m;
  if (*type == "Result") {
    const auto number = dict_uint(root.get(), "Number");
    if (!number) return std::nullopt;
    m.type = ListenMessage::Type::result;
    m.number = *number;
    return m;
  }
  // Other types, such as Paired, come back as `other` and not as nothing, because the watch ends
  // its connection on nothing.
  if (*type != "Attached" && *type != "Detached") return m;
  const auto id = dict_uint(root.get(), "DeviceID");
  // Plist integers have 64 bits; a larger number is refused, since truncating it could name
  // another device.
  if (!id || *id > UINT32_MAX) return std::nullopt;
  m.device_id = static_cast<std::uint32_t>(*id);
  if (*type == "Detached") {
    m.type = ListenMessage::Type::detached;
    return m;
  }
  plist_t properties = plist_dict_get_item(root.get(), "Properties");
  if (!properties || plist_get_node_type(properties) != PLIST_DICT) return std::nullopt;
  const auto serial = dict_string(properties, "SerialNumber");
  if (!serial) return std::nullopt;
  m.type = ListenMessage::Type::attached;
  m.entry.serial = listed_serial(*serial, m.device_id);
  m.entry.usb = dict_string(properties, "ConnectionType").value_or("") == "USB";
  return m;
}

}  // namespace pexora::device::real
