#include "devtunnel/rsd_client.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "devtunnel/tests/codecs/hex.hpp"
#include "devtunnel/tests/fakes/fake_rsd.hpp"

namespace pexora::devtunnel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::concat;
using testing::FakeRsdOptions;
using testing::FakeRsdServer;
using testing::from_hex;

constexpr auto kGenerous = 20s;

// A listening socket on 127.0.0.1 with a port of the system's choosing.
int listen_on_loopback(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 8) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("cannot listen on loopback");
  }
  port = ntohs(address.sin_port);
  return fd;
}

asio::awaitable<std::shared_ptr<RsdConnection>> connect_and_open(std::uint16_t port,
                                                                 std::chrono::milliseconds timeout,
                                                                 XpcUuid uuid) {
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(executor);
  asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  co_await socket.async_connect(endpoint, asio::use_awaitable);
  auto connection =
      co_await RsdConnection::open(make_socket_stream(std::move(socket)), timeout, uuid);
  co_return connection;
}

// The client runs on its own thread, like a tunnel's; the test thread waits on the fakes.
class RsdClient : public ::testing::Test {
 protected:
  void SetUp() override {
    thread = std::thread([this] { io.run(); });
  }
  void TearDown() override {
    work.reset();
    io.stop();
    thread.join();
  }

  std::shared_ptr<RsdConnection> open(std::uint16_t port,
                                      std::chrono::milliseconds timeout = kGenerous,
                                      XpcUuid uuid = host_uuid()) {
    return asio::co_spawn(io, connect_and_open(port, timeout, uuid), asio::use_future).get();
  }

  // Runs `f` on the client's thread and waits for it.
  void on_client_thread(std::function<void()> f) {
    std::promise<void> done;
    asio::post(io, [&] {
      f();
      done.set_value();
    });
    done.get_future().get();
  }

  static bool eventually(const std::function<bool()>& condition) {
    for (auto deadline = std::chrono::steady_clock::now() + kGenerous;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(10ms)) {
      if (condition()) return true;
    }
    return condition();
  }

  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{
      asio::make_work_guard(io)};
  std::thread thread;
};

TEST_F(RsdClient, ListsTheServicesOfThePeerInfo) {
  FakeRsdOptions options;
  options.os_version = "18.1";
  options.services = {{"com.apple.instruments.dtservicehub", 53001},
                      {"com.apple.mobile.mobile_image_mounter.shim.remote", 53002},
                      {"com.apple.both", 53003},
                      {"com.apple.both.shim.remote", 53004}};
  auto entry = [](XpcValue port) {
    return XpcValue(XpcValue::Dictionary{{"Port", std::move(port)}});
  };
  options.raw_services = {{"bad.zero", entry("0")},
                          {"bad.above", entry("65536")},
                          {"bad.text", entry("12a")},
                          {"bad.empty", entry("")},
                          {"bad.signed", entry("+80")},
                          {"bad.number", entry(std::uint64_t{80})},
                          {"bad.missing", XpcValue::Dictionary{}},
                          {"edge.highest", entry("65535")}};
  std::uint16_t port = 0;
  FakeRsdServer fake(listen_on_loopback(port), options);

  auto rsd = open(port);
  EXPECT_TRUE(rsd->connected());
  EXPECT_EQ(fake.handshake_problems(), std::vector<std::string>{});
  EXPECT_EQ(fake.connections(), 1);

  auto hub = rsd->service("com.apple.instruments.dtservicehub");
  ASSERT_TRUE(hub);
  EXPECT_EQ(hub->port, 53001);
  EXPECT_EQ(hub->entitlement, "com.apple.mobile.lockdown.remote.trusted");
  EXPECT_FALSE(hub->uses_remote_xpc);
  auto mounter = rsd->service("com.apple.mobile.mobile_image_mounter");
  ASSERT_TRUE(mounter);
  EXPECT_EQ(mounter->port, 53002);
  EXPECT_TRUE(mounter->uses_remote_xpc);
  EXPECT_EQ(rsd->service("com.apple.both")->port, 53003);  // the exact name comes first
  EXPECT_FALSE(rsd->service("com.apple.unknown"));
  for (auto name : {"bad.zero", "bad.above", "bad.text", "bad.empty", "bad.signed", "bad.number",
                    "bad.missing"}) {
    EXPECT_FALSE(rsd->service(name)) << name;
  }
  EXPECT_EQ(rsd->service("edge.highest")->port, 65535);

  const auto* properties = rsd->peer_info().find("Properties");
  ASSERT_TRUE(properties);
  EXPECT_EQ(*properties->find("OSVersion"), XpcValue("18.1"));
  EXPECT_EQ(*properties->find("ProductType"), XpcValue("iPhone15,2"));

  on_client_thread([&] { rsd.reset(); });
}

// A phone with a short service list sends its SETTINGS and peer info in one burst before our
// Handshake; the Handshake still goes out, once.
TEST_F(RsdClient, SendsItsHandshakeWhenThePhoneAnswersInOneBurst) {
  std::uint16_t port = 0;
  FakeRsdServer fake(
      listen_on_loopback(port),
      {.services = {{"com.apple.instruments.dtservicehub", 53001}}, .burst_opening = true});
  auto rsd = open(port);
  EXPECT_EQ(rsd->service("com.apple.instruments.dtservicehub")->port, 53001);
  EXPECT_TRUE(eventually([&] { return fake.client_uuids().size() == 1; }));
  EXPECT_EQ(fake.client_uuids(), std::vector<XpcUuid>{host_uuid()});
  EXPECT_EQ(fake.handshake_problems(), std::vector<std::string>{});
  on_client_thread([&] { rsd.reset(); });
}

TEST_F(RsdClient, KeepsAnsweringAndNoticesWhenThePhoneGoesAway) {
  std::uint16_t port = 0;
  FakeRsdServer fake(listen_on_loopback(port), {.services = {{"svc", 1}}});
  auto rsd = open(port);
  // The fake pings once the peer info is out; only the running reader can answer.
  EXPECT_TRUE(fake.wait_for_ping_acks(1, kGenerous));
  EXPECT_TRUE(rsd->connected());

  fake.drop_all();
  EXPECT_TRUE(eventually([&] { return !rsd->connected(); }));
  EXPECT_TRUE(fake.wait_for_open_connections(0, kGenerous));
  on_client_thread([&] { rsd.reset(); });
}

TEST_F(RsdClient, CloseAndReleaseEndTheConnection) {
  std::uint16_t port = 0;
  FakeRsdServer fake(listen_on_loopback(port), {.services = {{"svc", 1}}});
  auto closed = open(port);
  auto released = open(port);
  EXPECT_TRUE(fake.wait_for_open_connections(2, kGenerous));

  on_client_thread([&] {
    closed->close();
    EXPECT_FALSE(closed->connected());
    closed->close();  // again: nothing happens
  });
  EXPECT_TRUE(fake.wait_for_open_connections(1, kGenerous));
  on_client_thread([&] { released.reset(); });
  EXPECT_TRUE(fake.wait_for_open_connections(0, kGenerous));
  EXPECT_EQ(fake.handshake_problems(), std::vector<std::string>{});
  on_client_thread([&] { closed.reset(); });
}

// A peer that accepts one connection, acts, then waits for the client to hang up.
class RawPeer {
 public:
  explicit RawPeer(std::function<void(int fd)> act) {
    int listener = listen_on_loopback(port_);
    thread_ = std::thread([this, listener, act = std::move(act)] {
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      ::close(listener);
      if (fd < 0) return;
      act(fd);
      pollfd p{fd, POLLIN, 0};
      std::uint8_t sink[4096];
      while (::poll(&p, 1, 30'000) > 0) {
        if (::recv(fd, sink, sizeof sink, 0) <= 0) {
          client_hung_up_ = true;
          break;
        }
      }
      ::close(fd);
    });
  }
  ~RawPeer() {
    if (thread_.joinable()) thread_.join();
  }
  std::uint16_t port() const { return port_; }
  // Waits for the peer to finish; true when the client had closed its end.
  bool finish() {
    thread_.join();
    return client_hung_up_;
  }

 private:
  std::uint16_t port_ = 0;
  std::thread thread_;
  bool client_hung_up_ = false;
};

Bytes read_exactly(int fd, std::size_t n) {
  Bytes out(n);
  std::size_t got = 0;
  pollfd p{fd, POLLIN, 0};
  while (got<n&& ::poll(&p, 1, 20'000)> 0) {
    auto r = ::recv(fd, out.data() + got, n - got, 0);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

void send_all(int fd, const Bytes& data) {
  ASSERT_EQ(::send(fd, data.data(), data.size(), MSG_NOSIGNAL), static_cast<ssize_t>(data.size()));
}

Bytes frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, const Bytes& payload) {
  Bytes out;
  out.push_back(static_cast<std::uint8_t>(payload.size() >> 16));
  put_u16be(out, static_cast<std::uint16_t>(payload.size()));
  out.push_back(type);
  out.push_back(flags);
  out.push_back(static_cast<std::uint8_t>(stream >> 24));
  out.push_back(static_cast<std::uint8_t>(stream >> 16));
  put_u16be(out, static_cast<std::uint16_t>(stream));
  put_bytes(out, payload);
  return out;
}

Bytes server_settings() {
  return frame(0x4, 0, 0, {});
}

Bytes then(Bytes first, const Bytes& second) {
  put_bytes(first, second);
  return first;
}

// The parts of the client's handshake, byte for byte, as public clients send them:
// - preface, SETTINGS {MAX_CONCURRENT_STREAMS 100, INITIAL_WINDOW_SIZE 1048576} and
//   WINDOW_UPDATE(0) +983041: go-ios, ios/http/http.go NewHttpConnection;
// - the frame order HEADERS(1), DATA(1), HEADERS(3), DATA(1), DATA(3): pymobiledevice3,
//   pymobiledevice3/remote/remotexpc.py _do_handshake;
// - the three XPC wrappers (empty dictionary flags 0x1, bodiless 0x201 and 0x400001): the hex
//   literals of idevice, idevice/src/xpc/mod.rs.
struct PublishedHandshake {
  Bytes preface = concat("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
  Bytes settings = from_hex("00000c 04 00 00000000  0003 00000064  0004 00100000");
  Bytes window_update = from_hex("000004 08 00 00000000  000f0001");
  Bytes headers1 = from_hex("000000 01 04 00000001");
  Bytes empty_dictionary1 = from_hex(
      "00002c 00 00 00000001"
      "920bb029 01000000 1400000000000000 0000000000000000"
      "42371342 05000000 00f00000 04000000 00000000");
  Bytes headers3 = from_hex("000000 01 04 00000003");
  Bytes control1 = from_hex(
      "000018 00 00 00000001"
      "920bb029 01020000 0000000000000000 0000000000000000");
  Bytes init3 = from_hex(
      "000018 00 00 00000003"
      "920bb029 01004000 0000000000000000 0000000000000000");

  Bytes in_order(std::initializer_list<const Bytes*> parts) const {
    Bytes out;
    for (const Bytes* part : parts) put_bytes(out, *part);
    return out;
  }
  Bytes all() const {
    return in_order({&preface, &settings, &window_update, &headers1, &empty_dictionary1, &headers3,
                     &control1, &init3});
  }
};

// Our own handshake, byte for byte as pymobiledevice3 builds it
// (pymobiledevice3/remote/remotexpc.py send_device_handshake and send_request, encoded by the
// construct definitions of pymobiledevice3/remote/xpc_message.py): message 1 on stream 1, flags
// ALWAYS_SET | DATA_PRESENT, MessagingProtocolVersion and RemoteXPCVersionFlags as uint64
// (0x4000), SensitivePropertiesVisible as a 4-byte bool (0x2000), the UUID as 16 bytes (0xa000),
// here zeroed.
const Bytes kClientHandshakeFrame = from_hex(
    "000108 00 00 00000001"
    "920bb029 01010000 f000000000000000 0100000000000000 42371342 05000000"
    "00f00000 e0000000 05000000"
    "4d657373 61676554 79706500  00900000 0a000000 48616e64 7368616b 65000000"
    "4d657373 6167696e 6750726f 746f636f 6c566572 73696f6e 00000000  00400000 0700000000000000"
    "55554944 00000000  00a00000 00000000 00000000 00000000 00000000"
    "50726f70 65727469 65730000  00f00000 4c000000 02000000"
    "52656d6f 74655850 43566572 73696f6e 466c6167 73000000  00400000 0600000000000001"
    "53656e73 69746976 6550726f 70657274 69657356 69736962 6c650000  00200000 01000000"
    "53657276 69636573 00000000  00f00000 04000000 00000000");
constexpr std::size_t kClientUuidOffset = 9 + 24 + 8 + 12 + 32 + 40 + 8 + 4;

TEST_F(RsdClient, SendsThePublishedHandshakeBytes) {
  const Bytes expected = PublishedHandshake().all();
  ASSERT_EQ(expected.size(), 195u);
  const Bytes settings_ack = from_hex("000000 04 01 00000000");

  // The opening goes out at once; our handshake only once the phone's SETTINGS are in, after
  // their acknowledgement.
  Bytes opening, after_settings;
  RawPeer peer([&](int fd) {
    opening = read_exactly(fd, expected.size());
    send_all(fd, server_settings());
    after_settings = read_exactly(fd, settings_ack.size() + kClientHandshakeFrame.size());
    ::shutdown(fd, SHUT_RDWR);
  });
  EXPECT_THROW(open(peer.port()), std::exception);
  peer.finish();
  EXPECT_EQ(opening, expected);

  ASSERT_EQ(after_settings.size(), settings_ack.size() + kClientHandshakeFrame.size());
  EXPECT_EQ(Bytes(after_settings.begin(), after_settings.begin() + 9), settings_ack);
  Bytes sent(after_settings.begin() + 9, after_settings.end());
  const Bytes uuid(sent.begin() + kClientUuidOffset, sent.begin() + kClientUuidOffset + 16);
  std::fill_n(sent.begin() + kClientUuidOffset, 16, 0);
  EXPECT_EQ(sent, kClientHandshakeFrame);
  // The process's random UUID, version 4.
  EXPECT_EQ(uuid, Bytes(host_uuid().bytes.begin(), host_uuid().bytes.end()));
  EXPECT_EQ(uuid[6] >> 4, 4);
  EXPECT_EQ(uuid[8] >> 6, 2);
}

// The stand-in phone holds clients to the same bytes: the older order (0x201 before the reply
// stream is open), a missing init flag, a Handshake dictionary with a wrong type and a client
// that never sends one are refused, and it hangs up.
TEST(FakeRsdServer, RefusesAHandshakeUnlikeThePublishedOne) {
  const PublishedHandshake h;
  const Bytes init_without_flag = from_hex(
      "000018 00 00 00000003"
      "920bb029 01000000 0000000000000000 0000000000000000");
  XpcValue::Dictionary signed_version{
      {"MessageType", "Handshake"},
      {"MessagingProtocolVersion", std::int64_t{7}},
      {"UUID", host_uuid()},
      {"Properties",
       XpcValue::Dictionary{{"RemoteXPCVersionFlags", std::uint64_t{0x0100000000000006}},
                            {"SensitivePropertiesVisible", true}}},
      {"Services", XpcValue::Dictionary{}}};
  const Bytes signed_handshake = frame(
      0x0, 0, 1,
      encode_xpc_message({xpc_flags::kAlwaysSet | xpc_flags::kDataPresent, 1, signed_version}));
  const struct {
    Bytes handshake;
    std::string problem;
  } cases[] = {
      {h.in_order({&h.preface, &h.settings, &h.window_update, &h.headers1, &h.empty_dictionary1,
                   &h.control1, &h.headers3, &h.init3}),
       "expected HEADERS on stream 3, got a bodiless message with flags 0x201 on stream 1"},
      {h.in_order({&h.preface, &h.settings, &h.window_update, &h.headers1, &h.empty_dictionary1,
                   &h.headers3, &h.control1, &init_without_flag}),
       "expected a bodiless message with flags 0x400001 on stream 3, got a bodiless message "
       "with flags 0x1 on stream 3"},
      {h.in_order({&h.settings, &h.window_update}), "no HTTP/2 client preface"},
      {then(h.all(), signed_handshake),
       "the client's Handshake message has a different MessagingProtocolVersion"},
      {h.all(),
       "the client hung up while the phone expected the client's Handshake message with flags "
       "0x101 on stream 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.problem);
    std::uint16_t port = 0;
    FakeRsdServer fake(listen_on_loopback(port), {.services = {{"svc", 1}}});
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    send_all(fd, c.handshake);
    ::shutdown(fd, SHUT_WR);
    std::uint8_t sink[4096];
    pollfd p{fd, POLLIN, 0};
    bool hung_up = false;
    while (!hung_up && ::poll(&p, 1, 20'000) > 0) hung_up = ::recv(fd, sink, sizeof sink, 0) <= 0;
    ::close(fd);
    EXPECT_TRUE(hung_up);
    EXPECT_TRUE(fake.wait_for_open_connections(0, kGenerous));
    EXPECT_EQ(fake.handshake_problems(), std::vector<std::string>{c.problem});
  }
}

// Like a phone, the stand-in keeps one discovery connection per tunnel: a newcomer replaces the
// current one, and a newcomer whose UUID differs from the last one on that tunnel (even one that
// has hung up) closes every advertised service listener. The image's services are listed only
// while it is mounted.
TEST_F(RsdClient, StandInPhoneKeepsOneDiscoveryConnectionPerTunnel) {
  std::atomic<int> tunnel{1};
  std::atomic<bool> mounted{false};
  std::atomic<int> listener_closes{0};
  FakeRsdOptions options;
  options.services = {{"com.apple.mobile.lockdown.remote.trusted", 53001}};
  options.image_services = {{"com.apple.instruments.dtservicehub", 53002}};
  options.image_mounted = [&] { return mounted.load(); };
  options.tunnel = [&] { return tunnel.load(); };
  options.close_listeners = [&] { ++listener_closes; };
  std::uint16_t port = 0;
  FakeRsdServer fake(listen_on_loopback(port), options);
  XpcUuid a, b;
  a.bytes[0] = 0xA;
  b.bytes[0] = 0xB;

  auto first = open(port, kGenerous, a);
  EXPECT_FALSE(first->service("com.apple.instruments.dtservicehub"));
  mounted = true;
  auto same_uuid = open(port, kGenerous, a);
  EXPECT_TRUE(same_uuid->service("com.apple.instruments.dtservicehub"));
  EXPECT_TRUE(eventually([&] { return !first->connected(); })) << "the newcomer replaced it";
  EXPECT_EQ(fake.replaced(), 1);
  EXPECT_EQ(listener_closes, 0);

  auto other_uuid = open(port, kGenerous, b);
  EXPECT_TRUE(eventually([&] { return !same_uuid->connected(); }));
  EXPECT_EQ(fake.replaced(), 2);
  EXPECT_EQ(fake.reattaches(), 1);
  EXPECT_EQ(listener_closes, 1);

  // The phone remembers the UUID after its peer hangs up; another tunnel starts afresh.
  on_client_thread([&] { other_uuid->close(); });
  EXPECT_TRUE(fake.wait_for_open_connections(0, kGenerous));
  auto after_hang_up = open(port, kGenerous, a);
  EXPECT_EQ(fake.replaced(), 2);
  EXPECT_EQ(listener_closes, 2);
  tunnel = 2;
  auto new_tunnel = open(port, kGenerous, b);
  EXPECT_TRUE(after_hang_up->connected());
  EXPECT_EQ(listener_closes, 2);
  EXPECT_EQ(fake.handshake_problems(), std::vector<std::string>{});
  on_client_thread([&] {
    first.reset();
    same_uuid.reset();
    other_uuid.reset();
    after_hang_up.reset();
    new_tunnel.reset();
  });
}

// Messages travel in DATA frames however the phone cuts them: a bodiless answer and the start of
// the peer info in one frame, its rest in the next. A phone with few services sends its SETTINGS
// and the whole peer info in one burst, and still hears our handshake (pymobiledevice3 always
// sends it: remote/remote_service_discovery.py connect).
TEST_F(RsdClient, AssemblesMessagesAcrossFrames) {
  const Bytes peer_info = encode_xpc_message(
      {xpc_flags::kAlwaysSet | xpc_flags::kDataPresent, 0,
       XpcValue::Dictionary{
           {"MessageType", "Handshake"},
           {"Services", XpcValue::Dictionary{{"com.apple.instruments.dtservicehub",
                                              XpcValue::Dictionary{{"Port", "50123"}}}}}}});
  const auto half = static_cast<std::ptrdiff_t>(peer_info.size() / 2);
  Bytes first = encode_xpc_message({xpc_flags::kAlwaysSet, 0, std::nullopt});
  first.insert(first.end(), peer_info.begin(), peer_info.begin() + half);
  const Bytes answer =
      then(then(then(server_settings(), frame(0x1, 0x4, 1, {})), frame(0x0, 0, 1, first)),
           frame(0x0, 0, 1, Bytes(peer_info.begin() + half, peer_info.end())));
  const Bytes settings_ack = from_hex("000000 04 01 00000000");
  Bytes after_answer;
  RawPeer peer([&](int fd) {
    read_exactly(fd, PublishedHandshake().all().size());
    send_all(fd, answer);
    after_answer = read_exactly(fd, settings_ack.size() + kClientHandshakeFrame.size());
  });
  auto rsd = open(peer.port());
  EXPECT_EQ(rsd->service("com.apple.instruments.dtservicehub")->port, 50123);
  on_client_thread([&] { rsd.reset(); });
  EXPECT_TRUE(peer.finish());
  ASSERT_EQ(after_answer.size(), settings_ack.size() + kClientHandshakeFrame.size());
  Bytes sent(after_answer.begin() + 9, after_answer.end());
  std::fill_n(sent.begin() + kClientUuidOffset, 16, 0);
  EXPECT_EQ(sent, kClientHandshakeFrame);
}

enum class Fails { codec, timeout, other };

struct Misbehaviour {
  const char* name;
  Bytes answer;  // sent after the client's handshake
  bool hang_up;  // then close the connection
  Fails expected;
  const char* message;  // part of the error text
};

std::vector<Misbehaviour> misbehaviours() {
  const Bytes headers1 = frame(0x1, 0x4, 1, {});
  Bytes oversized;  // a wrapper announcing a body one byte above the limit
  put_bytes(oversized, from_hex("920bb029 01010000"));
  put_u64le(oversized, kXpcMaxBody + 1);
  put_u64le(oversized, 0);
  // A header block above the limit, in frames of 16 KiB (each byte an indexed header field).
  Bytes header_flood = then(server_settings(), frame(0x1, 0, 1, Bytes(16384, 0x82)));
  for (std::size_t sent = 16384; sent <= kRsdMaxHeaderBlock; sent += 16384) {
    header_flood = then(header_flood, frame(0x9, 0, 1, Bytes(16384, 0x82)));
  }
  Bytes goaway;
  put_bytes(goaway, from_hex("00000000 00000002"));
  return {
      {"answers in HTTP/1.1", concat("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"),
       false, Fails::other, "HTTP/2"},
      {"sends garbage XPC",
       then(then(server_settings(), headers1), frame(0x0, 0, 1, Bytes(24, 0xAB))), false,
       Fails::codec, "XPC message"},
      {"announces an oversized XPC body",
       then(then(server_settings(), headers1), frame(0x0, 0, 1, oversized)), false, Fails::codec,
       "XPC message"},
      {"floods a header block", header_flood, false, Fails::other, "header block"},
      {"ends the session", then(server_settings(), frame(0x7, 0, 0, goaway)), false, Fails::other,
       "GOAWAY"},
      {"hangs up", {}, true, Fails::other, "closed the connection"},
      {"stays silent", {}, false, Fails::timeout, "no handshake answer"},
  };
}

TEST_F(RsdClient, RefusesAPeerThatDoesNotAnswerAsExpected) {
  for (const auto& peer_case : misbehaviours()) {
    SCOPED_TRACE(peer_case.name);
    RawPeer peer([&](int fd) {
      read_exactly(fd, 195);
      if (!peer_case.answer.empty()) send_all(fd, peer_case.answer);
      if (peer_case.hang_up) ::shutdown(fd, SHUT_RDWR);
    });
    std::optional<Fails> failed;
    std::string message;
    try {
      open(peer.port(), peer_case.expected == Fails::timeout ? 300ms : kGenerous);
    } catch (const CodecError& e) {
      failed = Fails::codec;
      message = e.what();
    } catch (const boost::system::system_error& e) {
      failed = e.code() == asio::error::timed_out ? Fails::timeout : Fails::other;
      message = e.what();
    } catch (const std::runtime_error& e) {
      failed = Fails::other;
      message = e.what();
    }
    EXPECT_EQ(failed, peer_case.expected) << message;
    EXPECT_NE(message.find(peer_case.message), std::string::npos) << message;
    EXPECT_TRUE(peer.finish());  // a refused peer never keeps our stream
  }
}

}  // namespace
}  // namespace pexora::devtunnel
