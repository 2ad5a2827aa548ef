/*
 * Speaks HTTP/2 over a ByteStream to exchange XPC handshakes with the phone and keeps the service
 * list from its answer. nghttp2 only does the framing: feed() gives it received bytes, its
 * callbacks note events in the Session or pass data to deliver(), and pending() collects the
 * frames to write. open() runs the handshake under a timer, then leaves the stream to run_reader,
 * which keeps answering the phone until the connection ends. The Session is shared by the
 * RsdConnection and the reader.
 */
#include "devtunnel/rsd_client.hpp"

#include <nghttp2/nghttp2.h>
#include <openssl/rand.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <deque>
#include <exception>
#include <stdexcept>

#include "base/log.hpp"

namespace pexora::devtunnel {

namespace asio = boost::asio;

namespace {

constexpr std::int32_t kRootStream = 1;   // client to phone
constexpr std::int32_t kReplyStream = 3;  // phone to client
constexpr std::int32_t kConnectionWindow = 1024 * 1024;
constexpr std::uint32_t kControlFlags = 0x201;
// Our handshake follows the empty dictionary (message 0) on the root stream.
constexpr std::uint64_t kHandshakeMessageId = 1;
constexpr std::uint64_t kMessagingProtocolVersion = 7;
constexpr std::uint64_t kRemoteXpcVersionFlags = 0x0100000000000006;
constexpr std::string_view kShimSuffix = ".shim.remote";

[[noreturn]] void fail(const std::string& problem) {
  throw std::runtime_error("service discovery: " + problem);
}

// A decimal port 1..65535, nothing else.
std::optional<std::uint16_t> parse_port(const XpcValue* value) {
  const auto* text = value ? std::get_if<std::string>(&value->value) : nullptr;
  // Five digits at most keep the sum below within 99999, so it cannot overflow; 70000 is then
  // caught by the range test. Leading zeros pass: "00080" is port 80.
  if (!text || text->empty() || text->size() > 5) return std::nullopt;
  unsigned port = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port < 1 || port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

// A peer info without Services gives an empty map, and an entry without a usable port costs only
// that service. The comparator std::less<> lets service() search by string_view. Of two entries
// with one name the last wins.
std::map<std::string, RsdService, std::less<>> parse_services(const XpcValue& peer_info) {
  std::map<std::string, RsdService, std::less<>> services;
  const auto* listed = peer_info.find("Services");
  const auto* entries = listed ? std::get_if<XpcValue::Dictionary>(&listed->value) : nullptr;
  if (!entries) return services;
  for (const auto& [name, entry] : *entries) {
    auto port = parse_port(entry.find("Port"));
    if (!port) {
      logging::log().warn("Service discovery: skipping service {} without a valid port", name);
      continue;
    }
    RsdService service;
    service.port = *port;
    if (const auto* entitlement = entry.find("Entitlement")) {
      if (const auto* text = std::get_if<std::string>(&entitlement->value)) {
        service.entitlement = *text;
      }
    }
    if (const auto* properties = entry.find("Properties")) {
      if (const auto* remote_xpc = properties->find("UsesRemoteXPC")) {
        if (const auto* flag = std::get_if<bool>(&remote_xpc->value)) {
          service.uses_remote_xpc = *flag;
        }
      }
    }
    services.insert_or_assign(name, std::move(service));
  }
  return services;
}

// Messages queued for one of our streams, handed to nghttp2 one per DATA frame (a message above
// the frame size spans several).
struct Outbound {
  std::deque<Bytes> messages;
  std::size_t offset = 0;
};

}  // namespace

const XpcUuid& host_uuid() {
  // Made once per process and then kept; if the random source fails, the exception leaves the
  // static unset and the next call tries again.
  static const XpcUuid kUuid = [] {
    XpcUuid u;
    if (RAND_bytes(u.bytes.data(), static_cast<int>(u.bytes.size())) != 1) {
      throw std::runtime_error("service discovery: the system's random source failed");
    }
    // The masks keep the random low bits: 0xAB becomes 0x4B here, and 0xFF becomes 0xBF below.
    u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0f) | 0x40);  // version 4
    u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
    return u;
  }();
  return kUuid;
}

// Services is empty, as this side offers none; the phone's answer is recognised by the same
// MessageType in on_message().
XpcMessage client_handshake(const XpcUuid& uuid) {
  XpcValue::Dictionary properties{{"RemoteXPCVersionFlags", kRemoteXpcVersionFlags},
                                  {"SensitivePropertiesVisible", true}};
  XpcValue::Dictionary body{{"MessageType", "Handshake"},
                            {"MessagingProtocolVersion", kMessagingProtocolVersion},
                            {"UUID", uuid},
                            {"Properties", std::move(properties)},
                            {"Services", XpcValue::Dictionary{}}};
  return {xpc_flags::kAlwaysSet | xpc_flags::kDataPresent, kHandshakeMessageId, std::move(body)};
}

// The state of one connection. nghttp2 holds its address as user data, so it is neither copied nor
// moved. Only connected is atomic; the other members have no synchronisation, so whatever touches
// them has to run on the same thread or strand as the reader.
struct RsdConnection::Session {
  explicit Session(std::unique_ptr<ByteStream> s) : stream(std::move(s)) {}
  ~Session() { nghttp2_session_del(h2); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  std::unique_ptr<ByteStream> stream;
  nghttp2_session* h2 = nullptr;
  std::map<std::int32_t, Bytes> inbound;  // per stream: the start of an incomplete message
  std::map<std::int32_t, Outbound> outbound;
  XpcUuid uuid;                 // announced in our handshake
  bool phone_settings = false;  // the phone's first SETTINGS arrived
  bool announced = false;       // our handshake is queued
  std::optional<XpcValue> peer_info;
  std::exception_ptr callback_failure;  // thrown inside an nghttp2 callback
  std::string h2_error;                 // nghttp2's account of a protocol error
  std::optional<std::string> ended;     // why the phone ended the session
  std::size_t header_block = 0;         // bytes of the header block being received
  std::array<std::uint8_t, 16 * 1024> read_buffer{};
  std::atomic<bool> connected{false};
  bool closed = false;
  bool timed_out = false;
  // Set when the attempt ends, successful or not; it disarms the timer's handler and makes
  // on_message() drop what follows.
  bool handshake_done = false;

  void start();
  void queue(std::int32_t stream_id, const XpcMessage& message);
  void feed(ByteView data);
  Bytes pending();
  asio::awaitable<void> flush();
  void check_open() const;
  std::string end_reason() const;
  asio::awaitable<void> handshake();

  void deliver(std::int32_t stream_id, ByteView data);
  void on_message(XpcMessage message);
};

namespace {

using Session = RsdConnection::Session;

Session& of(void* user_data) {
  return *static_cast<Session*>(user_data);
}

// Gives nghttp2 the next bytes of the front message. With 16384 bytes asked for at a time, a
// message of 40000 goes out as 16384, 16384 and 7232. An empty queue defers the stream until
// queue() resumes it; the end-of-stream flag is never set, so our side stays open.
ssize_t read_outbound(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buf,
                      std::size_t length, std::uint32_t*, nghttp2_data_source*, void* user_data) {
  auto& out = of(user_data).outbound[stream_id];
  if (out.messages.empty()) return NGHTTP2_ERR_DEFERRED;
  const Bytes& front = out.messages.front();
  const std::size_t n = std::min(length, front.size() - out.offset);
  std::copy_n(front.begin() + static_cast<std::ptrdiff_t>(out.offset), n, buf);
  out.offset += n;
  if (out.offset == front.size()) {
    out.messages.pop_front();
    out.offset = 0;
  }
  return static_cast<ssize_t>(n);
}

int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                  std::size_t length, void* user_data) {
  auto& session = of(user_data);
  try {
    session.deliver(stream_id, ByteView(data, length));
    return 0;
  } catch (...) {
    // An exception must not unwind through the C library, so it is kept for feed() to rethrow.
    session.callback_failure = std::current_exception();
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
}

// nghttp2 decodes header blocks as they arrive and itself refuses a long run of CONTINUATION
// frames; the block as a whole is bounded here.
int on_begin_frame(nghttp2_session*, const nghttp2_frame_hd* hd, void* user_data) {
  auto& session = of(user_data);
  if (hd->type == NGHTTP2_HEADERS || hd->type == NGHTTP2_PUSH_PROMISE) {
    // A new block starts the count; CONTINUATION frames add to it. The lengths come from the frame
    // headers, so a block over the limit is refused before the payload of the frame that exceeds
    // it is processed.
    session.header_block = hd->length;
  } else if (hd->type == NGHTTP2_CONTINUATION) {
    session.header_block += hd->length;
  } else {
    return 0;
  }
  if (session.header_block > kRsdMaxHeaderBlock) {
    session.callback_failure = std::make_exception_ptr(
        std::runtime_error("service discovery: the phone sent an oversized HTTP/2 header block"));
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  // A SETTINGS frame with ACK only confirms ours and says nothing of the phone's own.
  if (frame->hd.type == NGHTTP2_SETTINGS && !(frame->hd.flags & NGHTTP2_FLAG_ACK)) {
    of(user_data).phone_settings = true;
  } else if (frame->hd.type == NGHTTP2_GOAWAY) {
    // Only noted here; check_open() turns it into a failure once the pending frames are written.
    of(user_data).ended = "the phone ended the HTTP/2 session (GOAWAY, error " +
                          std::to_string(frame->goaway.error_code) + ")";
  }
  return 0;
}

int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code,
                    void* user_data) {
  auto& session = of(user_data);
  // A reason already noted is kept, so streams that close after a GOAWAY do not hide it. Other
  // streams may close without ending the session.
  if ((stream_id == kRootStream || stream_id == kReplyStream) && !session.ended) {
    session.ended = "the phone closed HTTP/2 stream " + std::to_string(stream_id) + " (error " +
                    std::to_string(error_code) + ")";
  }
  return 0;
}

// Our own GOAWAY carries nghttp2's reason for ending the session (e.g. "DATA: stream not opened").
int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  auto& session = of(user_data);
  if (frame->hd.type == NGHTTP2_GOAWAY && session.h2_error.empty()) {
    const auto& goaway = frame->goaway;
    session.h2_error =
        goaway.opaque_data_len > 0
            ? std::string(reinterpret_cast<const char*>(goaway.opaque_data), goaway.opaque_data_len)
            : "protocol error " + std::to_string(goaway.error_code);
  }
  return 0;
}

int on_error(nghttp2_session*, int, const char* message, std::size_t length, void* user_data) {
  of(user_data).h2_error.assign(message, length);
  return 0;
}

// nghttp2 copies the callbacks when the session is created, so this object may go at the end of
// start(); the same holds for Options.
struct Callbacks {
  Callbacks() {
    if (nghttp2_session_callbacks_new(&ptr) != 0) throw std::bad_alloc();
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(ptr, on_data_chunk);
    nghttp2_session_callbacks_set_on_begin_frame_callback(ptr, on_begin_frame);
    nghttp2_session_callbacks_set_on_frame_recv_callback(ptr, on_frame_recv);
    nghttp2_session_callbacks_set_on_frame_send_callback(ptr, on_frame_send);
    nghttp2_session_callbacks_set_on_stream_close_callback(ptr, on_stream_close);
    nghttp2_session_callbacks_set_error_callback2(ptr, on_error);
  }
  ~Callbacks() { nghttp2_session_callbacks_del(ptr); }
  Callbacks(const Callbacks&) = delete;
  Callbacks& operator=(const Callbacks&) = delete;
  nghttp2_session_callbacks* ptr = nullptr;
};

struct Options {
  Options() {
    if (nghttp2_option_new(&ptr) != 0) throw std::bad_alloc();
    // The phone's streams carry XPC, not HTTP requests: no pseudo-headers to check.
    nghttp2_option_set_no_http_messaging(ptr, 1);
    // Pushed streams are refused.
    nghttp2_option_set_max_reserved_remote_streams(ptr, 0);
  }
  ~Options() { nghttp2_option_del(ptr); }
  Options(const Options&) = delete;
  Options& operator=(const Options&) = delete;
  nghttp2_option* ptr = nullptr;
};

void check_h2(int rv, std::string_view what) {
  if (rv < 0) fail(std::string(what) + ": " + nghttp2_strerror(rv));
}

}  // namespace

void Session::start() {
  Callbacks callbacks;
  Options options;
  check_h2(nghttp2_session_client_new2(&h2, callbacks.ptr, this, options.ptr), "HTTP/2 session");
}

// The stream must be open and deferred, or resuming it fails. It defers when pending() finds its
// queue empty, so pending() has to run between two messages queued for one stream.
void Session::queue(std::int32_t stream_id, const XpcMessage& message) {
  auto& out = outbound[stream_id];
  out.messages.push_back(encode_xpc_message(message));
  check_h2(nghttp2_session_resume_data(h2, stream_id), "resume stream");
}

// Puts messages back together, as they need not match DATA frames. With messages of 100 and 60
// bytes and 130 arrived, the first is decoded, the 30 left over are short of 60, and they wait in
// inbound for the next chunk. Data on other streams is ignored.
void Session::deliver(std::int32_t stream_id, ByteView data) {
  if (stream_id != kRootStream && stream_id != kReplyStream) return;
  auto& buffer = inbound[stream_id];
  buffer.insert(buffer.end(), data.begin(), data.end());
  std::size_t used = 0;
  for (;;) {
    // Refuses a message above kXpcMaxBody as soon as its header is in, so a stream never
    // buffers more than one largest message and one frame.
    ByteView rest = ByteView(buffer).subspan(used);
    auto size = xpc_message_size(rest);
    if (!size || rest.size() < *size) break;
    auto message = decode_xpc_message(rest.first(*size));
    used += *size;
    on_message(std::move(message));
  }
  // Erased once, after the loop: rest is a view into the buffer.
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(used));
}

void Session::on_message(XpcMessage message) {
  // Bodiless answers to the handshake and anything after the peer info carry nothing we use.
  if (handshake_done || peer_info || !message.body) return;
  const auto* type = message.body->find("MessageType");
  if (type && *type == XpcValue("Handshake")) peer_info = std::move(*message.body);
}

void Session::feed(ByteView data) {
  auto rv = nghttp2_session_mem_recv(h2, data.data(), data.size());
  // Looked at before rv, which would only say that a callback failed.
  if (callback_failure) std::rethrow_exception(callback_failure);
  if (rv < 0)
    fail("HTTP/2: " + (h2_error.empty() ? nghttp2_strerror(static_cast<int>(rv)) : h2_error));
}

Bytes Session::pending() {
  Bytes out;
  for (;;) {
    const std::uint8_t* data = nullptr;
    auto n = nghttp2_session_mem_send(h2, &data);
    if (n < 0) fail(std::string("HTTP/2: ") + nghttp2_strerror(static_cast<int>(n)));
    if (n == 0) break;
    // The bytes belong to nghttp2 and last only until the next call, so they are copied.
    out.insert(out.end(), data, data + n);
  }
  return out;
}

asio::awaitable<void> Session::flush() {
  Bytes out = pending();
  if (!out.empty()) co_await stream->write(out);
}

std::string Session::end_reason() const {
  if (ended) return *ended;
  if (!h2_error.empty()) return "HTTP/2: " + h2_error;
  return "the HTTP/2 session ended";
}

void Session::check_open() const {
  // nghttp2 stops wanting input once it has ended the session itself, which is how protocol errors
  // it detects show up here.
  if (ended || !nghttp2_session_want_read(h2)) fail(end_reason());
}

asio::awaitable<void> Session::handshake() {
  start();
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kConnectionWindow)},
  };
  check_h2(nghttp2_submit_settings(h2, NGHTTP2_FLAG_NONE, settings, std::size(settings)),
           "SETTINGS");
  // SETTINGS sets the window of streams only; the connection's starts at 65535 and is raised by
  // 1048576 - 65535 = 983041.
  check_h2(nghttp2_submit_window_update(h2, NGHTTP2_FLAG_NONE, 0,
                                        kConnectionWindow - NGHTTP2_INITIAL_CONNECTION_WINDOW_SIZE),
           "WINDOW_UPDATE");

  // Each step is turned into frames before the next is submitted, so the frames go out in this
  // order rather than in nghttp2's (which sends every HEADERS before any DATA).
  nghttp2_data_provider provider{};
  provider.read_callback = read_outbound;
  // Pushed directly, not through queue(): the stream does not exist yet, so there is nothing to
  // resume.
  outbound[kRootStream].messages.push_back(
      encode_xpc_message({xpc_flags::kAlwaysSet, 0, XpcValue(XpcValue::Dictionary{})}));
  auto id = nghttp2_submit_request(h2, nullptr, nullptr, 0, &provider, nullptr);
  // Client streams are numbered 1, 3 and so on; outbound and deliver() rely on these two numbers.
  if (id != kRootStream) fail("could not open the root stream");
  Bytes out = pending();

  id = nghttp2_submit_request(h2, nullptr, nullptr, 0, &provider, nullptr);
  if (id != kReplyStream) fail("could not open the reply stream");
  auto step = pending();
  put_bytes(out, step);

  queue(kRootStream, {kControlFlags, 0, std::nullopt});
  step = pending();
  put_bytes(out, step);

  queue(kReplyStream, {xpc_flags::kInitHandshake | xpc_flags::kAlwaysSet, 0, std::nullopt});
  step = pending();
  put_bytes(out, step);
  co_await stream->write(out);

  while (!peer_info) {
    std::size_t n = co_await stream->read_some(read_buffer);
    if (n == 0) fail("the phone closed the connection before it listed its services");
    feed(ByteView(read_buffer.data(), n));
    // Sent once the phone's SETTINGS are in, after their acknowledgement, which nghttp2 puts
    // before any DATA; also when the same read carried the whole peer info, since the phone
    // only knows who we are from it.
    if (phone_settings && !announced && !ended && nghttp2_session_want_read(h2)) {
      queue(kRootStream, client_handshake(uuid));
      announced = true;
    }
    // Written before the check: on a protocol error this sends nghttp2's GOAWAY, from which
    // on_frame_send() can take the reason that check_open() reports.
    co_await flush();
    check_open();
  }
}

namespace {

// Keeps the connection serviced after the handshake: feeding and flushing let nghttp2 answer pings
// and settings and renew windows. The session is held by value, so it outlives an RsdConnection
// destroyed while a read waits.
asio::awaitable<void> run_reader(std::shared_ptr<Session> session) {
  std::string reason = "closed by us";
  try {
    while (!session->closed) {
      std::size_t n = co_await session->stream->read_some(session->read_buffer);
      if (n == 0) {
        reason = "the phone closed the connection";
        break;
      }
      session->feed(ByteView(session->read_buffer.data(), n));
      co_await session->flush();
      session->check_open();
    }
  } catch (const std::exception& e) {
    // After our own close() the waiting read fails; that error is not the reason.
    if (!session->closed) reason = e.what();
  }
  session->connected = false;
  session->stream->close();
  logging::log().info("Service discovery connection ended: {}", reason);
}

}  // namespace

asio::awaitable<std::shared_ptr<RsdConnection>> RsdConnection::open(
    std::unique_ptr<ByteStream> stream, std::chrono::milliseconds timeout, XpcUuid uuid) {
  auto executor = co_await asio::this_coro::executor;
  auto session = std::make_shared<Session>(std::move(stream));
  session->uuid = uuid;

  // The timer ends a silent handshake by closing the stream under it.
  asio::steady_timer timer(executor, timeout);
  auto on_timeout = [session](boost::system::error_code ec) {
    // A cancelled timer arrives with ec set; handshake_done covers an expiry that was already
    // queued when cancel() came.
    if (ec || session->handshake_done) return;
    session->timed_out = true;
    session->stream->close();
  };
  timer.async_wait(std::move(on_timeout));

  std::exception_ptr failure;
  try {
    co_await session->handshake();
  } catch (...) {
    // Kept, not thrown, so that the timer is cancelled and a timeout is told apart first.
    failure = std::current_exception();
  }
  session->handshake_done = true;
  timer.cancel();
  // Tested before failure, because the timer's close() makes the handshake fail with a mere abort
  // error. It applies even to a handshake that finished, as its stream is closed.
  if (session->timed_out) {
    session->stream->close();
    throw boost::system::system_error(
        asio::error::timed_out,
        "service discovery: no handshake answer within " + std::to_string(timeout.count()) + " ms");
  }
  if (failure) {
    session->stream->close();
    std::rethrow_exception(failure);
  }

  XpcValue peer_info = std::move(*session->peer_info);
  session->peer_info.reset();
  // Set before the reader is spawned, as the reader clears it when it ends. The reader starts only
  // now because it uses the same stream and read_buffer as the handshake.
  session->connected = true;
  asio::co_spawn(executor, run_reader(session), asio::detached);
  co_return std::shared_ptr<RsdConnection>(new RsdConnection(session, std::move(peer_info)));
}

// services_ is parsed from the member, as the parameter has been moved from, so peer_info_ has to
// be declared before it.
RsdConnection::RsdConnection(std::shared_ptr<Session> session, XpcValue peer_info)
    : session_(std::move(session)),
      peer_info_(std::move(peer_info)),
      services_(parse_services(peer_info_)) {}

RsdConnection::~RsdConnection() {
  close();
}

std::optional<RsdService> RsdConnection::service(std::string_view name) const {
  // The exact name wins; otherwise "a.b" is looked up as "a.b.shim.remote".
  if (auto it = services_.find(name); it != services_.end()) return it->second;
  std::string shim(name);
  shim += kShimSuffix;
  if (auto it = services_.find(shim); it != services_.end()) return it->second;
  return std::nullopt;
}

const XpcValue& RsdConnection::peer_info() const {
  return peer_info_;
}

bool RsdConnection::connected() const {
  return session_->connected.load();
}

void RsdConnection::close() {
  if (session_->closed) return;
  // Set before the stream is closed, so that the woken reader sees the end as ours. A second call,
  // such as the destructor's after an explicit close(), returns above.
  session_->closed = true;
  session_->connected = false;
  session_->stream->close();
}

}  // namespace pexora::devtunnel
