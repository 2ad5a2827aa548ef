/*
 * Plays the phone's side of a RemoteXPC handshake over HTTP/2 for tests and notes where the client
 * departs from the expected order. Each accepted socket gets a thread running an nghttp2 server
 * session, whose callbacks turn HEADERS frames and decoded XPC messages into events checked
 * against kHandshakeSteps. When the last step is done, attach registers the client under its
 * tunnel and the list of services is sent. The connection threads, the acceptor and the tests
 * share counters and lists guarded by one mutex. Options are read without it, so they must not
 * change once the server runs.
 */
#include "devtunnel/tests/fakes/fake_rsd.hpp"

#include <fcntl.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <optional>
#include <stdexcept>

namespace pexora::devtunnel::testing {

namespace {

constexpr std::string_view kEntitlement = "com.apple.mobile.lockdown.remote.trusted";

// The client's handshake, frame by frame, in the order newer phones insist on.
enum class Body { none, empty_dictionary, handshake };
// For HEADERS steps only the stream is compared; `flags` and `body` matter for messages alone.
// `what` completes the sentence "expected ..." in a reported problem.
struct Step {
  bool is_headers;
  std::int32_t stream;
  std::uint32_t flags;
  Body body;
  const char* what;
};
constexpr Step kHandshakeSteps[] = {
    {true, 1, 0, Body::none, "HEADERS on stream 1"},
    {false, 1, 0x1, Body::empty_dictionary, "an empty dictionary with flags 0x1 on stream 1"},
    {true, 3, 0, Body::none, "HEADERS on stream 3"},
    {false, 1, 0x201, Body::none, "a bodiless message with flags 0x201 on stream 1"},
    {false, 3, 0x400001, Body::none, "a bodiless message with flags 0x400001 on stream 3"},
    {false, 1, 0x101, Body::handshake,
     "the client's Handshake message with flags 0x101 on stream 1"},
};

// The client's Handshake dictionary as a current client sends it (pymobiledevice3,
// pymobiledevice3/remote/remotexpc.py send_device_handshake: message 1 on the root stream).
// Empty when `message` is one, else what differs; `uuid` receives the client's UUID.
std::string check_client_handshake(const XpcMessage& message, XpcUuid& uuid) {
  // The returned text is appended to "the client's Handshake message has ", so message id 2 reads
  // "... has message id 2".
  if (message.message_id != 1) return "message id " + std::to_string(message.message_id);
  const auto* entries =
      message.body ? std::get_if<XpcValue::Dictionary>(&message.body->value) : nullptr;
  if (!entries) return "no dictionary";
  const auto* sent_uuid = message.body->find("UUID");
  if (!sent_uuid || !std::holds_alternative<XpcUuid>(sent_uuid->value)) return "no UUID";
  uuid = std::get<XpcUuid>(sent_uuid->value);
  // The client's own UUID goes into the expected dictionary, so any UUID passes as long as it has
  // the right type.
  const XpcValue::Dictionary expected{
      {"MessageType", "Handshake"},
      {"MessagingProtocolVersion", std::uint64_t{7}},
      {"UUID", uuid},
      {"Properties",
       XpcValue::Dictionary{{"RemoteXPCVersionFlags", std::uint64_t{0x0100000000000006}},
                            {"SensitivePropertiesVisible", true}}},
      {"Services", XpcValue::Dictionary{}},
  };
  // Comparing sizes first catches extra entries, which the loop over the expected keys would not
  // notice. In the loop, a missing key is reported like a changed one, as "a different Services"
  // for example.
  if (entries->size() != expected.size()) return std::to_string(entries->size()) + " entries";
  for (const auto& [key, value] : expected) {
    const XpcValue* sent = message.body->find(key);
    if (!sent || *sent != value) return "a different " + key;
  }
  return {};
}

XpcValue make_peer_info(const FakeRsdOptions& options, const std::vector<std::string>& names) {
  XpcValue::Dictionary services;
  for (const auto& name : names) {
    // `services` takes precedence when a name is in both maps; a name in neither makes at() throw.
    auto port =
        options.services.count(name) ? options.services.at(name) : options.image_services.at(name);
    XpcValue::Dictionary properties;
    if (name == "com.apple.instruments.dtservicehub") {
      properties = {{"Features", XpcValue::Array{"com.apple.dt.profile"}},
                    {"ServiceVersion", std::int64_t{1}}};
    } else {
      properties = {{"ServiceVersion", std::int64_t{1}}, {"UsesRemoteXPC", true}};
    }
    // The port travels as a decimal string, not as a number: 50001 is sent as "50001".
    services.emplace_back(name, XpcValue::Dictionary{{"Entitlement", std::string(kEntitlement)},
                                                     {"Port", std::to_string(port)},
                                                     {"Properties", properties}});
  }
  // Raw entries are appended exactly as the test gave them, whatever `names` holds, and so do not
  // show up in listings().
  services.insert(services.end(), options.raw_services.begin(), options.raw_services.end());
  XpcUuid uuid;
  // A fixed UUID, bytes 0xA0 to 0xAF, the same on each connection.
  for (std::uint8_t i = 0; i < 16; ++i) uuid.bytes[i] = static_cast<std::uint8_t>(0xA0 + i);
  return XpcValue::Dictionary{
      {"MessageType", "Handshake"},
      {"MessagingProtocolVersion", std::uint64_t{5}},
      {"Properties", XpcValue::Dictionary{{"BuildVersion", "21E219"},
                                          {"OSVersion", options.os_version},
                                          {"ProductName", "iPhone OS"},
                                          {"ProductType", options.product_type},
                                          {"UniqueDeviceID", options.unique_device_id}}},
      {"Services", services},
      {"UUID", uuid},
  };
}

// `message` may be null only for HEADERS. The wording follows the `what` texts, so that the
// expected and the actual event read alike in a problem.
std::string describe(bool is_headers, std::int32_t stream, const XpcMessage* message) {
  if (is_headers) return "HEADERS on stream " + std::to_string(stream);
  char flags[16];
  std::snprintf(flags, sizeof flags, "0x%x", message->flags);
  std::string body = !message->body                                       ? "bodiless message"
                     : *message->body == XpcValue(XpcValue::Dictionary{}) ? "empty dictionary"
                                                                          : "message with a body";
  return "a " + body + " with flags " + flags + " on stream " + std::to_string(stream);
}

}  // namespace

// One accepted connection: an nghttp2 server session over a blocking socket.
struct FakeRsdConnection {
  FakeRsdConnection(FakeRsdServer& s, int socket, int through)
      : server(s), fd(socket), tunnel(through) {}
  // nghttp2 keeps a pointer to this object as user data and the destructor deletes the session, so
  // a copy would delete it twice.
  FakeRsdConnection(const FakeRsdConnection&) = delete;
  FakeRsdConnection& operator=(const FakeRsdConnection&) = delete;

  FakeRsdServer& server;
  // Borrowed from serve, which closes it once this object is gone.
  int fd;
  int tunnel;
  nghttp2_session* h2 = nullptr;
  // Bytes received per stream that do not yet form a complete XPC message.
  std::map<std::int32_t, Bytes> inbound;
  // Encoded messages waiting per stream; read_outbound consumes them.
  std::map<std::int32_t, std::deque<Bytes>> outbound;
  // Index of the next expected entry in kHandshakeSteps; equal to its length once the handshake is
  // complete.
  std::size_t step = 0;
  std::string problem;
  std::string h2_error;

  ~FakeRsdConnection() { nghttp2_session_del(h2); }

  static FakeRsdConnection& of(void* user_data) {
    return *static_cast<FakeRsdConnection*>(user_data);
  }

  // Called by nghttp2 while flush collects output. A 40000-byte message read with a `length` of
  // 16384 leaves in parts of 16384, 16384 and 7232 bytes. An empty queue defers the stream, which
  // stays open without an end flag, and nghttp2 asks again only after nghttp2_session_resume_data.
  // Code that queues messages after the response has begun must therefore call that.
  static ssize_t read_outbound(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buf,
                               std::size_t length, std::uint32_t*, nghttp2_data_source*,
                               void* user_data) {
    auto& queue = of(user_data).outbound[stream_id];
    if (queue.empty()) return NGHTTP2_ERR_DEFERRED;
    Bytes& front = queue.front();
    const std::size_t n = std::min(length, front.size());
    std::copy_n(front.begin(), n, buf);
    front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(n));
    if (front.empty()) queue.pop_front();
    return static_cast<ssize_t>(n);
  }

  // Checks one event of the handshake; false (with the problem recorded) when it is wrong.
  bool expect(bool is_headers, std::int32_t stream, const XpcMessage* message) {
    if (step >= std::size(kHandshakeSteps)) return true;  // past the handshake: anything goes
    const Step& want = kHandshakeSteps[step];
    bool ok = want.is_headers == is_headers && want.stream == stream;
    // For the handshake step only the flags are compared here; its content is checked below, where
    // a more exact problem can be given.
    if (ok && !is_headers) {
      ok = message->flags == want.flags &&
           (want.body == Body::empty_dictionary ? message->body == XpcValue(XpcValue::Dictionary{})
            : want.body == Body::none           ? !message->body
                                                : true);
    }
    if (!ok) {
      problem =
          std::string("expected ") + want.what + ", got " + describe(is_headers, stream, message);
      return false;
    }
    XpcUuid uuid;
    if (want.body == Body::handshake) {
      if (auto wrong = check_client_handshake(*message, uuid); !wrong.empty()) {
        problem = "the client's Handshake message has " + wrong;
        return false;
      }
    }
    ++step;
    const bool burst = server.options_.burst_opening;
    // In burst mode the answer is queued after the fifth of the six steps, before the client's
    // Handshake message has been handled. Otherwise it waits for the sixth, so that attach can
    // first deal with an older peer on the same tunnel.
    if (burst && step + 1 == std::size(kHandshakeSteps)) answer(server.listed_names());
    if (step == std::size(kHandshakeSteps)) {
      auto names = server.attach(fd, tunnel, uuid);
      if (!burst) answer(names);
    }
    return true;
  }

  void answer(const std::vector<std::string>& names) {
    // This is how much the client currently lets the phone send on the whole connection. HTTP/2
    // starts it at 65535 bytes, so the client must have sent a WINDOW_UPDATE by now. The problem
    // is noted but the answer still goes out.
    if (nghttp2_session_get_remote_window_size(h2) < 1024 * 1024) {
      problem = "the client did not raise the connection window to 1 MiB";
    }
    const FakeRsdOptions& options = server.options_;
    outbound[1].push_back(encode_xpc_message(
        {xpc_flags::kAlwaysSet | xpc_flags::kDataPresent, 0, make_peer_info(options, names)}));
    // Both streams share one provider, because read_outbound picks the queue by stream id. Nothing
    // is queued for stream 3, so it gets response headers and then stays open. These calls only
    // queue frames; flush sends them.
    nghttp2_data_provider provider{};
    provider.read_callback = read_outbound;
    nghttp2_submit_response(h2, 1, nullptr, 0, &provider);
    nghttp2_submit_response(h2, 3, nullptr, 0, &provider);
    nghttp2_submit_ping(h2, NGHTTP2_FLAG_NONE, nullptr);
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    auto& self = of(user_data);
    // A failure code returned here makes nghttp2_session_mem_recv fail, which ends run with the
    // problem expect has stored.
    if (frame->hd.type == NGHTTP2_HEADERS) {
      return self.expect(true, frame->hd.stream_id, nullptr) ? 0 : NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    if (frame->hd.type == NGHTTP2_PING && (frame->hd.flags & NGHTTP2_FLAG_ACK)) {
      // A test thread may be waiting on this counter, hence the lock and the notification.
      std::lock_guard lock(self.server.mutex_);
      ++self.server.ping_acks_;
      self.server.changed_.notify_all();
    }
    return 0;
  }

  static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id,
                           const std::uint8_t* data, std::size_t length, void* user_data) {
    auto& self = of(user_data);
    auto& buffer = self.inbound[stream_id];
    buffer.insert(buffer.end(), data, data + length);
    try {
      // DATA chunks do not follow message boundaries: one chunk may complete several messages or
      // just part of one. The loop takes out whole messages and leaves the rest in the stream's
      // buffer for the next chunk.
      for (;;) {
        auto size = xpc_message_size(buffer);
        if (!size || buffer.size() < *size) return 0;
        auto message = decode_xpc_message(ByteView(buffer).first(*size));
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*size));
        if (!self.expect(false, stream_id, &message)) return NGHTTP2_ERR_CALLBACK_FAILURE;
      }
    } catch (const CodecError& e) {
      self.problem = std::string("undecodable XPC: ") + e.what();
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
  }

  // Only stores the text and lets the session go on; run decides whether it matters. A later error
  // overwrites an earlier one.
  static int on_error(nghttp2_session*, int, const char* message, std::size_t length,
                      void* user_data) {
    of(user_data).h2_error.assign(message, length);
    return 0;
  }

  // Sends everything pending in one write, as a phone's TCP stack sends a burst.
  bool flush() {
    Bytes pending;
    for (;;) {
      const std::uint8_t* data = nullptr;
      // The pointer is valid only until the next call, so the bytes are copied at once. Zero means
      // nothing is left to send.
      auto n = nghttp2_session_mem_send(h2, &data);
      if (n < 0) return false;
      if (n == 0) break;
      pending.insert(pending.end(), data, data + n);
    }
    for (std::size_t sent = 0; sent < pending.size();) {
      auto w = ::send(fd, pending.data() + sent, pending.size() - sent, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      sent += static_cast<std::size_t>(w);
    }
    return true;
  }

  void run() {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk);
    nghttp2_session_callbacks_set_error_callback2(callbacks, on_error);
    nghttp2_option* option = nullptr;
    nghttp2_option_new(&option);
    // Turns off nghttp2's HTTP message rules, since the streams are mere carriers for XPC: the
    // responses submitted in answer have no header fields, not even :status.
    nghttp2_option_set_no_http_messaging(option, 1);
    nghttp2_session_server_new2(&h2, callbacks, this, option);
    nghttp2_option_del(option);
    // The session has its own copy of the callbacks and options, so both can be released now.
    nghttp2_session_callbacks_del(callbacks);

    nghttp2_submit_settings(h2, NGHTTP2_FLAG_NONE, nullptr, 0);
    // In burst mode SETTINGS are held until the client's first bytes have been processed, and then
    // leave in the same write as whatever those bytes caused.
    if (!server.options_.burst_opening && !flush()) return;
    std::array<std::uint8_t, 16 * 1024> buffer;
    for (;;) {
      auto n = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // Hanging up is a problem only before the handshake is complete. A drop_all during the
        // handshake ends up here too and is reported in the same way.
        if (step < std::size(kHandshakeSteps) && problem.empty()) {
          problem = std::string("the client hung up while the phone expected ") +
                    kHandshakeSteps[step].what;
        }
        return;
      }
      auto rv = nghttp2_session_mem_recv(h2, buffer.data(), static_cast<std::size_t>(n));
      if (rv < 0) {
        // A callback that failed has already stored the cause, which says more than the general
        // HTTP/2 error.
        if (problem.empty()) {
          problem = rv == NGHTTP2_ERR_BAD_CLIENT_MAGIC ? "no HTTP/2 client preface"
                                                       : "HTTP/2: " + h2_error;
        }
        return;
      }
      // Flushed before the error test below, so that the client still receives any RST_STREAM or
      // GOAWAY nghttp2 has queued in response.
      if (!flush()) return;
      if (!h2_error.empty() && step < std::size(kHandshakeSteps)) {
        problem = "HTTP/2: " + h2_error;
        return;
      }
      // Both are false once the session is over, for instance after a GOAWAY.
      if (!nghttp2_session_want_read(h2) && !nghttp2_session_want_write(h2)) return;
    }
  }
};

FakeRsdServer::FakeRsdServer(int listen_fd, FakeRsdOptions options)
    : options_(std::move(options)), listen_fd_(listen_fd) {
  ::fcntl(listen_fd_, F_SETFL, ::fcntl(listen_fd_, F_GETFL) | O_NONBLOCK);
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("FakeRsdServer: pipe");
  // Started last, because the thread polls the pipe created above.
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeRsdServer::~FakeRsdServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  [[maybe_unused]] auto ignored = ::write(stop_pipe_[1], "x", 1);
  // The acceptor is joined first so that `threads_` stops growing. drop_all then wakes the
  // connection threads out of recv, without which the joins below could wait for as long as a
  // client stays connected.
  acceptor_.join();
  drop_all();
  for (auto& thread : threads_) thread.join();
  ::close(listen_fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
}

void FakeRsdServer::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    // After EINTR both `revents` are still zero from the initialisation, so the loop simply polls
    // again.
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents) return;
    if (!fds[0].revents) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    // Counts from 1 and includes connections that are reset, so a 1 in `resets` means the first
    // connection.
    ++connections_;
    // A reset also renews `last_close_`. With a window of 100 ms and a close at 0, attempts at 60
    // and 120 ms are both reset, and one at 230 ms gets through. Before the first close nothing is
    // too soon.
    const bool too_soon = options_.resets_within.count() > 0 && last_close_ &&
                          std::chrono::steady_clock::now() - *last_close_ < options_.resets_within;
    if (too_soon || options_.resets.count(connections_)) {
      // An abortive close: the client reads a reset.
      linger abort{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      ::close(fd);
      ++resets_;
      last_close_ = std::chrono::steady_clock::now();
      changed_.notify_all();
      continue;
    }
    open_fds_.insert(fd);
    // Without a `tunnel` function each connection gets a number of its own, -3 for the third, so
    // none of them ever replaces another. The function runs with the mutex held and must not call
    // back into the server's locking methods.
    int tunnel = options_.tunnel ? options_.tunnel() : -connections_;
    threads_.emplace_back([this, fd, tunnel] { serve(fd, tunnel); });
    changed_.notify_all();
  }
}

void FakeRsdServer::serve(int fd, int tunnel) {
  std::string problem;
  {
    // The inner scope destroys the nghttp2 session before the socket is closed.
    FakeRsdConnection connection(*this, fd, tunnel);
    connection.run();
    problem = std::move(connection.problem);
  }
  std::lock_guard lock(mutex_);
  if (!problem.empty()) problems_.push_back(std::move(problem));
  // The entry keeps its UUID so that a later connection on the tunnel can be compared with it;
  // only the descriptor is forgotten. If a newer connection has taken the entry over, its
  // descriptor differs and it is left alone.
  for (auto& [tunnel, peer] : peers_) {
    if (peer.fd == fd) peer.fd = -1;
  }
  open_fds_.erase(fd);
  ::close(fd);
  last_close_ = std::chrono::steady_clock::now();
  changed_.notify_all();
}

// Registers a client that has completed the handshake and returns the names to list. An open
// predecessor on the same tunnel is shut down, and its own thread closes it. If the UUID is A,
// then A again, then B, only the third connection counts as a reattach.
std::vector<std::string> FakeRsdServer::attach(int fd, int tunnel, const XpcUuid& uuid) {
  bool reattach = false;
  std::vector<std::string> names;
  {
    std::lock_guard lock(mutex_);
    uuids_.push_back(uuid);
    if (auto it = peers_.find(tunnel); it != peers_.end()) {
      if (it->second.fd >= 0) {
        ::shutdown(it->second.fd, SHUT_RDWR);
        ++replaced_;
      }
      reattach = !(it->second.uuid == uuid);
      if (reattach) ++reattaches_;
    }
    peers_[tunnel] = {fd, uuid};
  }
  // Called without the mutex, so the callback may use the server's public methods. It runs before
  // the names are collected and answered.
  if (reattach) options_.close_listeners();
  names = listed_names();
  std::lock_guard lock(mutex_);
  listings_.push_back(names);
  changed_.notify_all();
  return names;
}

// Takes no lock, because it reads only options; attach and expect call it with the mutex free.
// Names from `image_services` are added only while image_mounted() returns true, which is asked
// anew each time.
std::vector<std::string> FakeRsdServer::listed_names() const {
  std::vector<std::string> names;
  for (const auto& entry : options_.services) names.push_back(entry.first);
  if (options_.image_mounted()) {
    for (const auto& entry : options_.image_services) names.push_back(entry.first);
  }
  return names;
}

// One entry per completed handshake, in order. In burst mode the names actually sent were
// collected slightly earlier than those noted here.
std::vector<std::vector<std::string>> FakeRsdServer::listings() const {
  std::lock_guard lock(mutex_);
  return listings_;
}

std::vector<XpcUuid> FakeRsdServer::client_uuids() const {
  std::lock_guard lock(mutex_);
  return uuids_;
}

int FakeRsdServer::resets() const {
  std::lock_guard lock(mutex_);
  return resets_;
}

int FakeRsdServer::replaced() const {
  std::lock_guard lock(mutex_);
  return replaced_;
}

int FakeRsdServer::reattaches() const {
  std::lock_guard lock(mutex_);
  return reattaches_;
}

int FakeRsdServer::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

int FakeRsdServer::open_connections() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(open_fds_.size());
}

int FakeRsdServer::ping_acks() const {
  std::lock_guard lock(mutex_);
  return ping_acks_;
}

// serve adds a problem in the same locked step that removes the connection, so a problem is
// visible here only after its connection has ended.
std::vector<std::string> FakeRsdServer::handshake_problems() const {
  std::lock_guard lock(mutex_);
  return problems_;
}

// Waits for exactly `count`, so a number that is reached and left again before this thread wakes
// can be missed. The ping wait below accepts any higher number, as that counter only rises.
bool FakeRsdServer::wait_for_open_connections(int count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout,
                           [&] { return static_cast<int>(open_fds_.size()) == count; });
}

bool FakeRsdServer::wait_for_ping_acks(int count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return ping_acks_ >= count; });
}

void FakeRsdServer::drop_all() {
  std::lock_guard lock(mutex_);
  // Only shuts the sockets down; the entries leave `open_fds_` when each serve thread finishes.
  for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
}

}  // namespace pexora::devtunnel::testing
