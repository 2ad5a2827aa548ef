/*
 * Builds and parses the two JSON messages of the tunnel handshake. The encoders hand an object to
 * frame(), which puts the magic and length before it; the decoders go through unframe(), which
 * checks the envelope and the JSON, and then check the message type and the fields.
 * cdtunnel_frame_size() also works on a partly received buffer, so a caller can read until the
 * frame is whole and cut it out before decoding. Refused input throws CodecError.
 */
#include "devtunnel/cdtunnel.hpp"

#include <boost/asio/ip/address_v6.hpp>
#include <nlohmann/json.hpp>

#include "base/json_depth.hpp"

namespace pexora::devtunnel {
namespace {

constexpr std::string_view kWhat = "CDTunnel frame";

[[noreturn]] void fail(std::string_view problem) {
  throw CodecError(std::string(kWhat) + ": " + std::string(problem));
}

Bytes frame(const nlohmann::ordered_json& body) {
  const std::string text = body.dump();
  // This limit also keeps the length within 16 bits, so the cast below loses nothing.
  if (text.size() > kCdtunnelMaxBody) fail("body too large");
  Bytes out(kCdtunnelMagic.begin(), kCdtunnelMagic.end());
  put_u16be(out, static_cast<std::uint16_t>(text.size()));
  put_bytes(out, as_bytes(text));
  return out;
}

// Takes exactly one frame: bytes after it are refused, so a caller that has read further must cut
// the frame out first.
nlohmann::json unframe(ByteView data) {
  auto size = cdtunnel_frame_size(data);
  if (!size || data.size() < *size) fail("truncated");
  if (data.size() > *size) fail("unexpected bytes after the frame");
  auto body = data.subspan(kCdtunnelHeaderSize);
  const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  // The depth is checked on the raw text, before the parser builds anything from it.
  if (!pexora::text::json_depth_within(text, pexora::text::kJsonMaxDepth)) {
    fail("body nested too deeply");
  }
  // With exceptions turned off, malformed text gives a discarded value, which the next line turns
  // into a CodecError.
  auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) fail("body is not a JSON object");
  return json;
}

// A body without a type passes; only a type that is present and differs, or is not a string, is
// refused.
void check_type(const nlohmann::json& body, std::string_view expected) {
  auto it = body.find("type");
  if (it != body.end() && (!it->is_string() || it->get<std::string>() != expected)) {
    fail("unexpected message type");
  }
}

std::uint32_t mtu_of(const nlohmann::json& object) {
  auto it = object.find("mtu");
  // Negative numbers and fractions such as 1280.0 are refused here. The range is then checked on
  // 64 bits, before narrowing, so that 4294968576 cannot pass as 1280.
  if (it == object.end() || !it->is_number_unsigned()) fail("missing or invalid mtu");
  auto mtu = it->get<std::uint64_t>();
  if (mtu < kCdtunnelMinMtu || mtu > kCdtunnelMaxMtu) fail("mtu out of range");
  return static_cast<std::uint32_t>(mtu);
}

std::string ipv6_of(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) fail(std::string("missing or invalid ") + key);
  auto text = it->get<std::string>();
  boost::system::error_code ec;
  boost::asio::ip::make_address_v6(text, ec);
  if (ec) fail(std::string(key) + " is not an IPv6 address");
  // The address is parsed only to check it; the text is returned as it was received.
  return text;
}

}  // namespace

std::optional<std::size_t> cdtunnel_frame_size(ByteView received) {
  // Compares only as much of the magic as has arrived: "CDT" passes and waits for more, while
  // "HTTP" is refused after four bytes.
  const auto head = std::min(received.size(), kCdtunnelMagic.size());
  if (!std::equal(received.begin(), received.begin() + static_cast<std::ptrdiff_t>(head),
                  kCdtunnelMagic.begin())) {
    fail("bad magic");
  }
  if (received.size() < kCdtunnelHeaderSize) return std::nullopt;
  ByteReader reader(received.subspan(kCdtunnelMagic.size(), 2), kWhat);
  // Length bytes 01 2C mean a body of 300, so the whole frame is 310 bytes.
  const std::size_t body = reader.u16be();
  if (body > kCdtunnelMaxBody) fail("body length " + std::to_string(body) + " too large");
  return kCdtunnelHeaderSize + body;
}

Bytes encode_cdtunnel_request(std::uint32_t mtu) {
  if (mtu < kCdtunnelMinMtu || mtu > kCdtunnelMaxMtu) fail("mtu out of range");
  return frame({{"type", "clientHandshakeRequest"}, {"mtu", mtu}});
}

std::uint32_t decode_cdtunnel_request(ByteView data) {
  auto body = unframe(data);
  check_type(body, "clientHandshakeRequest");
  return mtu_of(body);
}

Bytes encode_cdtunnel_response(const CdTunnelParameters& p) {
  return frame(
      {{"clientParameters",
        {{"address", p.client_address}, {"mtu", p.client_mtu}, {"netmask", p.client_netmask}}},
       {"serverAddress", p.server_address},
       {"serverRSDPort", p.server_rsd_port},
       {"type", "serverHandshakeResponse"}});
}

CdTunnelParameters decode_cdtunnel_response(ByteView data) {
  auto body = unframe(data);
  check_type(body, "serverHandshakeResponse");
  auto client = body.find("clientParameters");
  if (client == body.end() || !client->is_object()) fail("missing clientParameters");
  CdTunnelParameters p;
  p.client_address = ipv6_of(*client, "address");
  p.client_netmask = ipv6_of(*client, "netmask");
  p.client_mtu = mtu_of(*client);
  p.server_address = ipv6_of(body, "serverAddress");
  // The port is compared as a 64-bit number before it is narrowed, so 65537 is refused instead of
  // becoming 1.
  auto port = body.find("serverRSDPort");
  if (port == body.end() || !port->is_number_unsigned() || port->get<std::uint64_t>() == 0 ||
      port->get<std::uint64_t>() > 65535) {
    fail("missing or invalid serverRSDPort");
  }
  p.server_rsd_port = static_cast<std::uint16_t>(port->get<std::uint64_t>());
  return p;
}

}  // namespace pexora::devtunnel
