#include "devtunnel/user_tcp.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <deque>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "devtunnel/tcp_segment.hpp"

namespace pexora::devtunnel {

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

using tcp::kFlagAck;
using tcp::kFlagFin;
using tcp::kFlagPsh;
using tcp::kFlagRst;
using tcp::kFlagSyn;
using tcp::kTcpHeaderSize;
using tcp::parse_segment;
using tcp::Segment;

// Without the window-scale option a window is at most 65535 bytes, so the receive buffer holds
// exactly what we may advertise.
constexpr std::size_t kReceiveBufferSize = 0xFFFF;
constexpr std::size_t kSendBufferSize = 256 * 1024;
// The link is a TLS stream over USB and never loses a segment, so this timer is only a safety
// net (a peer that dropped a segment under memory pressure) and probes a zero window; it gives
// up when the peer has said nothing through all the retries.
constexpr auto kRetransmitAfter = std::chrono::seconds(1);
constexpr int kMaxRetransmits = 10;
// How long a closed connection may wait for the peer to end its side before it is reset.
constexpr auto kCloseLinger = std::chrono::seconds(30);
constexpr std::uint16_t kFirstEphemeralPort = 49152;

bool seq_lt(std::uint32_t a, std::uint32_t b) {
  return static_cast<std::int32_t>(a - b) < 0;
}
bool seq_le(std::uint32_t a, std::uint32_t b) {
  return static_cast<std::int32_t>(a - b) <= 0;
}

std::uint32_t random_u32() {
  std::uint32_t value = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1) {
    throw std::runtime_error("no random bytes for a TCP sequence number");
  }
  return value;
}

void put_u32be(Bytes& out, std::uint32_t v) {
  put_u16be(out, static_cast<std::uint16_t>(v >> 16));
  put_u16be(out, static_cast<std::uint16_t>(v));
}

struct Endpoints {
  Ipv6Address local;
  Ipv6Address remote;
  std::uint16_t local_port = 0;
  std::uint16_t remote_port = 0;
};

// One whole IPv6 packet holding a TCP segment.
Bytes build_packet(const Endpoints& ends, std::uint32_t seq, std::uint32_t ack, std::uint8_t flags,
                   std::uint16_t window, std::uint16_t mss_option,
                   const std::deque<std::uint8_t>* data, std::size_t data_offset,
                   std::size_t data_size) {
  const std::size_t header_size = kTcpHeaderSize + (mss_option != 0 ? 4 : 0);
  Bytes packet;
  packet.reserve(kIpv6HeaderSize + header_size + data_size);
  put_ipv6_header(packet, ends.local, ends.remote, kIpProtocolTcp, header_size + data_size);
  put_u16be(packet, ends.local_port);
  put_u16be(packet, ends.remote_port);
  put_u32be(packet, seq);
  put_u32be(packet, ack);
  packet.push_back(static_cast<std::uint8_t>(header_size / 4 << 4));
  packet.push_back(flags);
  put_u16be(packet, window);
  put_u16be(packet, 0);  // checksum, filled in below
  put_u16be(packet, 0);  // urgent pointer
  if (mss_option != 0) {
    packet.push_back(2);
    packet.push_back(4);
    put_u16be(packet, mss_option);
  }
  if (data_size > 0) {
    auto from = data->begin() + static_cast<std::ptrdiff_t>(data_offset);
    packet.insert(packet.end(), from, from + static_cast<std::ptrdiff_t>(data_size));
  }
  const std::uint16_t checksum = upper_layer_checksum(ends.local, ends.remote, kIpProtocolTcp,
                                                      ByteView(packet).subspan(kIpv6HeaderSize));
  packet[kIpv6HeaderSize + 16] = static_cast<std::uint8_t>(checksum >> 8);
  packet[kIpv6HeaderSize + 17] = static_cast<std::uint8_t>(checksum);
  return packet;
}

class Connection;

}  // namespace

struct UserStackCore {
  asio::any_io_executor executor;
  Ipv6Address local;
  std::uint16_t mss = 0;
  std::function<void(Bytes)> send_packet;
  std::map<std::uint16_t, std::shared_ptr<Connection>> connections;  // by local port
  std::uint16_t next_port = kFirstEphemeralPort;
  std::uint64_t dropped = 0;
  bool down = false;
  // Woken (cancelled) whenever a connection leaves the stack, and at shutdown.
  std::optional<asio::steady_timer> connection_gone;

  void send(Bytes packet) {
    if (!down) send_packet(std::move(packet));
  }
};

namespace {

enum class State {
  syn_sent,
  established,
  fin_wait1,
  fin_wait2,
  closing,
  close_wait,
  last_ack,
  closed
};

// One TCP connection's state machine (client side; RFC 793 without urgent data, out-of-order
// queueing or congestion control, none of which an ordered, lossless link needs).
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(const std::shared_ptr<UserStackCore>& core, Endpoints ends)
      : core_(core),
        ends_(ends),
        syn_mss_(core->mss),
        mss_(core->mss),
        iss_(random_u32()),
        retransmit_timer_(core->executor),
        linger_timer_(core->executor),
        open_wake_(core->executor),
        read_wake_(core->executor),
        write_wake_(core->executor) {
    snd_una_ = snd_nxt_ = snd_max_ = iss_;
  }

  const Endpoints& endpoints() const { return ends_; }

  void start() {
    send_segment(iss_, kFlagSyn, 0, 0, syn_mss_);
    snd_nxt_ = snd_max_ = iss_ + 1;
    update_timer();
  }

  asio::awaitable<void> wait_open(Clock::time_point deadline) {
    auto self = shared_from_this();
    while (state_ == State::syn_sent && Clock::now() < deadline) {
      open_wake_.expires_at(deadline);
      error_code ignored;
      co_await open_wake_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    if (state_ == State::syn_sent) fail(asio::error::timed_out);
    if (error_) throw boost::system::system_error(error_);
  }

  void on_segment(const Segment& s) {
    auto self = shared_from_this();
    if (state_ == State::closed) return;
    if (state_ == State::syn_sent) {
      on_segment_syn_sent(s);
      return;
    }
    // Any segment from the peer shows it is alive.
    retries_ = 0;
    const std::size_t sent_before = segments_sent_;
    bool ack_now = false;
    if (s.has(kFlagRst)) {
      const std::uint32_t window = std::max<std::uint32_t>(advertised_window(), 1);
      if (seq_le(rcv_nxt_, s.seq) && seq_lt(s.seq, rcv_nxt_ + window)) {
        fail(asio::error::connection_reset);
      }
      return;
    }
    if (s.has(kFlagSyn)) {  // a repeated SYN-ACK (our ACK was slow): tell it where we are
      send_ack();
      return;
    }
    if (!s.has(kFlagAck)) return;
    if (seq_lt(snd_max_, s.ack)) {  // acknowledges what we never sent
      send_ack();
      return;
    }
    if (seq_le(snd_una_, s.ack)) {
      if (seq_lt(snd_wl1_, s.seq) || (snd_wl1_ == s.seq && seq_le(snd_wl2_, s.ack))) {
        snd_wnd_ = s.window;
        snd_wl1_ = s.seq;
        snd_wl2_ = s.ack;
      }
      if (seq_lt(snd_una_, s.ack)) on_acked(s.ack);
      if (state_ == State::closed) return;
    }
    ack_now = receive(s);
    if (state_ == State::closed) return;
    output(false);
    if (ack_now && segments_sent_ == sent_before) send_ack();
    if (done_after_ack_) finish();
  }

  asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> buffer) {
    auto self = shared_from_this();
    for (;;) {
      if (stream_closed_) throw boost::system::system_error(asio::error::operation_aborted);
      if (error_) throw boost::system::system_error(error_);
      if (buffer.empty()) co_return 0;
      if (!received_.empty()) {
        const std::size_t n = std::min(buffer.size(), received_.size());
        std::copy_n(received_.begin(), n, buffer.begin());
        received_.erase(received_.begin(), received_.begin() + static_cast<std::ptrdiff_t>(n));
        maybe_update_window();
        co_return n;
      }
      if (peer_fin_) co_return 0;
      co_await wait(read_wake_);
    }
  }

  asio::awaitable<void> write(ByteView data) {
    auto self = shared_from_this();
    for (;;) {
      if (stream_closed_) throw boost::system::system_error(asio::error::operation_aborted);
      if (error_) throw boost::system::system_error(error_);
      if (data.empty()) co_return;
      const std::size_t n = std::min(data.size(), kSendBufferSize - unacked_.size());
      if (n > 0) {
        unacked_.insert(unacked_.end(), data.begin(),
                        data.begin() + static_cast<std::ptrdiff_t>(n));
        data = data.subspan(n);
        output(false);
        continue;
      }
      co_await wait(write_wake_);
    }
  }

  void close() {
    if (stream_closed_) return;
    stream_closed_ = true;
    read_wake_.cancel();
    write_wake_.cancel();
    if (state_ == State::closed) return;
    if (!received_.empty() || state_ == State::syn_sent) {
      // Data the application never read: tell the peer it was not taken (as a socket does).
      abort(asio::error::operation_aborted);
      return;
    }
    fin_queued_ = true;
    if (state_ == State::established) state_ = State::fin_wait1;
    if (state_ == State::close_wait) state_ = State::last_ack;
    output(false);
    linger_timer_.expires_after(kCloseLinger);
    linger_timer_.async_wait([weak = weak_from_this()](error_code ec) {
      auto self = weak.lock();
      if (!ec && self && self->state_ != State::closed) self->abort(asio::error::timed_out);
    });
  }

  // The link is gone: a connect in progress ends as aborted, an open connection as aborted by
  // the link.
  void link_down() {
    fail(state_ == State::syn_sent ? asio::error::operation_aborted
                                   : asio::error::connection_aborted);
  }

  // Ends the connection at once with `ec`; nothing more is sent (the link is gone).
  void fail(error_code ec) {
    if (!error_) error_ = ec;
    finish();
  }

  // Resets the connection towards the peer, then ends it with `ec`.
  void abort(error_code ec) {
    if (state_ != State::closed) send_segment(snd_nxt_, kFlagRst | kFlagAck, 0, 0, 0);
    fail(ec);
  }

 private:
  static asio::awaitable<void> wait(asio::steady_timer& wake) {
    wake.expires_at(Clock::time_point::max());
    error_code ignored;
    co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }

  void on_segment_syn_sent(const Segment& s) {
    const bool ack_ok = s.has(kFlagAck) && s.ack == iss_ + 1;
    if (s.has(kFlagAck) && !ack_ok) {
      if (!s.has(kFlagRst)) send_segment(s.ack, kFlagRst, 0, 0, 0);
      return;
    }
    if (s.has(kFlagRst)) {
      if (ack_ok) fail(asio::error::connection_refused);
      return;
    }
    if (!s.has(kFlagSyn) || !ack_ok) return;
    rcv_nxt_ = s.seq + 1;
    snd_una_ = s.ack;
    snd_wnd_ = s.window;
    snd_wl1_ = s.seq;
    snd_wl2_ = s.ack;
    // RFC 9293: without the option the peer takes 536 bytes.
    mss_ = std::min<std::uint16_t>(mss_, s.mss != 0 ? s.mss : 536);
    state_ = State::established;
    send_ack();
    update_timer();
    open_wake_.cancel();
  }

  // The peer acknowledged up to `ack` (after snd_una_, at most snd_max_).
  void on_acked(std::uint32_t ack) {
    std::uint32_t acked = ack - snd_una_;
    const bool fin_acked = fin_queued_ && acked == unacked_.size() + 1;
    acked = std::min<std::uint32_t>(acked, static_cast<std::uint32_t>(unacked_.size()));
    unacked_.erase(unacked_.begin(), unacked_.begin() + acked);
    snd_una_ = ack;
    if (seq_lt(snd_nxt_, ack)) snd_nxt_ = ack;
    retransmit_deadline_.reset();
    update_timer();
    write_wake_.cancel();
    if (!fin_acked) return;
    if (state_ == State::fin_wait1) state_ = State::fin_wait2;
    if (state_ == State::closing || state_ == State::last_ack) finish();
  }

  // Takes the segment's data and FIN when they are next in sequence. Returns whether an ACK is
  // owed: new data, or a duplicate, out-of-order or probing segment to answer with where we are.
  bool receive(const Segment& s) {
    // A bare ACK needs no answer, but one from before rcv_nxt_ is a keepalive probe.
    if (s.data.empty() && !s.has(kFlagFin)) return seq_lt(s.seq, rcv_nxt_);
    if (peer_fin_) return true;  // nothing comes after a FIN
    ByteView data = s.data;
    std::uint32_t seq = s.seq;
    if (seq_lt(seq, rcv_nxt_)) {  // starts with what we already have
      const std::uint32_t old = rcv_nxt_ - seq;
      if (old > data.size()) return true;
      data = data.subspan(old);
      seq = rcv_nxt_;
    }
    if (seq != rcv_nxt_) return true;  // a gap before it: the peer will send again
    const std::size_t n = std::min(data.size(), kReceiveBufferSize - received_.size());
    if (n > 0 && stream_closed_) {  // nobody will read it
      abort(asio::error::operation_aborted);
      return false;
    }
    received_.insert(received_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    rcv_nxt_ += static_cast<std::uint32_t>(n);
    if (n == data.size() && s.has(kFlagFin)) {
      rcv_nxt_ += 1;
      peer_fin_ = true;
      if (state_ == State::established) state_ = State::close_wait;
      if (state_ == State::fin_wait1) state_ = State::closing;
      // Our FIN is acknowledged and now the peer's has come: nothing is left to wait for.
      if (state_ == State::fin_wait2) done_after_ack_ = true;
    }
    if (n > 0 || peer_fin_) read_wake_.cancel();
    return true;
  }

  // Sends what the peer's window allows, then our FIN once everything is out. With `probe`, a
  // closed window still lets one byte through (a zero-window probe).
  void output(bool probe) {
    if (state_ == State::syn_sent || state_ == State::closed) return;
    for (;;) {
      const std::uint32_t in_flight = snd_nxt_ - snd_una_;
      if (fin_queued_ && in_flight > unacked_.size()) break;  // the FIN is out
      const std::size_t unsent = unacked_.size() - in_flight;
      std::size_t window = snd_wnd_ > in_flight ? snd_wnd_ - in_flight : 0;
      if (probe && window == 0 && in_flight == 0) window = 1;
      const std::size_t n =
          std::min({unsent, window, std::size_t{mss_}, std::size_t{kTcpMaxSendSegment}});
      const bool fin = fin_queued_ && n == unsent;
      if (n == 0 && !fin) break;
      std::uint8_t flags = kFlagAck;
      if (n > 0) flags |= kFlagPsh;
      if (fin) flags |= kFlagFin;
      send_segment(snd_nxt_, flags, in_flight, n, 0);
      snd_nxt_ += static_cast<std::uint32_t>(n) + (fin ? 1 : 0);
      if (seq_lt(snd_max_, snd_nxt_)) snd_max_ = snd_nxt_;
    }
    update_timer();
  }

  void send_ack() { send_segment(snd_nxt_, kFlagAck, 0, 0, 0); }

  void send_segment(std::uint32_t seq, std::uint8_t flags, std::size_t offset, std::size_t size,
                    std::uint16_t mss_option) {
    auto core = core_.lock();
    if (!core) return;
    const std::uint16_t window = advertised_window();
    advertised_ = window;
    const std::uint32_t ack = (flags & kFlagAck) != 0 ? rcv_nxt_ : 0;
    ++segments_sent_;
    core->send(build_packet(ends_, seq, ack, flags, window, mss_option, &unacked_, offset, size));
  }

  std::uint16_t advertised_window() const {
    return static_cast<std::uint16_t>(kReceiveBufferSize - received_.size());
  }

  // After a read: tell the peer about the space once it has grown by a full segment or half the
  // buffer (RFC 1122 4.2.3.3), so that a small reader neither floods it with updates nor leaves
  // it waiting on its slow zero-window probes.
  void maybe_update_window() {
    if (state_ == State::closed || state_ == State::syn_sent || peer_fin_) return;
    const std::size_t threshold = std::min<std::size_t>(std::size_t{mss_}, kReceiveBufferSize / 2);
    if (advertised_window() >= advertised_ + threshold) send_ack();
  }

  // Keeps the safety timer running while something waits on the peer: unacknowledged sequence
  // space, or data held back by a closed window.
  void update_timer() {
    const bool in_flight = snd_nxt_ != snd_una_;
    const bool blocked = snd_wnd_ == 0 && unacked_.size() > (snd_nxt_ - snd_una_);
    if (state_ == State::closed || (!in_flight && !blocked)) {
      retransmit_deadline_.reset();
      if (timer_waiting_) retransmit_timer_.cancel();  // its handler finds nothing to do
      return;
    }
    if (!retransmit_deadline_) retransmit_deadline_ = Clock::now() + kRetransmitAfter;
    if (timer_waiting_) return;
    timer_waiting_ = true;
    retransmit_timer_.expires_at(*retransmit_deadline_);
    retransmit_timer_.async_wait([weak = weak_from_this()](error_code) {
      if (auto self = weak.lock()) self->on_timer();
    });
  }

  void on_timer() {
    timer_waiting_ = false;
    if (state_ == State::closed || !retransmit_deadline_) return;
    if (Clock::now() < *retransmit_deadline_) {  // moved on by an ACK meanwhile
      update_timer();
      return;
    }
    if (++retries_ > kMaxRetransmits) {
      abort(asio::error::timed_out);
      return;
    }
    retransmit_deadline_ = Clock::now() + kRetransmitAfter;
    if (state_ == State::syn_sent) {
      send_segment(iss_, kFlagSyn, 0, 0, syn_mss_);
      update_timer();
      return;
    }
    snd_nxt_ = snd_una_;  // go back and send everything unacknowledged again
    output(true);
  }

  void finish() {
    if (state_ == State::closed) return;
    state_ = State::closed;
    done_after_ack_ = false;
    retransmit_deadline_.reset();
    retransmit_timer_.cancel();
    linger_timer_.cancel();
    open_wake_.cancel();
    read_wake_.cancel();
    write_wake_.cancel();
    if (auto core = core_.lock()) {
      auto it = core->connections.find(ends_.local_port);
      if (it != core->connections.end() && it->second.get() == this) {
        core->connections.erase(it);
        core->connection_gone->cancel();
      }
    }
  }

  std::weak_ptr<UserStackCore> core_;
  Endpoints ends_;
  const std::uint16_t syn_mss_;  // ours, from the MTU
  std::uint16_t mss_;            // the smaller of ours and the peer's
  std::uint32_t iss_;
  State state_ = State::syn_sent;
  error_code error_;
  bool stream_closed_ = false;
  bool done_after_ack_ = false;

  // Sending: unacked_ holds the bytes from snd_una_ on, sent or not; the FIN follows them.
  std::uint32_t snd_una_ = 0, snd_nxt_ = 0, snd_max_ = 0;
  std::uint32_t snd_wnd_ = 0, snd_wl1_ = 0, snd_wl2_ = 0;
  std::deque<std::uint8_t> unacked_;
  bool fin_queued_ = false;

  // Receiving.
  std::uint32_t rcv_nxt_ = 0;
  std::deque<std::uint8_t> received_;
  std::uint16_t advertised_ = 0;
  bool peer_fin_ = false;

  std::size_t segments_sent_ = 0;
  int retries_ = 0;
  std::optional<Clock::time_point> retransmit_deadline_;
  bool timer_waiting_ = false;
  asio::steady_timer retransmit_timer_;
  asio::steady_timer linger_timer_;
  asio::steady_timer open_wake_;
  asio::steady_timer read_wake_;
  asio::steady_timer write_wake_;
};

class TcpStream : public ByteStream {
 public:
  explicit TcpStream(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}
  ~TcpStream() override { connection_->close(); }

  asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> buffer) override {
    return connection_->read_some(buffer);
  }
  asio::awaitable<void> write(ByteView data) override { return connection_->write(data); }
  void close() override { connection_->close(); }

 private:
  std::shared_ptr<Connection> connection_;
};

// The answer to a segment for no connection of ours (RFC 9293 3.10.7.1), so that the peer
// forgets a connection we no longer have.
void reset_unknown(UserStackCore& core, const Ipv6Address& from, const Segment& s) {
  if (s.has(kFlagRst)) return;
  Endpoints ends{core.local, from, s.destination_port, s.source_port};
  if (s.has(kFlagAck)) {
    core.send(build_packet(ends, s.ack, 0, kFlagRst, 0, 0, nullptr, 0, 0));
  } else {
    core.send(build_packet(ends, 0, s.seq + s.length(), kFlagRst | kFlagAck, 0, 0, nullptr, 0, 0));
  }
}

}  // namespace

UserStack::UserStack(asio::any_io_executor executor, Ipv6Address local, std::uint32_t mtu,
                     std::function<void(Bytes packet)> send_packet)
    : core_(std::make_shared<UserStackCore>()) {
  if (mtu < 1280 || mtu > kIpv6MaxPacketSize) {
    throw std::invalid_argument("tunnel MTU " + std::to_string(mtu) + " is outside 1280..65575");
  }
  core_->executor = std::move(executor);
  core_->local = local;
  core_->mss = static_cast<std::uint16_t>(std::min<std::uint32_t>(mtu - 60, 0xFFFF));
  core_->send_packet = std::move(send_packet);
  core_->connection_gone.emplace(core_->executor);
  // A random first port, as operating systems do: a tunnel opened again to the same phone does
  // not reuse the ports of the last one, whose connections the phone may still know.
  core_->next_port = static_cast<std::uint16_t>(kFirstEphemeralPort +
                                                random_u32() % (65536u - kFirstEphemeralPort));
}

UserStack::~UserStack() {
  shutdown();
}

void UserStack::deliver(ByteView packet) {
  UserStackCore& core = *core_;
  if (core.down) return;
  auto ip = parse_ipv6(packet);
  if (!ip || ip->next_header != kIpProtocolTcp || ip->destination != core.local ||
      upper_layer_checksum(ip->source, ip->destination, kIpProtocolTcp, ip->payload) != 0) {
    ++core.dropped;
    return;
  }
  auto segment = parse_segment(ip->payload);
  if (!segment) {
    ++core.dropped;
    return;
  }
  auto it = core.connections.find(segment->destination_port);
  if (it == core.connections.end() || it->second->endpoints().remote != ip->source ||
      it->second->endpoints().remote_port != segment->source_port) {
    ++core.dropped;
    reset_unknown(core, ip->source, *segment);
    return;
  }
  std::shared_ptr<Connection> connection = it->second;
  connection->on_segment(*segment);
}

asio::awaitable<std::unique_ptr<ByteStream>> UserStack::connect(Ipv6Address remote,
                                                                std::uint16_t port,
                                                                std::chrono::milliseconds timeout) {
  std::shared_ptr<UserStackCore> core = core_;
  if (core->down) throw boost::system::system_error(asio::error::operation_aborted);
  const auto deadline = Clock::now() + timeout;
  // The next free ephemeral port, from 49152 up and round again.
  std::uint16_t local_port = 0;
  for (int tries = 0; tries < 65536 - kFirstEphemeralPort && local_port == 0; ++tries) {
    const std::uint16_t candidate = core->next_port;
    core->next_port =
        candidate == 0xFFFF ? kFirstEphemeralPort : static_cast<std::uint16_t>(candidate + 1);
    if (!core->connections.contains(candidate)) local_port = candidate;
  }
  if (local_port == 0) throw boost::system::system_error(asio::error::no_buffer_space);
  auto connection =
      std::make_shared<Connection>(core, Endpoints{core->local, remote, local_port, port});
  core->connections.emplace(local_port, connection);
  connection->start();
  co_await connection->wait_open(deadline);
  co_return std::make_unique<TcpStream>(std::move(connection));
}

void UserStack::shutdown() {
  UserStackCore& core = *core_;
  if (core.down) return;
  core.down = true;
  auto connections = std::move(core.connections);
  core.connections.clear();
  for (auto& [port, connection] : connections) {
    (void)port;
    connection->link_down();
  }
  core.connection_gone->cancel();
}

asio::awaitable<void> UserStack::wait_idle(std::chrono::steady_clock::time_point deadline) {
  std::shared_ptr<UserStackCore> core = core_;
  while (!core->down && !core->connections.empty() && Clock::now() < deadline) {
    core->connection_gone->expires_at(deadline);
    error_code ignored;
    co_await core->connection_gone->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

std::uint64_t UserStack::dropped_packets() const {
  return core_->dropped;
}

std::size_t UserStack::connection_count() const {
  return core_->connections.size();
}

}  // namespace pexora::devtunnel
