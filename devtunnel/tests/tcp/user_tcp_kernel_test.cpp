// The stack against the Linux kernel's TCP, the fullest TCP at hand: a listener in a private
// network whose TUN device carries the stack's packets.
#include <netinet/tcp.h>

#include <boost/system/system_error.hpp>
#include <future>
#include <thread>
#include <utility>

#include "devtunnel/tests/tcp/kernel_harness.hpp"

namespace pexora::devtunnel::testing {
namespace {

using pexora::testing::TunNetwork;
using Stream = std::unique_ptr<ByteStream>;

class KernelTcp : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TunNetwork::available()) {
      GTEST_SKIP() << "needs root and /dev/net/tun to give the stack a kernel peer";
    }
  }

  KernelHarness& start(std::uint32_t mtu = 1500) {
    harness = std::make_unique<KernelHarness>(mtu);
    return *harness;
  }

  std::unique_ptr<KernelHarness> harness;
};

// Closes a kernel socket when the test's thread is done with it.
struct Fd {
  int fd;
  ~Fd() { ::close(fd); }
};

TEST_F(KernelTcp, EchoesBothWaysAndOurCloseEndsThePeersStream) {
  auto& h = start();
  Fd listener{h.net().listen_tcp(7000)};
  Bytes kernel_got;
  bool kernel_saw_end = false;
  std::jthread kernel([&] {
    Fd c{accept_within(listener.fd)};
    kernel_got = receive_up_to(c.fd, 5);
    send_all(c.fd, as_bytes("hello, stack"));
    Bytes more = receive_up_to(c.fd, 1000);  // until our FIN
    kernel_saw_end = more.empty();
  });
  Bytes reply = h.run<Bytes>([&]() -> asio::awaitable<Bytes> {
    Stream s = co_await h.stack().connect(h.peer(), 7000, 10s);
    co_await s->write(as_bytes("hello"));
    Bytes got = co_await read_exactly(*s, 12);
    s->close();
    co_return got;
  });
  kernel.join();
  EXPECT_EQ(kernel_got, Bytes(as_bytes("hello").begin(), as_bytes("hello").end()));
  EXPECT_EQ(std::string(reply.begin(), reply.end()), "hello, stack");
  EXPECT_TRUE(kernel_saw_end);
  // Both FINs went through, so the connection is gone from the stack.
  EXPECT_EQ(h.settled_connection_count(0), 0u);
}

// Waiting for the stack to be idle ends when the last connection has gone (its FINs answered),
// and when the stack shuts down with a connection still open; never by the deadline here.
TEST_F(KernelTcp, WaitingForIdleEndsWithTheLastConnectionOrAShutdown) {
  auto& h = start();
  Fd listener{h.net().listen_tcp(7010)};
  std::promise<void> done;
  std::jthread kernel([&, finished = done.get_future()] {
    {
      Fd first{accept_within(listener.fd)};
      receive_up_to(first.fd, 1000);  // until our FIN; closing answers it
    }
    Fd second{accept_within(listener.fd)};
    finished.wait();  // held open: the stack shuts down under it
  });
  const auto never = std::chrono::steady_clock::time_point::max();
  auto counts = h.run<std::pair<std::size_t, std::size_t>>(
      [&]() -> asio::awaitable<std::pair<std::size_t, std::size_t>> {
        Stream first = co_await h.stack().connect(h.peer(), 7010, 10s);
        first->close();
        co_await h.stack().wait_idle(never);
        const std::size_t after_close = h.stack().connection_count();
        Stream second = co_await h.stack().connect(h.peer(), 7010, 10s);
        auto executor = co_await asio::this_coro::executor;
        asio::post(executor, [&h] { h.stack().shutdown(); });
        co_await h.stack().wait_idle(never);
        co_return std::pair{after_close, h.stack().connection_count()};
      },
      30s);
  done.set_value();
  EXPECT_EQ(counts.first, 0u);
  EXPECT_EQ(counts.second, 0u);
}

TEST_F(KernelTcp, ThePeersCloseEndsOurStreamWhichStillWrites) {
  auto& h = start();
  Fd listener{h.net().listen_tcp(7001)};
  Bytes kernel_got;
  std::jthread kernel([&] {
    Fd c{accept_within(listener.fd)};
    send_all(c.fd, as_bytes("bye"));
    ::shutdown(c.fd, SHUT_WR);
    kernel_got = receive_up_to(c.fd, 1000);  // until our FIN
  });
  h.run<void>([&]() -> asio::awaitable<void> {
    Stream s = co_await h.stack().connect(h.peer(), 7001, 10s);
    Bytes got = co_await read_to_end(*s);
    EXPECT_EQ(std::string(got.begin(), got.end()), "bye");
    std::uint8_t byte;
    const std::size_t n = co_await s->read_some(std::span(&byte, 1));
    EXPECT_EQ(n, 0u);  // the end stays the end
    co_await s->write(as_bytes("ok"));
    s->close();
  });
  kernel.join();
  EXPECT_EQ(std::string(kernel_got.begin(), kernel_got.end()), "ok");
  EXPECT_EQ(h.settled_connection_count(0), 0u);
}

TEST_F(KernelTcp, ResetsEitherWay) {
  auto& h = start();
  Fd listener{h.net().listen_tcp(7002)};
  int kernel_error = 0;
  std::jthread kernel([&] {
    // The first connection: we close it with data unread, so the kernel hears a reset.
    {
      Fd c{accept_within(listener.fd)};
      send_all(c.fd, pattern(100, 1));
      std::uint8_t buffer[200];
      if (::recv(c.fd, buffer, sizeof buffer, 0) < 0) kernel_error = errno;
    }
    // The second: the kernel aborts it.
    Fd c{accept_within(listener.fd)};
    const linger abort_now{1, 0};
    ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &abort_now, sizeof abort_now);
  });
  boost::system::error_code read_error;
  h.run<void>([&]() -> asio::awaitable<void> {
    Stream first = co_await h.stack().connect(h.peer(), 7002, 10s);
    std::uint8_t byte;
    const std::size_t n = co_await first->read_some(std::span(&byte, 1));
    EXPECT_EQ(n, 1u);  // 99 bytes left unread
    first->close();
    Stream second = co_await h.stack().connect(h.peer(), 7002, 10s);
    try {
      co_await read_to_end(*second);
    } catch (const boost::system::system_error& e) {
      read_error = e.code();
    }
  });
  kernel.join();
  EXPECT_EQ(kernel_error, ECONNRESET);
  EXPECT_EQ(read_error, asio::error::connection_reset);
  EXPECT_EQ(h.settled_connection_count(0), 0u);
}

TEST_F(KernelTcp, AClosedPortRefusesTheConnection) {
  auto& h = start();
  boost::system::error_code error;
  h.run<void>([&]() -> asio::awaitable<void> {
    try {
      co_await h.stack().connect(h.peer(), 7999, 10s);
    } catch (const boost::system::system_error& e) {
      error = e.code();
    }
  });
  EXPECT_EQ(error, asio::error::connection_refused);
  EXPECT_EQ(h.settled_connection_count(0), 0u);
}

TEST_F(KernelTcp, AnswersKeepaliveProbes) {
  auto& h = start();
  Fd listener{h.net().listen_tcp(7003)};
  std::jthread kernel([&] {
    Fd c{accept_within(listener.fd)};
    // Unanswered, these probes would end the connection within three seconds.
    const int on = 1, idle = 1, interval = 1, count = 2;
    ::setsockopt(c.fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(c.fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(c.fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(c.fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    std::this_thread::sleep_for(4500ms);
    send_all(c.fd, as_bytes("still here"));
    receive_up_to(c.fd, 1);  // until our FIN
  });
  h.run<void>([&]() -> asio::awaitable<void> {
    Stream s = co_await h.stack().connect(h.peer(), 7003, 10s);
    Bytes got = co_await read_exactly(*s, 10);
    EXPECT_EQ(std::string(got.begin(), got.end()), "still here");
    s->close();
  });
  kernel.join();
}

TEST_F(KernelTcp, ShutdownFailsAPendingReadAndSendsNothingMore) {
  auto& h = start();
  Fd listener{h.net().listen_tcp(7004)};
  int accepted = -1;
  std::jthread kernel([&] { accepted = accept_within(listener.fd); });
  std::size_t sent_at_shutdown = 0;
  h.run<void>([&]() -> asio::awaitable<void> {
    Stream s = co_await h.stack().connect(h.peer(), 7004, 10s);
    boost::system::error_code read_error;
    bool read_done = false;
    auto reader = [&]() -> asio::awaitable<void> {
      std::uint8_t buffer[100];
      try {
        co_await s->read_some(buffer);
      } catch (const boost::system::system_error& e) {
        read_error = e.code();
      }
      read_done = true;
    };
    asio::co_spawn(h.executor(), std::move(reader), asio::detached);
    co_await KernelHarness::sleep(200ms);
    EXPECT_FALSE(read_done);
    h.stack().shutdown();
    sent_at_shutdown = h.packets_sent();
    co_await KernelHarness::sleep(200ms);
    EXPECT_TRUE(read_done);
    EXPECT_EQ(read_error, asio::error::connection_aborted);
    boost::system::error_code write_error;
    try {
      co_await s->write(as_bytes("late"));
    } catch (const boost::system::system_error& e) {
      write_error = e.code();
    }
    EXPECT_EQ(write_error, asio::error::connection_aborted);
    s->close();  // harmless now
    s.reset();
  });
  EXPECT_EQ(h.packets_sent(), sent_at_shutdown);
  kernel.join();
  ::close(accepted);
}

TEST_F(KernelTcp, ServesSeveralConnectionsAtOnce) {
  constexpr int count = 6;
  constexpr std::size_t size = 300 * 1024;
  auto& h = start();
  Fd listener{h.net().listen_tcp(7005)};
  std::jthread kernel([&] {
    std::vector<std::thread> echoes;
    for (int i = 0; i < count; ++i) {
      int fd = accept_within(listener.fd);
      echoes.emplace_back([fd] {
        Fd c{fd};
        std::uint8_t buffer[8192];
        for (;;) {
          ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
          if (n <= 0) break;
          send_all(c.fd, ByteView(buffer, static_cast<std::size_t>(n)));
        }
      });
    }
    for (auto& t : echoes) t.join();
  });
  std::vector<std::future<bool>> results;
  results.reserve(count);
  for (int i = 0; i < count; ++i) {
    results.push_back(h.spawn<bool>([&h, i]() -> asio::awaitable<bool> {
      Stream s = co_await h.stack().connect(h.peer(), 7005, 10s);
      const Bytes sent = pattern(size, static_cast<std::uint32_t>(i + 10));
      // Write and read at once: the echo would stall on a full window otherwise. The whole
      // echo coming back means the write has finished.
      bool written = false;
      auto writer = [&s, &sent, &written]() -> asio::awaitable<void> {
        co_await s->write(sent);
        written = true;
      };
      asio::co_spawn(h.executor(), std::move(writer), asio::detached);
      Bytes echoed = co_await read_exactly(*s, size);
      EXPECT_TRUE(written);
      s->close();
      co_return echoed == sent;
    }));
  }
  for (int i = 0; i < count; ++i) {
    h.wait_or_shut_down(results[i]);
    EXPECT_TRUE(results[i].get()) << "connection " << i;
  }
  kernel.join();
  EXPECT_EQ(h.settled_connection_count(0), 0u);
}

// Several MiB each way at once, with the kernel reading slowly into a small buffer and our reader
// pausing first: segments at the MSS, windows filling up and opening again.
class KernelTcpBulk : public KernelTcp, public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(KernelTcpBulk, MovesSeveralMiBEachWayIntact) {
  constexpr std::size_t size = 4 * 1024 * 1024;
  auto& h = start(GetParam());
  Fd listener{h.net().listen_tcp(7100, 16 * 1024)};
  const Bytes up = pattern(size, 1);
  const Bytes down = pattern(size, 2);
  Bytes kernel_got;
  std::jthread kernel([&] {
    Fd c{accept_within(listener.fd)};
    std::jthread sender([&] {
      send_all(c.fd, down);
      ::shutdown(c.fd, SHUT_WR);
    });
    std::this_thread::sleep_for(300ms);
    kernel_got = receive_up_to(c.fd, size + 1);  // to our FIN
  });
  Stream s;
  bool written = false;
  auto write_all = [&]() -> asio::awaitable<void> {
    s = co_await h.stack().connect(h.peer(), 7100, 10s);
    auto writer = [&]() -> asio::awaitable<void> {
      co_await s->write(up);
      written = true;
    };
    asio::co_spawn(h.executor(), std::move(writer), asio::detached);
    co_await KernelHarness::sleep(300ms);
    Bytes got = co_await read_to_end(*s);
    EXPECT_TRUE(got == down) << "received " << got.size() << " bytes";
    // All we wrote was at least handed to the stack before the kernel's end came.
    while (!written) co_await KernelHarness::sleep(50ms);
    s->close();
  };
  h.run<void>(write_all);
  kernel.join();
  EXPECT_EQ(kernel_got.size(), size);
  EXPECT_TRUE(kernel_got == up);
  EXPECT_EQ(h.settled_connection_count(0), 0u);
  h.run<void>([&]() -> asio::awaitable<void> {
    s.reset();
    co_return;
  });
}

// The IPv6 minimum, a common Ethernet size, and what the phone's tunnel uses.
INSTANTIATE_TEST_SUITE_P(Mtus, KernelTcpBulk, ::testing::Values(1280u, 1500u, 16000u));

TEST_F(KernelTcp, SendsLostSegmentsAgain) {
  constexpr std::size_t size = 256 * 1024;
  auto& h = start(1500);
  // The loop's thread reads these only; set before anything runs on it.
  int lost_up = 0, lost_down = 0;
  h.drop_to_kernel = [&](ByteView packet) { return carries_data(packet) && lost_up++ < 2; };
  h.drop_from_kernel = [&](ByteView packet) { return carries_data(packet) && lost_down++ < 2; };
  Fd listener{h.net().listen_tcp(7101)};
  const Bytes up = pattern(size, 3);
  const Bytes down = pattern(size, 4);
  Bytes kernel_got;
  std::jthread kernel([&] {
    Fd c{accept_within(listener.fd)};
    std::jthread sender([&] {
      send_all(c.fd, down);
      ::shutdown(c.fd, SHUT_WR);
    });
    kernel_got = receive_up_to(c.fd, size + 1);
  });
  h.run<void>([&]() -> asio::awaitable<void> {
    Stream s = co_await h.stack().connect(h.peer(), 7101, 10s);
    co_await s->write(up);
    Bytes got = co_await read_to_end(*s);
    EXPECT_TRUE(got == down) << "received " << got.size() << " bytes";
    s->close();
  });
  kernel.join();
  EXPECT_TRUE(kernel_got == up) << "the kernel received " << kernel_got.size() << " bytes";
  EXPECT_GT(lost_up, 2);
  EXPECT_GT(lost_down, 2);
}

}  // namespace
}  // namespace pexora::devtunnel::testing
