// CDTunnel frames as the tunnel's handshake reads them: the size check once the header is in,
// then the phone's response (and, for the stand-in phone, the request). Parameters that decode
// encode to a frame that decodes to the same parameters.
#include "devtunnel/cdtunnel.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pexora::devtunnel;
  const ByteView input(data, size);
  std::optional<std::size_t> frame_size;
  try {
    frame_size = cdtunnel_frame_size(input);
  } catch (const CodecError&) {
    return 0;
  }
  if (!frame_size || *frame_size > input.size()) return 0;
  PEXORA_FUZZ_CHECK(*frame_size <= kCdtunnelHeaderSize + kCdtunnelMaxBody);
  const ByteView frame = input.first(*frame_size);
  try {
    const std::uint32_t mtu = decode_cdtunnel_request(frame);
    PEXORA_FUZZ_CHECK(mtu >= kCdtunnelMinMtu && mtu <= kCdtunnelMaxMtu);
  } catch (const CodecError&) {
  }
  try {
    const CdTunnelParameters p = decode_cdtunnel_response(frame);
    const CdTunnelParameters q = decode_cdtunnel_response(encode_cdtunnel_response(p));
    PEXORA_FUZZ_CHECK(q.client_address == p.client_address &&
                      q.client_netmask == p.client_netmask && q.client_mtu == p.client_mtu &&
                      q.server_address == p.server_address &&
                      q.server_rsd_port == p.server_rsd_port);
  } catch (const CodecError&) {
  }
  return 0;
}
