// The cost of one drive point's device work over the developer tunnel: a location set on the
// developer-tools channel (one DTX call and its reply) through our whole stack — TLS stream,
// tunnel packets, our TCP/IP — to a fake phone whose end is the Linux kernel's TCP/IPv6 in a
// test network namespace. Printed beside a plain loopback TCP round trip measured in the same
// run, and the same DTX call over a plain loopback socket.
//
// Then the moment a user feels, through the built engine's HTTP API and real backend: the first
// location set on an iOS 17.5 phone from nothing, and the drive point that reopens the tunnel
// after it was lost, against a fake multiplexer and phone whose tunnel ends in the namespace's
// kernel, set up as the end-to-end tests do. Each is held against the round trips its protocols
// require at the loopback round trip measured above (see kFirstSetRoundTrips). Needs root (the
// namespace and TUN).
//
// usage: pexora_tunnel_bench [path/to/pexora-engine]   (without it, only the in-process part)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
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
#include "real/fake_usbmuxd.hpp"
#include "real/pair_identity.hpp"
#include "support/engine_process.hpp"
#include "support/http_client.hpp"
#include "support/tun_network.hpp"
#include "tunnel_e2e/core_device_peer.hpp"

namespace asio = boost::asio;
namespace tunnel = pexora::devtunnel;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr int kRounds = 2000;
constexpr int kEndToEndRounds = 5;

// The round trips the protocols require for the first location set from nothing, in order. Each
// waits for the answer to what it sent before the next can go; what can be sent without waiting
// (the DTX capabilities, which the phone does not answer) counts nothing.
struct RoundTrip {
  const char* step;
  int first;   // the first set from nothing
  int reopen;  // the set after the tunnel was lost: the iOS version and pair record are known
};
constexpr RoundTrip kRoundTrips[] = {
    {"API: TCP connect to the engine", 1, 1},
    {"API: the HTTP request and its reply", 1, 1},
    {"usbmuxd: Connect to lockdown (port 62078)", 1, 1},
    {"lockdown: GetValue ProductVersion", 1, 0},
    {"usbmuxd: ReadPairRecord (HostID, certificates)", 1, 0},
    {"lockdown: StartSession", 1, 1},
    {"lockdown: TLS 1.3 handshake of the session", 1, 1},
    {"lockdown: StartService CoreDeviceProxy", 1, 1},
    {"usbmuxd: Connect to the service's port", 1, 1},
    {"CoreDeviceProxy: TLS 1.3 handshake", 1, 1},
    {"tunnel: CDTunnel handshake (addresses, MTU)", 1, 1},
    {"tunnel: TCP connect to service discovery", 1, 1},
    {"discovery: HTTP/2 preface + SETTINGS, the phone's SETTINGS", 1, 1},
    {"discovery: XPC handshake, the phone's service list", 1, 1},
    {"tunnel: TCP connect to the developer tools", 1, 1},
    {"DTX: capabilities (sent ahead, not answered)", 0, 0},
    {"DTX: location-simulation channel request", 1, 1},
    {"DTX: the location set", 1, 1},
};

constexpr int round_trips(bool first) {
  int n = 0;
  for (const auto& r : kRoundTrips) n += first ? r.first : r.reopen;
  return n;
}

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

// The engine with its real backend and one ready iOS 17.5 phone: a fake multiplexer whose
// CoreDeviceProxy connections go to the tunnel peer, the phone's services in the namespace.
class PhoneWorld {
 public:
  explicit PhoneWorld(const std::string& engine_binary) {
    using pexora::test::FakePhone;
    setenv("PEXORA_ENGINE", engine_binary.c_str(), 1);
    (void)pexora::test::phone_identity();  // its key is made once, before anything is timed
    tunnel::testing::FakeRsdOptions rsd_options;
    rsd_options.services = {{"com.apple.mobile.lockdown.remote.trusted", 50412},
                            {kDtxService, kDtxPort}};
    rsd_options.tunnel = [this] { return peer_->sessions(); };
    rsd_options.os_version = "17.5";
    rsd_ = std::make_unique<tunnel::testing::FakeRsdServer>(net_.listen_tcp(kRsdPort), rsd_options);
    dtx_ = std::make_unique<tunnel::testing::FakeDtxServer>(net_.listen_tcp(kDtxPort));
    peer_ = std::make_unique<pexora::test::CoreDevicePeer>(pexora::test::CoreDevicePeerOptions{
        net_.tun_fd(), net_.client_address(), net_.peer_address(), kRsdPort, net_.mtu(), true});
    mux_ = std::make_unique<pexora::test::FakeUsbmuxd>(dirs_.root.path() / "mux.sock");
    mux_->add_service(
        "com.apple.internal.devicecompute.CoreDeviceProxy", true,
        [](const FakePhone& p) { return p.version >= std::string("17.4"); },
        [this](const std::string&, int fd) { peer_->serve(fd); });
    port_ = pexora::testing::free_port();
    engine_ = std::make_unique<pexora::testing::EngineProcess>(
        dirs_, std::map<std::string, std::optional<std::string>>{
                   {"PEXORA_COMPANION_PORT", std::to_string(port_)},
                   {"PEXORA_SIMULATED_DEVICES", std::nullopt},
                   {"USBMUXD_SOCKET_ADDRESS", mux_->address()}});
    if (!engine_->wait_ready(port_, 60s)) throw std::runtime_error(engine_->stderr_text());
    token_ = nlohmann::json::parse(pexora::testing::read_file(dirs_.auth_file()))["token"];

    FakePhone phone;
    phone.serial = kSerial;
    phone.version = "17.5";
    phone.product_type = "iPhone15,2";
    phone.trusted_host_id = kHostId;
    phone.image_mounted = true;
    mux_->set_pair_record(kSerial, pexora::test::make_pair_record(kHostId, mux_->buid()));
    mux_->add(phone);
    until([&] { return get("/status")["deviceConnected"] == true; });
  }

  nlohmann::json get(const std::string& path) {
    return pexora::testing::http_get(port_, path).json();
  }

  // The whole request as the web app makes it, fresh connection to last byte, in milliseconds;
  // throws when the engine answered with an error.
  double timed_post(const std::string& path, const nlohmann::json& body) {
    auto t0 = Clock::now();
    auto reply = pexora::testing::http_post(port_, path, body.dump(), token_).json();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!reply["error"].is_null()) {
      throw std::runtime_error(path + " failed: " + reply.dump() + engine_->stderr_text());
    }
    return ms;
  }

  // The tunnel goes away, the phone's services ending their connections with it; returns once
  // the engine has seen it.
  void lose_tunnel() {
    peer_->drop_all();
    dtx_->drop_all();
    rsd_->drop_all();
    until([&] { return get("/status")["simulated"].is_null(); });
  }

  // Waits until nothing of the tunnel is open any more.
  void settle() {
    until([&] {
      return peer_->open_sessions() == 0 && dtx_->open_connections() == 0 &&
             rsd_->open_connections() == 0;
    });
  }

 private:
  static constexpr const char* kHostId = "6C1A2B3D-4E5F-4061-8273-94A5B6C7D8E9";
  static constexpr const char* kSerial = "00008110-000A1B2C3D4E5F60";
  static constexpr std::uint16_t kRsdPort = 58783;
  static constexpr std::uint16_t kDtxPort = 50411;
  static constexpr const char* kDtxService = "com.apple.instruments.dtservicehub";

  template <class F>
  static void until(F done) {
    const auto end = Clock::now() + 20s;
    while (!done()) {
      if (Clock::now() > end) throw std::runtime_error("the fake phone's world did not settle");
      std::this_thread::sleep_for(5ms);
    }
  }

  pexora::testing::TunNetwork net_;
  pexora::testing::UserDirs dirs_;
  std::unique_ptr<tunnel::testing::FakeRsdServer> rsd_;
  std::unique_ptr<tunnel::testing::FakeDtxServer> dtx_;
  std::unique_ptr<pexora::test::CoreDevicePeer> peer_;
  std::unique_ptr<pexora::test::FakeUsbmuxd> mux_;
  std::unique_ptr<pexora::testing::EngineProcess> engine_;
  int port_ = 0;
  std::string token_;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Prints the first set from nothing and the reopening point, each against its floor: the round
// trips its protocols require at `round_trip_us`.
void end_to_end(const std::string& engine_binary, double round_trip_us) {
  std::vector<double> first, reopen;
  {
    PhoneWorld w(engine_binary);
    for (int i = 0; i < kEndToEndRounds; ++i) {
      first.push_back(
          w.timed_post("/location", {{"latitude", 48.85 + i * 1e-3}, {"longitude", 2.29}}));
      w.timed_post("/clear", nlohmann::json::object());
      w.settle();
    }
    const std::string token = "bench-reopen";
    for (int i = 0; i < kEndToEndRounds; ++i) {
      w.timed_post("/drive/location",
                   {{"latitude", 40.0}, {"longitude", -74.0}, {"token", token}, {"reopen", true}});
      w.lose_tunnel();
      reopen.push_back(w.timed_post(
          "/drive/location",
          {{"latitude", 40.001}, {"longitude", -74.0}, {"token", token}, {"reopen", true}}));
      w.timed_post("/drive/clear", {{"token", token}});
      w.settle();
    }
  }
  const double first_floor_ms = round_trips(true) * round_trip_us / 1000.0;
  const double reopen_floor_ms = round_trips(false) * round_trip_us / 1000.0;
  std::printf(
      "\n| the moment a user feels (engine, iOS 17.5 phone, kernel peer) | measured | floor "
      "(round trips x loopback p50) | measured / floor |\n|---|---|---|---|\n");
  std::printf(
      "| first location set from nothing (first after start; median of %d) | %.1f ms; %.1f ms "
      "| %d x %.1f us = %.2f ms | %.0f |\n",
      kEndToEndRounds, first.front(), median(first), round_trips(true), round_trip_us,
      first_floor_ms, median(first) / first_floor_ms);
  std::printf(
      "| drive point reopening the lost tunnel (median of %d) | %.1f ms | %d x %.1f us = "
      "%.2f ms | %.0f |\n",
      kEndToEndRounds, median(reopen), round_trips(false), round_trip_us, reopen_floor_ms,
      median(reopen) / reopen_floor_ms);
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);  // a fake phone's service writing to a connection already gone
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
  Figures tunnelled;
  // The opening's steps in-process, in ms: TLS, the tunnel with discovery, the developer tools'
  // TCP connection.
  std::array<double, 3> opening{};
  {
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
          auto t0 = Clock::now();
          std::unique_ptr<tunnel::ByteStream> link =
              co_await tunnel::open_tls_stream(executor, link_fd, credentials);
          opening[0] = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
          t0 = Clock::now();
          auto device_tunnel = co_await tunnel::DeviceTunnel::open(std::move(link), 20s);
          opening[1] = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
          t0 = Clock::now();
          auto service = device_tunnel->discovery().service("com.apple.instruments.dtservicehub");
          std::unique_ptr<tunnel::ByteStream> stream =
              co_await device_tunnel->connect(service->port, 10s);
          opening[2] = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
          auto dtx = tunnel::DtxConnection::start(executor, std::move(stream));
          Figures f = co_await location_sets(dtx);
          device_tunnel->close();
          co_return f;
        },
        asio::use_future);
    tunnel_io.run();
    tunnelled = tunnelled_future.get();
  }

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
  std::printf(
      "| opening in-process: TLS / tunnel handshake and discovery / developer tools' TCP connect | "
      "%.1f ms / %.1f ms / %.1f ms |\n",
      opening[0], opening[1], opening[2]);
  if (argc > 1) end_to_end(argv[1], floor.p50_us);
  return 0;
}
