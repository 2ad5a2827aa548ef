// The stack on its own, with a link that the test plays: what it sends for a connection nobody
// answers, and what it does with packets it cannot use.
#include "devtunnel/user_tcp.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>

#include "devtunnel/ipv6.hpp"
#include "devtunnel/tests/codecs/tcp_packet.hpp"

namespace pexora::devtunnel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

const Ipv6Address kUs = Ipv6Address::parse("fd00::2");
const Ipv6Address kPhone = Ipv6Address::parse("fd00::1");

std::uint32_t get_u32be(ByteView b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at] << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3]);
}

using testing::tcp_packet;

// The error a coroutine ended with (success when it did not throw).
template <class T>
boost::system::error_code error_of(std::future<T>& result) {
  try {
    result.get();
  } catch (const boost::system::system_error& e) {
    return e.code();
  }
  return {};
}

TEST(UserStack, AnUnansweredConnectTimesOutOrEndsWithTheLink) {
  asio::io_context io;
  std::vector<Bytes> sent;
  UserStack stack(io.get_executor(), kUs, 16000, [&](Bytes p) { sent.push_back(std::move(p)); });

  auto timed_out = asio::co_spawn(io, stack.connect(kPhone, 58783, 300ms), asio::use_future);
  io.run();
  EXPECT_EQ(error_of(timed_out), asio::error::timed_out);
  ASSERT_FALSE(sent.empty());
  // The SYN: ours to the phone, a valid checksum, an ephemeral port, MSS = MTU - 60.
  auto syn = parse_ipv6(sent.front());
  ASSERT_TRUE(syn);
  EXPECT_EQ(syn->source, kUs);
  EXPECT_EQ(syn->destination, kPhone);
  EXPECT_EQ(upper_layer_checksum(kUs, kPhone, kIpProtocolTcp, syn->payload), 0);
  const ByteView tcp = syn->payload;
  ASSERT_EQ(tcp.size(), 24u);
  EXPECT_GE(tcp[0] << 8 | tcp[1], 49152);
  EXPECT_EQ(tcp[2] << 8 | tcp[3], 58783);
  EXPECT_EQ(tcp[13], 0x02);                                                    // SYN alone
  EXPECT_EQ((Bytes{tcp.begin() + 20, tcp.end()}), (Bytes{2, 4, 0x3e, 0x44}));  // MSS 15940
  EXPECT_EQ(stack.connection_count(), 0u);

  io.restart();
  sent.clear();
  auto pending = asio::co_spawn(io, stack.connect(kPhone, 58783, 60s), asio::use_future);
  io.run_for(100ms);
  stack.shutdown();
  stack.shutdown();
  auto after = asio::co_spawn(io, stack.connect(kPhone, 58783, 60s), asio::use_future);
  const std::size_t sent_at_shutdown = sent.size();
  io.run();
  EXPECT_EQ(error_of(pending), asio::error::operation_aborted);
  EXPECT_EQ(error_of(after), asio::error::operation_aborted);
  EXPECT_EQ(sent.size(), sent_at_shutdown);
}

TEST(UserStack, AStreamOutlivesItsStack) {
  asio::io_context io;
  std::vector<Bytes> sent;
  auto stack = std::make_unique<UserStack>(io.get_executor(), kUs, 1280,
                                           [&](Bytes p) { sent.push_back(std::move(p)); });
  auto connected = asio::co_spawn(io, stack->connect(kPhone, 62078, 60s), asio::use_future);
  io.run_for(50ms);
  ASSERT_EQ(sent.size(), 1u);
  // The phone's SYN-ACK, from the captured SYN's ports and sequence number.
  const ByteView syn = parse_ipv6(sent[0])->payload;
  const std::uint16_t port = static_cast<std::uint16_t>(syn[0] << 8 | syn[1]);
  stack->deliver(tcp_packet(kPhone, kUs, 62078, port, 0x12, {}, 5000, get_u32be(syn, 4) + 1));
  io.restart();
  io.run();
  std::unique_ptr<ByteStream> stream = connected.get();
  ASSERT_EQ(sent.size(), 2u);  // our ACK of the SYN-ACK
  const ByteView ack = parse_ipv6(sent[1])->payload;
  EXPECT_EQ(ack[13], 0x10);
  EXPECT_EQ(get_u32be(ack, 8), 5001u);

  stack.reset();
  std::uint8_t buffer[10];
  auto read = asio::co_spawn(io, stream->read_some(buffer), asio::use_future);
  io.restart();
  io.run();
  EXPECT_EQ(error_of(read), asio::error::connection_aborted);
  stream->close();
  stream.reset();
  EXPECT_EQ(sent.size(), 2u);
}

TEST(UserStack, SendsNoPacketLargerThanThePhoneTakesWhateverItAnnounces) {
  asio::io_context io;
  std::vector<Bytes> sent;
  UserStack stack(io.get_executor(), kUs, 16000, [&](Bytes p) { sent.push_back(std::move(p)); });
  auto connected = asio::co_spawn(io, stack.connect(kPhone, 62078, 60s), asio::use_future);
  io.run_for(50ms);
  ASSERT_EQ(sent.size(), 1u);
  // The phone's SYN-ACK announces the tunnel's full MSS (16000 - 60) and a full window.
  const ByteView syn = parse_ipv6(sent[0])->payload;
  const std::uint16_t port = static_cast<std::uint16_t>(syn[0] << 8 | syn[1]);
  const Bytes mss_15940 = {2, 4, 0x3e, 0x44};
  stack.deliver(tcp_packet(kPhone, kUs, 62078, port, 0x12, {}, 5000, get_u32be(syn, 4) + 1, 0xFFFF,
                           mss_15940));
  io.restart();
  io.run();
  std::unique_ptr<ByteStream> stream = connected.get();

  sent.clear();
  const Bytes data(40000, 0x5A);
  auto written = asio::co_spawn(io, stream->write(data), asio::use_future);
  io.restart();
  io.run_for(100ms);
  written.get();
  // pymobiledevice3 (remote/userspace_tunnel.py) measured that the USB CoreDeviceProxy drops
  // packets towards the phone over 8192 bytes.
  constexpr std::size_t phone_packet_limit = 8192;
  std::size_t carried = 0;
  for (const Bytes& packet : sent) {
    EXPECT_LE(packet.size(), phone_packet_limit);
    carried += packet.size() - 60;
  }
  EXPECT_EQ(carried, data.size());
  stream->close();
}

TEST(UserStack, RefusesAnMtuBelowTheIpv6Minimum) {
  asio::io_context io;
  EXPECT_THROW(UserStack(io.get_executor(), kUs, 1000, [](Bytes) {}), std::invalid_argument);
}

TEST(UserStack, DropsPacketsItCannotUseAndResetsStrayConnections) {
  asio::io_context io;
  std::vector<Bytes> sent;
  UserStack stack(io.get_executor(), kUs, 1280, [&](Bytes p) { sent.push_back(std::move(p)); });

  Bytes bad_checksum = tcp_packet(kPhone, kUs, 80, 50000, 0x10, as_bytes("data"));
  bad_checksum.back() ^= 1;
  Bytes udp = tcp_packet(kPhone, kUs, 80, 50000, 0x10);
  udp[6] = 17;
  Bytes short_header = tcp_packet(kPhone, kUs, 80, 50000, 0x10);
  short_header[40 + 12] = 4 << 4;  // data offset below 20 bytes
  const struct {
    const char* name;
    Bytes packet;
  } unusable[] = {
      {"bad checksum", bad_checksum},
      {"not TCP", udp},
      {"not for us", tcp_packet(kPhone, kPhone, 80, 50000, 0x10)},
      {"TCP header too short", short_header},
      {"cut short", Bytes(bad_checksum.begin(), bad_checksum.begin() + 50)},
      {"IPv4", Bytes{0x45, 0, 0, 20}},
  };
  std::uint64_t dropped = 0;
  for (const auto& c : unusable) {
    stack.deliver(c.packet);
    EXPECT_EQ(stack.dropped_packets(), ++dropped) << c.name;
  }
  EXPECT_TRUE(sent.empty());

  // A segment for a connection we do not have is answered with a reset (RFC 9293 3.10.7.1).
  stack.deliver(tcp_packet(kPhone, kUs, 80, 50000, 0x18, as_bytes("data")));
  ASSERT_EQ(sent.size(), 1u);
  auto reset = parse_ipv6(sent[0]);
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->destination, kPhone);
  EXPECT_EQ(reset->payload[13], 0x04);                           // RST
  EXPECT_EQ(reset->payload[0] << 8 | reset->payload[1], 50000);  // from that port
  EXPECT_EQ(upper_layer_checksum(kUs, kPhone, kIpProtocolTcp, reset->payload), 0);
  // ...but a reset never is.
  stack.deliver(tcp_packet(kPhone, kUs, 80, 50000, 0x04));
  EXPECT_EQ(sent.size(), 1u);
}

}  // namespace
}  // namespace pexora::devtunnel
