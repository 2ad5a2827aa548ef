#include "devtunnel/device_tunnel.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <stdexcept>

#include "devtunnel/ipv6.hpp"
#include "devtunnel/rsd_client.hpp"
#include "devtunnel/user_tcp.hpp"

namespace pexora::devtunnel {

namespace asio = boost::asio;

namespace {

// Packets queued for the stream beyond this mean the phone stopped reading: the tunnel is
// treated as lost rather than buffering without end.
constexpr std::size_t kMaxOutgoingBytes = 16 * 1024 * 1024;

}  // namespace

DeviceTunnel::DeviceTunnel(asio::any_io_executor executor, std::unique_ptr<ByteStream> link)
    : executor_(std::move(executor)),
      link_(std::move(link)),
      wake_writer_(executor_),
      link_closed_(executor_, asio::steady_timer::time_point::max()) {}

DeviceTunnel::~DeviceTunnel() {
  if (stack_) stack_->shutdown();
  if (link_) link_->close();
}

asio::awaitable<std::shared_ptr<DeviceTunnel>> DeviceTunnel::open(
    std::unique_ptr<ByteStream> link, std::chrono::milliseconds timeout) {
  auto executor = co_await asio::this_coro::executor;
  auto tunnel = std::make_shared<DeviceTunnel>(executor, std::move(link));
  std::exception_ptr failure;
  try {
    co_await tunnel->handshake(timeout);
    std::weak_ptr<DeviceTunnel> weak = tunnel;
    tunnel->stack_ = std::make_shared<UserStack>(
        executor, Ipv6Address::parse(tunnel->parameters_.client_address),
        tunnel->parameters_.client_mtu, [weak](Bytes packet) {
          if (auto self = weak.lock()) self->send_packet(std::move(packet));
        });
    tunnel->link_up_ = true;
    asio::co_spawn(executor, run_reader(tunnel), asio::detached);
    asio::co_spawn(executor, run_writer(tunnel), asio::detached);

    std::unique_ptr<ByteStream> discovery_stream =
        co_await tunnel->connect(tunnel->parameters_.server_rsd_port, timeout);
    std::shared_ptr<RsdConnection> discovery =
        co_await RsdConnection::open(std::move(discovery_stream), timeout);
    tunnel->discovery_ = std::move(discovery);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    tunnel->close();
    std::rethrow_exception(failure);
  }
  co_return tunnel;
}

asio::awaitable<void> DeviceTunnel::run_reader(std::shared_ptr<DeviceTunnel> self) {
  co_await self->read_packets();
}

asio::awaitable<void> DeviceTunnel::run_writer(std::shared_ptr<DeviceTunnel> self) {
  co_await self->write_packets();
}

asio::awaitable<void> DeviceTunnel::close_gracefully(std::chrono::milliseconds linger) {
  if (!closed_ && discovery_) discovery_->close();
  // The stack's last connections end as soon as the phone has answered their FIN; a link
  // that goes down meanwhile shuts the stack down, which ends the wait too.
  if (!closed_ && link_up_ && stack_) {
    auto stack = stack_;
    co_await stack->wait_idle(std::chrono::steady_clock::now() + linger);
  }
  close();
  co_await wait_closed(std::chrono::seconds(2));
}

asio::awaitable<void> DeviceTunnel::wait_closed(std::chrono::milliseconds timeout) {
  asio::steady_timer deadline(executor_, timeout);
  deadline.async_wait([this](boost::system::error_code ec) {
    if (!ec) link_closed_.cancel();
  });
  while (link_up_) {
    boost::system::error_code ec;
    co_await link_closed_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (deadline.expiry() <= asio::steady_timer::clock_type::now()) break;
  }
}

asio::awaitable<void> DeviceTunnel::handshake(std::chrono::milliseconds timeout) {
  // A phone that never answers must not hold the caller: the stream is closed at the deadline,
  // which fails the pending read or write.
  asio::steady_timer deadline(executor_, timeout);
  bool expired = false;
  ByteStream* link = link_.get();
  deadline.async_wait([link, &expired](boost::system::error_code ec) {
    if (ec) return;
    expired = true;
    link->close();
  });
  try {
    Bytes request = encode_cdtunnel_request(kTunnelRequestedMtu);
    co_await link_->write(request);
    Bytes received;
    std::uint8_t buffer[4096];
    std::optional<std::size_t> frame;
    while (!(frame = cdtunnel_frame_size(received)) || received.size() < *frame) {
      std::size_t n = co_await link_->read_some(buffer);
      if (n == 0) throw std::runtime_error("the phone closed the tunnel during its handshake");
      received.insert(received.end(), buffer, buffer + n);
    }
    parameters_ = decode_cdtunnel_response(ByteView(received).first(*frame));
    leftover_.assign(received.begin() + static_cast<std::ptrdiff_t>(*frame), received.end());
  } catch (const std::exception& e) {
    deadline.cancel();
    if (expired) throw std::runtime_error("the phone did not answer the tunnel handshake in time");
    throw std::runtime_error(std::string("tunnel handshake failed: ") + e.what());
  }
  deadline.cancel();
}

asio::awaitable<std::unique_ptr<ByteStream>> DeviceTunnel::connect(
    std::uint16_t port, std::chrono::milliseconds timeout) {
  if (!link_up_ || !stack_) {
    throw boost::system::system_error(asio::error::not_connected, "the developer tunnel is closed");
  }
  auto stack = stack_;
  std::unique_ptr<ByteStream> stream =
      co_await stack->connect(Ipv6Address::parse(parameters_.server_address), port, timeout);
  co_return stream;
}

bool DeviceTunnel::has_discovery() const {
  return link_up_.load() && discovery_ && discovery_->connected();
}

asio::awaitable<void> DeviceTunnel::read_packets() {
  Ipv6StreamSplitter splitter;
  auto deliver = [this](ByteView packet) {
    if (stack_) stack_->deliver(packet);
  };
  try {
    splitter.feed(leftover_, deliver);
    leftover_.clear();
    std::vector<std::uint8_t> buffer(64 * 1024);
    while (!closed_) {
      std::size_t n = co_await link_->read_some(buffer);
      if (n == 0) break;
      splitter.feed(ByteView(buffer).first(n), deliver);
    }
  } catch (const std::exception&) {
    // A failing stream or a stream that stops carrying IPv6 ends the tunnel like a close.
  }
  link_down();
}

asio::awaitable<void> DeviceTunnel::write_packets() {
  // Each packet goes out in a write, and so a TLS record, of its own: the phone's end reads the
  // stream a record at a time and expects one packet in each. Packets run together in one
  // record slow its uploads to a crawl and end in the tunnel dropping (measured with iOS 26.5
  // over USB by pymobiledevice3); both pymobiledevice3 and go-ios write packet by packet.
  // After close() the writer still sends what is queued (the last segments of the tunnel's
  // connections, so that the phone's services see them end), then closes the stream.
  while (link_up_) {
    if (outgoing_.empty()) {
      if (closed_) break;
      boost::system::error_code ignored;
      wake_writer_.expires_at(asio::steady_timer::time_point::max());
      co_await wake_writer_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      continue;
    }
    Bytes packet = std::move(outgoing_.front());
    outgoing_.pop_front();
    outgoing_bytes_ -= packet.size();
    try {
      co_await link_->write(packet);
    } catch (const std::exception&) {
      break;
    }
  }
  link_down();
}

void DeviceTunnel::send_packet(Bytes packet) {
  if (!link_up_) return;
  if (outgoing_bytes_ + packet.size() > kMaxOutgoingBytes) {
    link_down();
    return;
  }
  outgoing_bytes_ += packet.size();
  outgoing_.push_back(std::move(packet));
  wake_writer_.cancel();
}

void DeviceTunnel::link_down() {
  bool was_up = link_up_.exchange(false);
  outgoing_.clear();
  outgoing_bytes_ = 0;
  wake_writer_.cancel();
  link_closed_.cancel();
  if (!was_up) return;
  if (discovery_) discovery_->close();
  if (stack_) stack_->shutdown();
  if (link_) link_->close();
}

void DeviceTunnel::close() {
  if (closed_) return;
  closed_ = true;
  // Closing discovery and the stack queues the last segments of their connections; the writer
  // sends them and then closes the stream. Without a running writer the stream closes now.
  if (discovery_) discovery_->close();
  if (stack_) stack_->shutdown();
  if (!link_up_) {
    if (link_) link_->close();
    return;
  }
  wake_writer_.cancel();
}

}  // namespace pexora::devtunnel
