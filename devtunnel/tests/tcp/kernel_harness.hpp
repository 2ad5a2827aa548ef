// A UserStack on its own event-loop thread, wired to the kernel's TCP through a TunNetwork: the
// loop reads the TUN device into the stack, and the stack's packets are written to it. The
// kernel side of a test uses plain blocking sockets of the network on ordinary threads.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "devtunnel/ipv6.hpp"
#include "devtunnel/user_tcp.hpp"
#include "support/tun_network.hpp"

namespace pexora::devtunnel::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Whether an IPv6 packet holds a TCP segment with data.
inline bool carries_data(ByteView packet) {
  auto ip = parse_ipv6(packet);
  if (!ip || ip->next_header != kIpProtocolTcp || ip->payload.size() < 20) return false;
  return ip->payload.size() > static_cast<std::size_t>(ip->payload[12] >> 4) * 4;
}

class KernelHarness {
 public:
  explicit KernelHarness(std::uint32_t mtu)
      : net_(mtu), work_(io_.get_executor()), tun_(io_, ::dup(net_.tun_fd())) {
    stack_ =
        std::make_shared<UserStack>(io_.get_executor(), Ipv6Address::parse(net_.client_address()),
                                    mtu, [this](Bytes packet) { to_kernel(std::move(packet)); });
    asio::co_spawn(io_, pump(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }

  ~KernelHarness() {
    auto done = asio::co_spawn(
        io_,
        [this]() -> asio::awaitable<void> {
          stack_->shutdown();
          boost::system::error_code ignored;
          tun_.close(ignored);
          co_return;
        },
        asio::use_future);
    done.wait();
    work_.reset();
    io_.stop();
    thread_.join();
  }

  const pexora::testing::TunNetwork& net() const { return net_; }
  UserStack& stack() { return *stack_; }
  Ipv6Address peer() const { return Ipv6Address::parse(net_.peer_address()); }
  asio::any_io_executor executor() { return io_.get_executor(); }
  std::size_t packets_sent() const { return packets_sent_.load(); }

  // Filters run on the loop's thread; a packet for which one returns true is lost on the way.
  std::function<bool(ByteView)> drop_to_kernel;
  std::function<bool(ByteView)> drop_from_kernel;

  // Starts `make()`'s coroutine on the loop.
  template <class T>
  std::future<T> spawn(std::function<asio::awaitable<T>()> make) {
    return asio::co_spawn(
        io_, [make = std::move(make)]() { return make(); }, asio::use_future);
  }

  // Runs `make()`'s coroutine on the loop and waits for it; when it hangs, the stack is shut
  // down (failing what waits on it) and the test fails.
  template <class T>
  T run(std::function<asio::awaitable<T>()> make, std::chrono::seconds limit = 120s) {
    std::future<T> result = spawn(std::move(make));
    wait_or_shut_down(result, limit);
    return result.get();
  }

  template <class T>
  void wait_or_shut_down(std::future<T>& result, std::chrono::seconds limit = 120s) {
    if (result.wait_for(limit) == std::future_status::ready) return;
    ADD_FAILURE() << "the stack's side did not finish in time";
    asio::post(io_, [this] { stack_->shutdown(); });
    result.wait();
  }

  // Connections the stack still knows, once it settled (polled: closing takes a few packets).
  std::size_t settled_connection_count(std::size_t expected) {
    for (int i = 0; i < 200; ++i) {
      std::size_t count = run<std::size_t>(
          [this]() -> asio::awaitable<std::size_t> { co_return stack_->connection_count(); });
      if (count == expected) return count;
      std::this_thread::sleep_for(50ms);
    }
    return run<std::size_t>(
        [this]() -> asio::awaitable<std::size_t> { co_return stack_->connection_count(); });
  }

  static asio::awaitable<void> sleep(std::chrono::milliseconds how_long) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, how_long);
    co_await timer.async_wait(asio::use_awaitable);
  }

 private:
  void to_kernel(Bytes packet) {
    ++packets_sent_;
    if (drop_to_kernel && drop_to_kernel(packet)) return;
    if (::write(net_.tun_fd(), packet.data(), packet.size()) < 0) {
      ADD_FAILURE() << "write to the TUN device: " << std::strerror(errno);
    }
  }

  asio::awaitable<void> pump() {
    Bytes buffer(kIpv6MaxPacketSize);
    for (;;) {
      boost::system::error_code ec;
      std::size_t n = co_await tun_.async_read_some(asio::buffer(buffer),
                                                    asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      ByteView packet(buffer.data(), n);
      if (drop_from_kernel && drop_from_kernel(packet)) continue;
      stack_->deliver(packet);
    }
  }

  pexora::testing::TunNetwork net_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::posix::stream_descriptor tun_;
  std::shared_ptr<UserStack> stack_;
  std::atomic<std::size_t> packets_sent_{0};
  std::thread thread_;
};

// Blocking helpers for the kernel's side of a connection.
inline int accept_within(int listener, std::chrono::seconds limit = 60s) {
  pollfd p{listener, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count() * 1000)) != 1) {
    throw std::runtime_error("nothing to accept");
  }
  int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) throw std::runtime_error("accept failed");
  timeval timeout{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  return fd;
}

inline void send_all(int fd, ByteView data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error(std::string("send: ") + std::strerror(errno));
    data = data.subspan(static_cast<std::size_t>(n));
  }
}

// Reads until `limit` bytes or the end of the stream; throws on an error.
inline Bytes receive_up_to(int fd, std::size_t limit) {
  Bytes out;
  std::uint8_t buffer[65536];
  while (out.size() < limit) {
    ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, limit - out.size()), 0);
    if (n < 0) throw std::runtime_error(std::string("recv: ") + std::strerror(errno));
    if (n == 0) break;
    out.insert(out.end(), buffer, buffer + n);
  }
  return out;
}

// Reads from the stack's stream until its end.
inline asio::awaitable<Bytes> read_to_end(ByteStream& stream) {
  Bytes out;
  std::uint8_t buffer[50000];
  for (;;) {
    std::size_t n = co_await stream.read_some(buffer);
    if (n == 0) co_return out;
    out.insert(out.end(), buffer, buffer + n);
  }
}

inline asio::awaitable<Bytes> read_exactly(ByteStream& stream, std::size_t size) {
  Bytes out(size);
  std::size_t have = 0;
  while (have < size) {
    std::size_t n = co_await stream.read_some(std::span(out).subspan(have));
    if (n == 0) throw std::runtime_error("the stream ended early");
    have += n;
  }
  co_return out;
}

// Bytes that differ at every offset over long runs (so a misplaced segment shows).
inline Bytes pattern(std::size_t size, std::uint32_t seed) {
  Bytes out(size);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return out;
}

}  // namespace pexora::devtunnel::testing
