/*
 * Carries calls over one byte stream by letting two coroutines share an outgoing queue and a table
 * of waiting calls. call() registers an entry under a fresh identifier, queues the encoded bytes
 * and sleeps on that entry's timer; the writer drains the queue, while the reader assembles
 * messages and hands a matching reply to the sleeping call. Every way of ending the connection
 * goes through finish(), which records one reason and wakes the waiting coroutines. The shared
 * state has no lock, so apart from the two atomic flags it must be touched on the executor alone.
 */
#include "devtunnel/dtx_connection.hpp"

#include <plist/plist.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/log.hpp"
#include "devtunnel/bounded_plist.hpp"
#include "devtunnel/keyed_archive.hpp"
#include "devtunnel/location_simulation.hpp"

namespace pexora::devtunnel {

namespace asio = boost::asio;

namespace {

// The selector of an invocation, for messages and logs; empty when the payload is not one.
std::string selector_of(const DtxMessage& message) {
  if (message.payload.empty()) return {};
  // A payload that cannot be decoded gives an empty selector instead of an exception: the text
  // just words errors, so it must not stop the call itself.
  try {
    auto value = unarchive(message.payload);
    if (auto* text = std::get_if<std::string>(&value.value)) return *text;
  } catch (const CodecError&) {
  }
  return {};
}

// plist_t is a void pointer, so unique_ptr needs this deleter. Freeing the root frees its child
// nodes too, which is why nodes looked up below are borrowed and not freed.
struct PlistFree {
  void operator()(plist_t p) const { plist_free(p); }
};

std::optional<std::string> plist_text(plist_t node) {
  if (!node) return std::nullopt;
  if (plist_get_node_type(node) == PLIST_STRING) {
    std::uint64_t length = 0;
    // The pointer belongs to the node, so the text is copied out before the tree is freed.
    const char* text = plist_get_string_ptr(node, &length);
    return std::string(text, length);
  }
  if (plist_get_node_type(node) == PLIST_DICT) {  // an archived NSString
    return plist_text(plist_dict_get_item(node, "NS.string"));
  }
  return std::nullopt;
}

// The phone's description from an archived NSError (or any archived dictionary holding an
// NSLocalizedDescription), or an archived string.
std::optional<std::string> error_description(ByteView payload) {
  // libplist takes a 32-bit length, so a larger payload is turned away before the size could be
  // cut short.
  if (payload.empty() || payload.size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  plist_t raw = parse_plist(payload);
  std::unique_ptr<void, PlistFree> root(raw);
  if (!raw || plist_get_node_type(raw) != PLIST_DICT) return std::nullopt;
  plist_t objects = plist_dict_get_item(raw, "$objects");
  if (!objects || plist_get_node_type(objects) != PLIST_ARRAY) return std::nullopt;
  const std::uint32_t count = plist_array_get_size(objects);
  // Archived objects refer to each other by UID, an index into $objects. Anything that is not a
  // UID, or that points past the end, resolves to null, which plist_text() turns into nullopt.
  auto resolve = [&](plist_t reference) -> plist_t {
    if (!reference || plist_get_node_type(reference) != PLIST_UID) return nullptr;
    std::uint64_t index = 0;
    plist_get_uid_val(reference, &index);
    return index < count ? plist_array_get_item(objects, static_cast<std::uint32_t>(index))
                         : nullptr;
  };
  // Entry 0 of an archive is normally the null marker and entry 1 the root object, so an archived
  // string is found here. An archived NSError has no NS.string and falls through to the scan.
  if (count > 1) {
    if (auto text = plist_text(plist_array_get_item(objects, 1))) return text;
  }
  // Looks for a dictionary with the description among all objects instead of following the error's
  // own references. With NS.keys = [UID 3], NS.objects = [UID 4], entry 3 "NSLocalizedDescription"
  // and entry 4 "Denied", the result is "Denied".
  for (std::uint32_t i = 0; i < count; ++i) {
    plist_t item = plist_array_get_item(objects, i);
    if (plist_get_node_type(item) != PLIST_DICT) continue;
    plist_t keys = plist_dict_get_item(item, "NS.keys");
    plist_t values = plist_dict_get_item(item, "NS.objects");
    if (!keys || !values || plist_get_node_type(keys) != PLIST_ARRAY ||
        plist_get_node_type(values) != PLIST_ARRAY) {
      continue;
    }
    // Keys and values are parallel arrays; the shorter length keeps k valid in both.
    const std::uint32_t n = std::min(plist_array_get_size(keys), plist_array_get_size(values));
    for (std::uint32_t k = 0; k < n; ++k) {
      auto key = plist_text(resolve(plist_array_get_item(keys, k)));
      if (key == "NSLocalizedDescription") {
        // The first match decides: if its value is not text, the result is nullopt and the scan
        // does not go on.
        return plist_text(resolve(plist_array_get_item(values, k)));
      }
    }
  }
  return std::nullopt;
}

std::string quoted_or(const std::string& selector, std::string_view fallback) {
  return selector.empty() ? std::string(fallback) : "\"" + selector + "\"";
}

}  // namespace

// Holds the state behind the public handle. Both loops and each running call keep a shared_ptr to
// it, so a coroutine that resumes after the handle is gone still finds its members alive.
class DtxConnection::Impl : public std::enable_shared_from_this<Impl> {
 public:
  Impl(asio::any_io_executor executor, std::unique_ptr<ByteStream> stream)
      : executor_(executor),
        stream_(std::move(stream)),
        wake_writer_(executor, asio::steady_timer::time_point::max()) {}

  // The object must already be owned by a shared_ptr, because shared_from_this() is used here. The
  // capabilities message takes identifier 1, so the first call gets 2.
  void start() {
    // Our capabilities go first, before any call, as Xcode sends them; the phone answers nothing.
    send(encode_dtx_message(capabilities_message(next_identifier_++)));
    // Set before the reader is spawned, so reader_running() is already true when start() returns.
    reader_running_ = true;
    asio::co_spawn(executor_, read_loop(shared_from_this()), asio::detached);
    asio::co_spawn(executor_, write_loop(shared_from_this()), asio::detached);
  }

  asio::awaitable<DtxMessage> call(DtxMessage message, std::chrono::milliseconds timeout) {
    const std::string selector = selector_of(message);
    const std::string what = quoted_or(selector, "a developer-tools call");
    if (closed_) throw_closed(what);
    if (pending_.size() >= kDtxMaxPendingCalls) {
      throw std::length_error("Too many developer-tools calls are waiting for the phone");
    }
    message.identifier = next_identifier_++;
    message.conversation_index = 0;
    message.expects_reply = true;
    // Encoding comes before registration: if it throws, no entry is left behind in pending_.
    Bytes wire = encode_dtx_message(message);

    auto pending = std::make_shared<PendingCall>(executor_);
    pending->timer.expires_after(timeout);
    const std::uint32_t identifier = message.identifier;
    // The entry must be in the table before send(), which can end the connection on the spot when
    // the queue is full; finish() then finds this call and marks it.
    pending_.emplace(identifier, pending);
    send(std::move(wire));
    boost::system::error_code waited;
    // If send() ended the connection, the timer was cancelled before anyone waited on it. Waiting
    // now would sleep for the full timeout, so done is checked first.
    if (!pending->done) {
      auto outcome = co_await pending->timer.async_wait(asio::as_tuple(asio::use_awaitable));
      waited = std::get<0>(outcome);
    }
    // Needed after a timeout or a cancelled wait; a reply or finish() has already removed the
    // entry, and erasing it again does nothing.
    pending_.erase(identifier);

    // The reply is tested before the timer's outcome, so one that arrives just as the timer
    // expires still wins over the timeout.
    if (pending->reply) {
      DtxMessage reply = std::move(*pending->reply);
      if (reply.type == DtxMessageType::error) {
        auto text = error_description(reply.payload);
        throw std::runtime_error("The phone refused " + what + ": " +
                                 (text ? *text : std::string("it gave no reason")));
      }
      co_return reply;
    }
    // Done without a reply means that finish() woke the call.
    if (pending->done) throw_closed(what);
    if (waited == asio::error::operation_aborted) {  // the caller cancelled the wait
      throw boost::system::system_error(waited, "Waiting for the reply to " + what + " stopped");
    }
    throw boost::system::system_error(asio::error::timed_out,
                                      "No reply from the phone to " + what + " within " +
                                          std::to_string(timeout.count()) + " ms");
  }

  asio::awaitable<std::int32_t> request_channel(std::string_view identifier,
                                                std::chrono::milliseconds timeout) {
    // Checked before the increment, which would otherwise overflow a signed integer; the maximum
    // itself is not handed out.
    if (next_channel_code_ == std::numeric_limits<std::int32_t>::max()) {
      throw std::length_error("No developer-tools channel codes left on this connection");
    }
    // The code is used up even when the request fails, so a later request cannot collide with a
    // channel the phone may have opened after a timeout.
    const std::int32_t code = next_channel_code_++;
    DtxMessage request = request_channel_message(0, code, identifier);
    DtxMessage reply = co_await call(std::move(request), timeout);
    (void)reply;
    co_return code;
  }

  // Ends the connection once; `reason` says why for calls that fail because of it.
  void finish(std::string reason) {
    // The first reason is kept. Ending the connection makes the loops stop and call this again,
    // and those later reasons are dropped.
    if (closed_) return;
    close_reason_ = std::move(reason);
    closed_ = true;
    stream_->close();
    wake_writer_.cancel();
    outbox_.clear();
    queued_bytes_ = 0;
    // Cancelling a timer queues its handler and does not resume the call inside this loop, so
    // pending_ is not changed while it is iterated.
    for (auto& [identifier, pending] : pending_) {
      pending->done = true;
      pending->timer.cancel();
    }
    pending_.clear();
  }

  asio::any_io_executor executor() const { return executor_; }
  bool closed() const { return closed_; }
  bool reader_running() const { return reader_running_; }

 private:
  // One waiting call. The timer is both its deadline and its wake-up signal: whoever finishes the
  // call sets done first and then cancels the timer, which lets call() tell this from a
  // cancellation by its own caller.
  struct PendingCall {
    explicit PendingCall(const asio::any_io_executor& executor) : timer(executor) {}
    asio::steady_timer timer;
    std::optional<DtxMessage> reply;
    bool done = false;  // a reply came or the connection ended
  };

  [[noreturn]] void throw_closed(const std::string& what) const {
    throw boost::system::system_error(asio::error::connection_aborted,
                                      "The developer-tools connection ended before " + what +
                                          " was answered (" + close_reason_ + ")");
  }

  void send(Bytes wire) {
    if (closed_) return;
    queued_bytes_ += wire.size();
    // The new message counts towards the limit, and crossing it ends the whole connection instead
    // of dropping one message. Callers must therefore expect closed_ to change during send().
    if (queued_bytes_ > kDtxMaxQueuedBytes) {
      finish("the phone stopped reading what we send");
      return;
    }
    outbox_.push_back(std::move(wire));
    // Wakes the writer if it is waiting. If it is busy writing, the cancel has no effect and the
    // writer finds the message when it next checks the queue.
    wake_writer_.cancel();
  }

  // Reads exactly buffer.size() bytes. Returns false when the peer ends the stream before the
  // first byte and `end_allowed`; ending anywhere else throws.
  asio::awaitable<bool> read_exact(std::span<std::uint8_t> buffer, bool end_allowed) {
    // A read may deliver less than asked: a 32-byte header can come as 20 bytes and then 12. An
    // empty buffer returns true without touching the stream.
    std::size_t filled = 0;
    while (filled < buffer.size()) {
      std::size_t n = co_await stream_->read_some(buffer.subspan(filled));
      if (n == 0) {
        if (filled == 0 && end_allowed) co_return false;
        throw CodecError("DTX message: the connection ended inside a message");
      }
      filled += n;
    }
    co_return true;
  }

  // Static with an owning parameter, so the coroutine frame keeps the object alive; a member
  // coroutine would hold a bare this pointer.
  static asio::awaitable<void> read_loop(std::shared_ptr<Impl> self) {
    std::string reason = "the phone ended the connection";
    try {
      co_await self->read_messages();
    } catch (const std::exception& e) {
      reason = e.what();
    }
    if (!self->closed_) {
      logging::log().info("Developer-tools connection ended: {}", reason);
    }
    // finish() runs before the flag is cleared, so a thread that sees the reader stopped also sees
    // the connection closed.
    self->finish(reason);
    self->reader_running_ = false;
  }

  asio::awaitable<void> read_messages() {
    DtxReassembler reassembler;
    std::array<std::uint8_t, kDtxMaxHeaderSize> header_bytes{};
    for (;;) {
      const auto fixed = std::span(header_bytes).first(kDtxHeaderSize);
      const bool more = co_await read_exact(fixed, true);
      // The stream may end here, between fragments, without an error; inside a header or body
      // read_exact() throws.
      if (!more) co_return;
      const DtxFragmentHeader header = decode_dtx_header(fixed);
      // A longer header is consumed in full though its extra bytes are not used, since otherwise
      // they would be read as the start of the body.
      if (header.header_size > kDtxHeaderSize) {
        const auto rest =
            std::span(header_bytes).subspan(kDtxHeaderSize, header.header_size - kDtxHeaderSize);
        co_await read_exact(rest, false);
      }
      // Fragment 0 of a split message announces the total, so an oversized message is refused
      // before its parts are collected.
      if (header.fragment_count > 1 && header.fragment_index == 0 &&
          header.length > kDtxConnectionMaxMessage) {
        throw CodecError("DTX message: a split message of " + std::to_string(header.length) +
                         " bytes is larger than this connection takes");
      }
      Bytes body(header.body_size());
      co_await read_exact(body, false);
      std::optional<Bytes> whole = reassembler.add(header, body);
      if (!whole) continue;
      // For a split message this is the header of the last fragment, which shares identifier,
      // conversation and channel with the others.
      receive(decode_dtx_message(header, *whole));
    }
  }

  void receive(DtxMessage message) {
    // Index 0 marks a message the phone started itself. Its identifier may equal one of ours, so
    // it is not looked up among the waiting calls.
    if (message.conversation_index > 0) {
      auto it = pending_.find(message.identifier);
      if (it != pending_.end() && message.conversation_index == 1) {
        auto pending = it->second;
        pending_.erase(it);
        pending->reply = std::move(message);
        pending->done = true;
        pending->timer.cancel();
        return;
      }
      // A reply that comes after its call timed out ends here. One that asks for an answer goes on
      // to be acknowledged.
      if (!message.expects_reply) {
        logging::log().debug("Ignoring a developer-tools reply to identifier {}, conversation {}",
                             message.identifier, message.conversation_index);
        return;
      }
    }
    if (message.expects_reply) send(encode_dtx_message(dtx_ack(message)));
  }

  static asio::awaitable<void> write_loop(std::shared_ptr<Impl> self) {
    try {
      while (!self->closed_) {
        // The queue is checked before waiting, so messages queued before the writer first ran, or
        // during a write, are not missed.
        if (self->outbox_.empty()) {
          auto waited = co_await self->wake_writer_.async_wait(asio::as_tuple(asio::use_awaitable));
          (void)waited;
          continue;
        }
        // The bytes move into the coroutine's frame before the write suspends, so finish() can
        // clear the queue without freeing what is being written. The count is lowered before that
        // point too, as finish() resets it to zero and a later subtraction would wrap around.
        Bytes next = std::move(self->outbox_.front());
        self->outbox_.pop_front();
        self->queued_bytes_ -= next.size();
        co_await self->stream_->write(next);
      }
    } catch (const std::exception& e) {
      self->finish(std::string("writing to the phone failed: ") + e.what());
    }
  }

  asio::any_io_executor executor_;
  std::unique_ptr<ByteStream> stream_;
  // Set never to expire; cancelling it is the signal that the queue or closed_ has changed.
  asio::steady_timer wake_writer_;
  std::deque<Bytes> outbox_;
  // The sum of the sizes in outbox_; a message being written is no longer counted.
  std::size_t queued_bytes_ = 0;
  std::map<std::uint32_t, std::shared_ptr<PendingCall>> pending_;
  std::uint32_t next_identifier_ = 1;
  std::int32_t next_channel_code_ = 1;
  std::string close_reason_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> reader_running_{false};
};

std::shared_ptr<DtxConnection> DtxConnection::start(asio::any_io_executor executor,
                                                    std::unique_ptr<ByteStream> stream) {
  // Built in two steps because start() needs the shared_ptr to exist. The handle is made with new
  // since its constructor is private and out of make_shared's reach.
  auto impl = std::make_shared<Impl>(std::move(executor), std::move(stream));
  impl->start();
  return std::shared_ptr<DtxConnection>(new DtxConnection(std::move(impl)));
}

DtxConnection::DtxConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

DtxConnection::~DtxConnection() {
  // The last owner may be on another thread; the reader and writer hold the rest.
  asio::post(impl_->executor(), [impl = impl_] { impl->finish("the connection was closed"); });
}

asio::awaitable<DtxMessage> DtxConnection::call(DtxMessage message,
                                                std::chrono::milliseconds timeout) {
  // The local copy keeps the implementation alive if the handle is destroyed while this call is
  // suspended.
  auto impl = impl_;
  DtxMessage reply = co_await impl->call(std::move(message), timeout);
  co_return reply;
}

asio::awaitable<std::int32_t> DtxConnection::request_channel(std::string_view identifier,
                                                             std::chrono::milliseconds timeout) {
  auto impl = impl_;
  const std::int32_t code = co_await impl->request_channel(identifier, timeout);
  co_return code;
}

bool DtxConnection::closed() const {
  return impl_->closed();
}

bool DtxConnection::reader_running() const {
  return impl_->reader_running();
}

void DtxConnection::close() {
  impl_->finish("the connection was closed");
}

asio::awaitable<LocationSimulationChannel> LocationSimulationChannel::open(
    std::shared_ptr<DtxConnection> connection, std::chrono::milliseconds timeout) {
  // The connection is moved into the channel after the wait, so it stays owned by this coroutine
  // while the phone answers.
  const std::int32_t code =
      co_await connection->request_channel(kLocationSimulationChannel, timeout);
  co_return LocationSimulationChannel(std::move(connection), code);
}

asio::awaitable<void> LocationSimulationChannel::set(double latitude, double longitude,
                                                     std::chrono::milliseconds timeout) {
  DtxMessage message = simulate_location_message(0, code_, latitude, longitude);
  // The reply's content is not needed: a refusal, a timeout or a lost connection comes out of
  // call() as an exception, so returning normally means that the phone replied without an error.
  DtxMessage reply = co_await connection_->call(std::move(message), timeout);
  (void)reply;
}

asio::awaitable<void> LocationSimulationChannel::stop(std::chrono::milliseconds timeout) {
  DtxMessage message = stop_location_simulation_message(0, code_);
  DtxMessage reply = co_await connection_->call(std::move(message), timeout);
  (void)reply;
}

}  // namespace pexora::devtunnel
