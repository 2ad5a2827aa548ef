// The cost of one drive point's device work over the developer tunnel: a location set on the
// developer-tools channel (one DTX call and its reply) through our whole stack — TLS stream,
// tunnel packets, our TCP/IP — to a fake phone whose end is the Linux kernel's TCP/IPv6 in a
// test network namespace. Printed beside a plain loopback TCP round trip measured in the same
// run, and the same DTX call over a plain loopback socket. Needs root (the namespace and TUN).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>
#include <vector>

#include "devtunnel/device_tunnel.hpp"
#include "devtunnel/dtx_connection.hpp"
#include "devtunnel/link_stream.hpp"
#include "devtunnel/location_simulation.hpp"
#include "devtunnel/rsd_client.hpp"
#include "devtunnel/tests/fakes/fake_dtx.hpp"
#include "devtunnel/tests/fakes/fake_rsd.hpp"
#include "support/tun_network.hpp"
#include "tunnel_e2e/core_device_peer.hpp"

namespace asio = boost::asio;
namespace tunnel = pexora::devtunnel;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr int kRounds = 2000;

struct Figures {
  double p50_us = 0, p99_us = 0, per_second = 0;
};

Figures summarize(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  double total = 0;
  for (double v : us) total += v;
  return {us[us.size() / 2], us[us.size() * 99 / 100],
          1e6 * static_cast<double>(us.size()) / total};
}

// A TCP socket listening on an ephemeral port of 127.0.0.1; `addr` gets its address.
int listen_loopback(sockaddr_in& addr) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 4) != 0) {
    throw std::system_error(errno, std::generic_category(), "echo listener");
  }
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  return listener;
}

// A 64-byte ping-pong over 127.0.0.1 with blocking sockets: the floor of a local round trip.
Figures loopback_round_trip() {
  sockaddr_in addr;
  int listener = listen_loopback(addr);
  std::thread echo([listener] {
    int c = ::accept(listener, nullptr, nullptr);
    int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char buf[64];
    for (;;) {
      ssize_t n = ::recv(c, buf, sizeof buf, MSG_WAITALL);
      if (n <= 0 || ::send(c, buf, static_cast<size_t>(n), 0) != n) break;
    }
    ::close(c);
  });
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::system_error(errno, std::generic_category(), "echo connect");
  }
  int one = 1;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  char buf[64] = {};
  std::vector<double> us;
  for (int i = 0; i < kRounds * 5; ++i) {
    auto t0 = Clock::now();
    ::send(s, buf, sizeof buf, 0);
    ::recv(s, buf, sizeof buf, MSG_WAITALL);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  ::close(s);
  echo.join();
  ::close(listener);
  return summarize(std::move(us));
}

// Location sets on an open channel of `dtx`, one after the other.
asio::awaitable<Figures> location_sets(std::shared_ptr<tunnel::DtxConnection> dtx) {
  std::int32_t channel = co_await dtx->request_channel(tunnel::kLocationSimulationChannel, 10s);
  std::vector<double> us;
  for (int i = 0; i < kRounds; ++i) {
    auto t0 = Clock::now();
    tunnel::DtxMessage set = tunnel::simulate_location_message(0, channel, 48.0 + i * 1e-5, 2.0);
    co_await dtx->call(std::move(set), 10s);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  dtx->close();
  co_return summarize(std::move(us));
}

}  // namespace

int main() {
  if (!pexora::testing::TunNetwork::available()) {
    std::printf("tunnel bench skipped: needs root and /dev/net/tun\n");
    return 0;
  }
  Figures floor = loopback_round_trip();

  // The DTX call over plain loopback TCP, without the tunnel.
  sockaddr_in addr;
  int plain_listener = listen_loopback(addr);
  tunnel::testing::FakeDtxServer plain_dtx(plain_listener);
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::address_v4::loopback(), ntohs(addr.sin_port)});
  auto plain_stream = tunnel::make_socket_stream(std::move(socket));
  std::future<Figures> plain_future = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<Figures> {
        auto executor = co_await asio::this_coro::executor;
        auto dtx = tunnel::DtxConnection::start(executor, std::move(plain_stream));
        Figures f = co_await location_sets(dtx);
        co_return f;
      },
      asio::use_future);
  io.run();
  Figures plain = plain_future.get();

  // The same over the developer tunnel into the kernel of a test namespace.
  pexora::testing::TunNetwork net;
  constexpr std::uint16_t rsd_port = 58783, dtx_port = 50411;
  tunnel::testing::FakeRsdOptions rsd_options;
  rsd_options.services = {{"com.apple.instruments.dtservicehub", dtx_port}};
  tunnel::testing::FakeRsdServer rsd(net.listen_tcp(rsd_port), rsd_options);
  tunnel::testing::FakeDtxServer phone_dtx(net.listen_tcp(dtx_port));
  pexora::test::CoreDevicePeer peer(
      {net.tun_fd(), net.client_address(), net.peer_address(), rsd_port, net.mtu(), true});
  pexora::test::PeerConnection phone(peer);
  const tunnel::TlsCredentials credentials = pexora::test::test_host_credentials();

  asio::io_context tunnel_io;
  int link_fd = phone.take_engine_fd();
  std::future<Figures> tunnelled_future = asio::co_spawn(
      tunnel_io,
      [&]() -> asio::awaitable<Figures> {
        auto executor = co_await asio::this_coro::executor;
        std::unique_ptr<tunnel::ByteStream> link =
            co_await tunnel::open_tls_stream(executor, link_fd, credentials);
        auto device_tunnel = co_await tunnel::DeviceTunnel::open(std::move(link), 20s);
        auto service = device_tunnel->discovery().service("com.apple.instruments.dtservicehub");
        std::unique_ptr<tunnel::ByteStream> stream =
            co_await device_tunnel->connect(service->port, 10s);
        auto dtx = tunnel::DtxConnection::start(executor, std::move(stream));
        Figures f = co_await location_sets(dtx);
        device_tunnel->close();
        co_return f;
      },
      asio::use_future);
  tunnel_io.run();
  Figures tunnelled = tunnelled_future.get();

  std::printf("| measure | value |\n|---|---|\n");
  std::printf("| loopback TCP round trip, 64 bytes (floor) | p50 %.1f us, p99 %.1f us |\n",
              floor.p50_us, floor.p99_us);
  std::printf("| location set, DTX over loopback TCP | p50 %.1f us, p99 %.1f us, %.0f/s |\n",
              plain.p50_us, plain.p99_us, plain.per_second);
  std::printf(
      "| location set over the developer tunnel (TLS, our TCP/IP, kernel peer) | p50 %.1f us, p99 "
      "%.1f us, %.0f/s |\n",
      tunnelled.p50_us, tunnelled.p99_us, tunnelled.per_second);
  std::printf("| tunnel set / loopback round trip (p50) | %.2f |\n",
              tunnelled.p50_us / floor.p50_us);
  std::printf("| tunnel set / DTX over loopback (p50) | %.2f |\n", tunnelled.p50_us / plain.p50_us);
  return 0;
}
