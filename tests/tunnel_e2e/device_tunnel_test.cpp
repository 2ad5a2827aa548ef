// The developer tunnel in this process against a phone's CoreDeviceProxy that takes what a real
// one takes (one packet per TLS record, no packet over 8192 bytes): an upload large enough that
// our TCP sends many full segments at once reaches the phone's kernel intact. Needs root for the
// test network namespace; skipped otherwise.
#include "devtunnel/device_tunnel.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <thread>

#include "devtunnel/link_stream.hpp"
#include "devtunnel/tests/fakes/fake_rsd.hpp"
#include "devtunnel/tests/tcp/kernel_harness.hpp"
#include "support/tun_network.hpp"
#include "tunnel_e2e/core_device_peer.hpp"

namespace pexora::test {
namespace {

namespace asio = boost::asio;
namespace tunnel = devtunnel;
using namespace std::chrono_literals;

constexpr std::uint16_t kRsdPort = 58783;
constexpr std::uint16_t kUploadPort = 7300;

struct LinkCase {
  const char* name;
  std::uint32_t mtu;  // what the phone grants; the kernel announces an MSS to match
};

class DeviceTunnelToPhone : public ::testing::TestWithParam<LinkCase> {};

TEST_P(DeviceTunnelToPhone, CarriesAnUploadInPacketsThePhoneTakes) {
  if (!testing::TunNetwork::available()) {
    GTEST_SKIP() << "needs root and /dev/net/tun for the test network namespace";
  }
  testing::TunNetwork net(GetParam().mtu);
  tunnel::testing::FakeRsdServer rsd(net.listen_tcp(kRsdPort), {});
  const int listener = net.listen_tcp(kUploadPort);
  CoreDevicePeer peer(
      {net.tun_fd(), net.client_address(), net.peer_address(), kRsdPort, net.mtu(), true});
  PeerConnection phone(peer);

  const tunnel::Bytes upload = tunnel::testing::pattern(512 * 1024, 7);
  tunnel::Bytes received;
  std::thread kernel([&] {
    try {
      const int c = tunnel::testing::accept_within(listener);
      received = tunnel::testing::receive_up_to(c, upload.size() + 1);  // to our FIN
      ::close(c);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "the phone's side: " << e.what();
    }
  });

  // The loop stops when the engine's side ends, also when it fails with the tunnel still open;
  // whatever is left of the tunnel goes with the loop.
  asio::io_context io;
  std::exception_ptr failure;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        auto link = co_await tunnel::open_tls_stream(executor, phone.take_engine_fd(),
                                                     test_host_credentials());
        auto device_tunnel = co_await tunnel::DeviceTunnel::open(std::move(link), 20s);
        auto stream = co_await device_tunnel->connect(kUploadPort, 10s);
        co_await stream->write(upload);
        stream->close();
        co_await device_tunnel->close_gracefully(5s);
      },
      [&](std::exception_ptr e) {
        failure = e;
        io.stop();
      });
  io.run();
  kernel.join();
  ::close(listener);
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "the engine's side: " << e.what();
    }
  }
  EXPECT_EQ(peer.refused_records(), 0);
  EXPECT_EQ(peer.oversized_packets(), 0u);
  EXPECT_EQ(received.size(), upload.size());
  EXPECT_TRUE(received == upload);
}

// An Ethernet-sized link, where only the packing of packets into records can go wrong, and the
// 16000 bytes a phone grants, whose MSS would let segments outgrow what the phone passes.
INSTANTIATE_TEST_SUITE_P(Links, DeviceTunnelToPhone,
                         ::testing::Values(LinkCase{"ethernet_mtu", 1500},
                                           LinkCase{"granted_mtu", 16000}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pexora::test
