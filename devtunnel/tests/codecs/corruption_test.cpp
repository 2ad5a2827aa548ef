// Every decoder, fed corrupted copies of valid input (bytes changed, input cut short), either
// decodes or throws CodecError: no other exception, and (under the sanitizers) no read outside
// the buffer.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "devtunnel/cdtunnel.hpp"
#include "devtunnel/keyed_archive.hpp"
#include "devtunnel/location_simulation.hpp"
#include "devtunnel/xpc.hpp"

namespace pexora::devtunnel {
namespace {

void corrupt_and_decode(const Bytes& valid, const std::function<void(ByteView)>& decode) {
  std::mt19937 random(12345);  // fixed: the same cases on every run
  for (int round = 0; round < 3000; ++round) {
    Bytes copy = valid;
    const int changes = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < changes; ++i) {
      copy[random() % copy.size()] = static_cast<std::uint8_t>(random());
    }
    if (round % 3 == 0) copy.resize(random() % copy.size());
    try {
      decode(copy);
    } catch (const CodecError&) {
    }
  }
}

TEST(Corruption, DecodersOnlyEverThrowCodecError) {
  CdTunnelParameters p{"fd00::2", "ffff:ffff:ffff:ffff::", 1280, "fd00::1", 55000};
  corrupt_and_decode(encode_cdtunnel_response(p), [](ByteView b) { decode_cdtunnel_response(b); });

  XpcValue body = XpcValue::Dictionary{
      {"s", "text"},
      {"n", std::uint64_t{7}},
      {"d", XpcData{{1, 2, 3}}},
      {"a", XpcValue::Array{true, -1.5, XpcValue::Dictionary{{"x", nullptr}}}},
  };
  corrupt_and_decode(encode_xpc_message({xpc_flags::kAlwaysSet, 3, body}),
                     [](ByteView b) { decode_xpc_message(b); });

  corrupt_and_decode(archive(ArchiveValue::Dictionary{{"k", ArchiveValue::Array{"v", 2.0}}}),
                     [](ByteView b) { unarchive(b); });

  corrupt_and_decode(encode_dtx_message(simulate_location_message(4, 2, 1.0, 2.0)), [](ByteView b) {
    auto header = decode_dtx_header(b);
    if (b.size() < header.header_size) return;
    decode_dtx_message(header, b.subspan(header.header_size));
  });
}

}  // namespace
}  // namespace pexora::devtunnel
