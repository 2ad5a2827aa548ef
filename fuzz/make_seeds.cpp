// Writes the seed corpora under <out>/<target>/: what the phone, the signing service and the web
// app send, built with our encoders from the test fixtures and the published captures. Run once
// with `make fuzz-seeds`; the seeds are kept in the repository.
#include <plist/plist.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "companion/device/real/handles.hpp"
#include "devtunnel/cdtunnel.hpp"
#include "devtunnel/dtx.hpp"
#include "devtunnel/ipv6.hpp"
#include "devtunnel/keyed_archive.hpp"
#include "devtunnel/tcp_segment.hpp"
#include "devtunnel/tests/codecs/captures.hpp"
#include "devtunnel/tests/codecs/tcp_packet.hpp"
#include "devtunnel/xpc.hpp"

namespace {

namespace fs = std::filesystem;
using namespace pexora::device::real;
using namespace pexora::devtunnel;

fs::path out_dir;

void write(const std::string& target, const std::string& name, ByteView bytes) {
  const fs::path dir = out_dir / target;
  fs::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}
void write(const std::string& target, const std::string& name, std::string_view text) {
  write(target, name, as_bytes(text));
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) put_bytes(out, p);
  return out;
}

// The HTTP requests the web app and the desktop shell send, and a few the frame refuses.
void request_seeds() {
  const std::string host = "Host: 127.0.0.1:8765\r\n";
  const std::string origin = "Origin: https://app.pexora.com\r\n";
  const std::string bearer = "Authorization: Bearer fuzz-session-token-0123456789abcdef\r\n";
  auto post = [&](const std::string& path, const std::string& body) {
    return "POST " + path + " HTTP/1.1\r\n" + host + origin + bearer +
           "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  };
  write("request", "status",
        "GET /status?udid=00008101-000A1B2C3D4E5F60 HTTP/1.1\r\n" + host + "\r\n");
  write("request", "session", "GET /auth/session HTTP/1.1\r\n" + host + origin + "\r\n");
  write("request", "preflight",
        "OPTIONS /location HTTP/1.1\r\n" + host + origin +
            "Access-Control-Request-Method: POST\r\n"
            "Access-Control-Request-Headers: authorization, content-type\r\n"
            "Access-Control-Request-Private-Network: true\r\n\r\n");
  write("request", "location", post("/location", R"({"latitude":48.8584,"longitude":2.2945})"));
  write(
      "request", "drive_location",
      post(
          "/drive/location",
          R"({"latitude":-33.8568,"longitude":151.2153,"token":"drive-token-1","reopen":true,"udid":null})"));
  write("request", "drive_release",
        post("/drive/release", R"({"token":"drive-token-1","force":false})"));
  write("request", "exchange", post("/auth/exchange", R"({"code":"AB12CD"})"));
  write("request", "pair", post("/pair", R"({"udid":"00008101-000A1B2C3D4E5F60"})"));
  write("request", "pipelined_head_clear",
        "HEAD /status HTTP/1.1\r\n" + host + bearer + "\r\n" + post("/clear", ""));
  write("request", "chunked",
        "POST /location HTTP/1.1\r\n" + host + bearer +
            "Transfer-Encoding: chunked\r\n\r\n10\r\n{\"latitude\":1,\"l\r\n"
            "e\r\nongitude\":2.5}\r\n0\r\n\r\n");
  write("request", "body_too_large",
        "POST /location HTTP/1.1\r\n" + host + "Content-Length: 16385\r\n\r\n{}");
  write("request", "bad_request_line", "GET /status HTTP/9\r\n" + host + "\r\n");
}

// Plists as the phone sends them: lockdown values and a service reply, binary and XML.
void plist_seeds() {
  PlistPtr values(plist_new_dict());
  plist_t v = values.get();
  plist_dict_set_item(v, "DeviceName", plist_new_string("Anna’s iPhone"));
  plist_dict_set_item(v, "ProductVersion", plist_new_string("17.4.1"));
  plist_dict_set_item(v, "ProductType", plist_new_string("iPhone14,2"));
  plist_dict_set_item(v, "UniqueChipID", plist_new_uint(0x1A2B3C4D5E6F));
  plist_dict_set_item(v, "HasSiDP", plist_new_bool(1));
  plist_dict_set_item(v, "ActivationData", plist_new_data("\x00\x01\xfe\xff", 4));
  plist_dict_set_item(v, "Ratio", plist_new_real(0.5));
  plist_dict_set_item(v, "When", plist_new_date(700000000, 250000));
  plist_dict_set_item(v, "Reference", plist_new_uid(3));
  plist_t list = plist_new_array();
  plist_array_append_item(list, plist_new_string("wifi"));
  plist_t nested = plist_new_dict();
  plist_dict_set_item(nested, "Enabled", plist_new_bool(0));
  plist_array_append_item(list, nested);
  plist_dict_set_item(v, "Capabilities", list);

  PlistPtr reply(plist_new_dict());
  plist_dict_set_item(reply.get(), "Status", plist_new_string("Complete"));
  plist_dict_set_item(reply.get(), "ImageSignature", plist_new_data("\x30\x82", 2));

  for (const auto& [name, p] : {std::pair{"values", v}, std::pair{"reply", reply.get()}}) {
    char* bin = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(p, &bin, &length);
    write("plist", std::string(name) + ".bplist",
          ByteView(reinterpret_cast<std::uint8_t*>(bin), length));
    plist_to_bin_free(bin);
    char* xml = nullptr;
    plist_to_xml(p, &xml, &length);
    write("plist", std::string(name) + ".xml", std::string_view(xml, length));
    plist_to_xml_free(xml);
  }
}

// The service-discovery handshake: the bodiless control wrappers and a peer-info dictionary with
// every XPC type, two of them on one stream.
void xpc_seeds() {
  XpcUuid uuid;
  for (std::uint8_t i = 0; i < 16; ++i) uuid.bytes[i] = i;
  XpcValue peer_info = XpcValue::Dictionary{
      {"MessageType", "Handshake"},
      {"MessagingProtocolVersion", std::uint64_t{7}},
      {"UUID", uuid},
      {"Properties",
       XpcValue::Dictionary{{"UniqueDeviceID", "00008101-000A1B2C3D4E5F60"},
                            {"OSVersion", "17.4.1"},
                            {"RemoteXPCVersionFlags", std::uint64_t{0x100000000000006}},
                            {"SensitivePropertiesVisible", true}}},
      {"Services", XpcValue::Dictionary{{"com.apple.instruments.dtservicehub",
                                         XpcValue::Dictionary{{"Port", "49152"}}}}},
      {"k", nullptr},
      {"negative", std::int64_t{-5}},
      {"ratio", 0.25},
      {"when", XpcDate{1'700'000'000'000'000'000}},
      {"blob", XpcData{{1, 2, 3, 4, 5}}},
      {"list", XpcValue::Array{std::uint64_t{1}, "ab", XpcValue::Array{}}},
  };
  const auto empty = encode_xpc_message({xpc_flags::kAlwaysSet, 0, XpcValue::Dictionary{}});
  const auto control = encode_xpc_message({0x201, 0, std::nullopt});
  const auto init =
      encode_xpc_message({xpc_flags::kInitHandshake | xpc_flags::kAlwaysSet, 0, std::nullopt});
  const auto info = encode_xpc_message(
      {xpc_flags::kAlwaysSet | xpc_flags::kDataPresent | xpc_flags::kWantsReply, 1, peer_info});
  write("xpc", "handshake_wrappers", join({empty, control, init}));
  write("xpc", "peer_info", info);
  write("xpc", "peer_info_twice", join({info, info}));
}

// Keyed archives of what the location channel sends and receives.
void keyed_archive_seeds(const Bytes& published_payload) {
  write("keyed_archive", "published_int", published_payload);
  write("keyed_archive", "selector", archive("simulateLocationWithLatitude:longitude:"));
  write("keyed_archive", "nested",
        archive(ArchiveValue::Dictionary{
            {"NSLocalizedDescription", "The operation couldn’t be completed."},
            {"values", ArchiveValue::Array{nullptr, true, std::int64_t{-7}, 48.8584, "x"}}}));
}

// DTX: the published reply, a call with every kind of argument, and one message in three
// fragments (a header-only first fragment announcing the total, then two pieces).
void dtx_seeds() {
  const Bytes published = testing::published_dtx_reply();
  write("dtx", "published_reply", published);
  const auto header = decode_dtx_header(published);
  const auto message = decode_dtx_message(header, ByteView(published).subspan(kDtxHeaderSize));
  keyed_archive_seeds(message.payload);

  DtxMessage call;
  call.identifier = 3;
  call.channel_code = 1;
  call.expects_reply = true;
  call.aux = {
      std::string("x"), DtxBuffer{archive(48.8584)}, std::uint32_t{7}, std::int64_t{-2}, 0.5,
      nullptr};
  call.payload = archive("simulateLocationWithLatitude:longitude:");
  const Bytes whole = encode_dtx_message(call);
  write("dtx", "call_with_arguments", whole);

  const ByteView body = ByteView(whole).subspan(kDtxHeaderSize);
  auto fragment = [&](std::uint16_t index, ByteView part, std::size_t length) {
    Bytes out(whole.begin(), whole.begin() + kDtxHeaderSize);
    out[8] = static_cast<std::uint8_t>(index);
    out[10] = 3;  // fragment count
    set_u32le(out, 12, static_cast<std::uint32_t>(length));
    put_bytes(out, part);
    return out;
  };
  const std::size_t half = body.size() / 2;
  write("dtx", "split_in_three",
        join({fragment(0, {}, body.size()), fragment(1, body.first(half), half),
              fragment(2, body.subspan(half), body.size() - half),
              encode_dtx_message(dtx_ack(call))}));
}

void cdtunnel_seeds() {
  const auto body = testing::kPublishedCdtunnelResponse;
  Bytes frame(kCdtunnelMagic.begin(), kCdtunnelMagic.end());
  put_u16be(frame, static_cast<std::uint16_t>(body.size()));
  put_bytes(frame, as_bytes(body));
  write("cdtunnel", "published_response", frame);
  write("cdtunnel", "request", encode_cdtunnel_request(16000));
}

// TCP segments from the phone inside IPv6 packets: a SYN-ACK with MSS, data, a FIN, a reset.
// The first byte picks the chunk size the stream is fed in (0: all at once).
void ipv6_tcp_seeds() {
  const auto phone = Ipv6Address::parse("fd58:8c92:8961::1");
  const auto us = Ipv6Address::parse("fd58:8c92:8961::2");
  auto packet = [&](std::uint8_t flags, std::uint32_t seq, std::string_view data, bool mss) {
    const Bytes mss_option{2, 4, 0x3e, 0x58};
    return testing::tcp_packet(phone, us, 56307, 49152, flags, as_bytes(data), seq, 1001, 65535,
                               mss ? ByteView(mss_option) : ByteView());
  };
  const Bytes stream =
      join({packet(tcp::kFlagSyn | tcp::kFlagAck, 5000, "", true),
            packet(tcp::kFlagPsh | tcp::kFlagAck, 5001, "hello from the phone", false),
            packet(tcp::kFlagFin | tcp::kFlagAck, 5021, "", false),
            packet(tcp::kFlagRst, 5022, "", false)});
  write("ipv6_tcp", "segments_whole", join({Bytes{0}, stream}));
  write("ipv6_tcp", "segments_in_chunks_of_7", join({Bytes{7}, stream}));
}

void tss_seeds() {
  PlistPtr ticket(plist_new_dict());
  plist_dict_set_item(ticket.get(), "ApImg4Ticket", plist_new_data("\x30\x82\x01\x00", 4));
  char* xml = nullptr;
  std::uint32_t length = 0;
  plist_to_xml(ticket.get(), &xml, &length);
  write("tss", "success", "STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=" + std::string(xml, length));
  plist_to_xml_free(xml);
  write("tss", "refusal", "STATUS=94&MESSAGE=This device isn't eligible for the requested build.");
}

// What the engine, the image repository and the signing service answer the HTTP client.
void http_reply_seeds() {
  write("http_reply", "status",
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 31\r\n"
        "Connection: close\r\n\r\n{\"companion\":true,\"busy\":false}");
  write("http_reply", "redirect",
        "HTTP/1.1 302 Found\r\nLocation: /repo/Image.dmg\r\nContent-Length: 0\r\n\r\n");
  write("http_reply", "until_close", "HTTP/1.0 200 OK\r\n\r\nSTATUS=0&MESSAGE=SUCCESS");
  write("http_reply", "chunked",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4;x=y\r\nabcd\r\n"
        "3\r\nefg\r\n0\r\nTrailer: 1\r\n\r\n");
  write("http_reply", "bad_length",
        "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
    return 2;
  }
  out_dir = argv[1];
  request_seeds();
  plist_seeds();
  xpc_seeds();
  dtx_seeds();
  cdtunnel_seeds();
  ipv6_tcp_seeds();
  tss_seeds();
  http_reply_seeds();
  return 0;
}
