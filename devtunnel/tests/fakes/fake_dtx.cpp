/*
 * Plays the phone's end of a DTX conversation for tests, with one blocking thread per client. The
 * acceptor thread hands each socket to serve, whose Session sends its capabilities, then reads
 * frames, reassembles messages and answers them by selector. A Session reaches the server's state
 * only through the two callbacks it is given, one adding an event and one changing the location.
 * Both take the server's mutex, which also guards the open sockets and the thread list. Shutdown
 * depends on its order: stop accepting, hang up the sockets, then join the threads.
 */
#include "devtunnel/tests/fakes/fake_dtx.hpp"

#include <fcntl.h>
#include <plist/plist.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <sstream>
#include <system_error>

#include "devtunnel/dtx.hpp"
#include "devtunnel/keyed_archive.hpp"
#include "devtunnel/location_simulation.hpp"

namespace pexora::devtunnel::testing {
namespace {

constexpr std::uint32_t kCapabilitiesIdentifier = 1;
constexpr std::string_view kCapabilitiesSelector = "_notifyOfPublishedCapabilities:";
constexpr std::string_view kRequestChannelSelector = "_requestChannelWithCode:identifier:";
constexpr std::string_view kSimulateSelector = "simulateLocationWithLatitude:longitude:";
constexpr std::string_view kStopSelector = "stopLocationSimulation";

// Reads exactly `n` bytes; false when the peer ends or fails the stream first.
bool read_exact(int fd, std::uint8_t* data, std::size_t n) {
  // With `n` zero this succeeds without touching the socket, which run needs for a header with no
  // extra bytes and for a message with no body.
  std::size_t filled = 0;
  while (filled < n) {
    ssize_t got = ::recv(fd, data + filled, n - filled, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    filled += static_cast<std::size_t>(got);
  }
  return true;
}

void write_all(int fd, const Bytes& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    // MSG_NOSIGNAL turns a send to a closed peer into an EPIPE error; without it SIGPIPE would by
    // default end the whole test process. The exception ends just this session, in serve.
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::system_error(errno, std::generic_category(), "fake DTX send");
    sent += static_cast<std::size_t>(n);
  }
}

// An archive that holds something other than a string gives an empty string, so such a selector
// matches no handler and ends in the "Unsupported message" reply.
std::string text_of(ByteView archived) {
  auto value = unarchive(archived);
  auto* text = std::get_if<std::string>(&value.value);
  return text ? *text : std::string();
}

// Both std::get calls throw when the argument is not an archived double, an integer included;
// serve catches that and closes the connection.
double double_of(const DtxAuxValue& aux) {
  auto value = unarchive(std::get<DtxBuffer>(aux).bytes);
  return std::get<double>(value.value);
}

// Lays out 32 little-endian bytes. The identifier, conversation index, channel and reply flag are
// repeated from `m` in each fragment; `index`, `count` and `length` describe the fragment itself.
void put_fragment_header(Bytes& out, const DtxMessage& m, std::uint16_t index, std::uint16_t count,
                         std::uint32_t length) {
  put_u32le(out, 0x1F3D5B79);
  put_u32le(out, static_cast<std::uint32_t>(kDtxHeaderSize));
  put_le(out, index, 2);
  put_le(out, count, 2);
  put_u32le(out, length);
  put_u32le(out, m.identifier);
  put_u32le(out, m.conversation_index);
  put_u32le(out, static_cast<std::uint32_t>(m.channel_code));
  put_u32le(out, m.expects_reply ? 1 : 0);
}

// `m` on the wire, split into fragments of `size` bytes of body when `size` is not zero: a
// header-only fragment 0 announcing the total, then the pieces.
Bytes encode_split(const DtxMessage& m, std::size_t size) {
  Bytes whole = encode_dtx_message(m);
  if (size == 0) return whole;
  const ByteView body = ByteView(whole).subspan(kDtxHeaderSize);
  // Rounds up, so the last piece may be short: a 250-byte body with `size` 100 gives (250 + 99) /
  // 100 = 3 pieces of 100, 100 and 50 bytes. `count` is then 4, because the header-only fragment 0
  // is counted too.
  const std::size_t pieces = (body.size() + size - 1) / size;
  const auto count = static_cast<std::uint16_t>(pieces + 1);
  Bytes out;
  put_fragment_header(out, m, 0, count, static_cast<std::uint32_t>(body.size()));
  for (std::size_t i = 0; i < pieces; ++i) {
    auto piece = body.subspan(i * size, std::min(size, body.size() - i * size));
    put_fragment_header(out, m, static_cast<std::uint16_t>(i + 1), count,
                        static_cast<std::uint32_t>(piece.size()));
    put_bytes(out, piece);
  }
  return out;
}

DtxMessage capabilities_message(bool expect_reply) {
  DtxMessage m;
  m.identifier = kCapabilitiesIdentifier;
  m.expects_reply = expect_reply;
  m.type = DtxMessageType::dispatch;
  m.payload = archive("_notifyOfPublishedCapabilities:");
  ArchiveValue::Dictionary capabilities = {
      {"com.apple.private.DTXBlockCompression", std::int64_t{2}},
      {"com.apple.private.DTXConnection", std::int64_t{1}},
      {std::string(kLocationSimulationChannel), std::int64_t{1}},
  };
  // The message has one argument, the archived dictionary, which is the same shape
  // describe_capabilities demands of the client's message.
  m.aux = {DtxBuffer{archive(capabilities)}};
  return m;
}

// "key=value key=value" for a capabilities dictionary of integers, "malformed" otherwise.
std::string describe_capabilities(const DtxMessage& m) {
  if (m.aux.size() != 1 || !std::holds_alternative<DtxBuffer>(m.aux[0])) return "malformed";
  auto value = unarchive(std::get<DtxBuffer>(m.aux[0]).bytes);
  auto* entries = std::get_if<ArchiveValue::Dictionary>(&value.value);
  if (!entries) return "malformed";
  std::string out;
  for (const auto& [key, item] : *entries) {
    auto* number = std::get_if<std::int64_t>(&item.value);
    if (!number) return "malformed";
    // The separator goes before each entry but the first, so {"a": 1, "b": 2} becomes "a=1 b=2".
    // An empty dictionary gives an empty string, not "malformed".
    out += (out.empty() ? "" : " ") + key + "=" + std::to_string(*number);
  }
  return out;
}

// A reply is tied to its request by the same identifier and channel with the conversation index
// one higher, so a request with index 0 is answered with index 1.
DtxMessage reply_to(const DtxMessage& request, DtxMessageType type, Bytes payload = {}) {
  DtxMessage m;
  m.identifier = request.identifier;
  m.conversation_index = request.conversation_index + 1;
  m.channel_code = request.channel_code;
  m.type = type;
  m.payload = std::move(payload);
  return m;
}

// The caller owns the returned node until it is put into a container, which then frees it.
plist_t class_entry(const char* name) {
  plist_t entry = plist_new_dict();
  plist_dict_set_item(entry, "$classname", plist_new_string(name));
  plist_t chain = plist_new_array();
  plist_array_append_item(chain, plist_new_string(name));
  plist_array_append_item(chain, plist_new_string("NSObject"));
  plist_dict_set_item(entry, "$classes", chain);
  return entry;
}

// An archived NSError in the domain "DTXMessage" whose user info holds `text` as its
// NSLocalizedDescription, the way the phone refuses a message.
Bytes error_payload(const std::string& text) {
  // UIDs in the archive are positions in this array, so the order of the appends matters: 0
  // "$null", 1 the error, 2 its domain, 3 the user info, 4 the key, 5 the text, 6 the NSDictionary
  // class, 7 the NSError class. Inserting an object means renumbering the references to those
  // after it.
  plist_t objects = plist_new_array();
  plist_array_append_item(objects, plist_new_string("$null"));
  plist_t error = plist_new_dict();
  plist_dict_set_item(error, "NSCode", plist_new_uint(1));
  plist_dict_set_item(error, "NSDomain", plist_new_uid(2));
  plist_dict_set_item(error, "NSUserInfo", plist_new_uid(3));
  plist_dict_set_item(error, "$class", plist_new_uid(7));
  plist_array_append_item(objects, error);
  plist_array_append_item(objects, plist_new_string("DTXMessage"));
  plist_t info = plist_new_dict();
  plist_t keys = plist_new_array();
  plist_array_append_item(keys, plist_new_uid(4));
  plist_t values = plist_new_array();
  plist_array_append_item(values, plist_new_uid(5));
  plist_dict_set_item(info, "NS.keys", keys);
  plist_dict_set_item(info, "NS.objects", values);
  plist_dict_set_item(info, "$class", plist_new_uid(6));
  plist_array_append_item(objects, info);
  plist_array_append_item(objects, plist_new_string("NSLocalizedDescription"));
  plist_array_append_item(objects, plist_new_string(text.c_str()));
  plist_array_append_item(objects, class_entry("NSDictionary"));
  plist_array_append_item(objects, class_entry("NSError"));

  plist_t root = plist_new_dict();
  plist_dict_set_item(root, "$version", plist_new_uint(100000));
  plist_dict_set_item(root, "$archiver", plist_new_string("NSKeyedArchiver"));
  plist_t top = plist_new_dict();
  plist_dict_set_item(top, "root", plist_new_uid(1));
  plist_dict_set_item(root, "$top", top);
  plist_dict_set_item(root, "$objects", objects);
  char* data = nullptr;
  std::uint32_t size = 0;
  // libplist allocates `data`, so it is copied and then released with its own function. Freeing
  // `root` frees the whole tree, since each node was handed to its container.
  plist_to_bin(root, &data, &size);
  Bytes out(data, data + size);
  plist_to_bin_free(data);
  plist_free(root);
  return out;
}

// One connection's conversation, on its own thread.
class Session {
 public:
  Session(int fd, const FakeDtxOptions& options) : fd_(fd), options_(options) {}

  // Returns when the client ends the stream and throws when a send fails or a message cannot be
  // decoded; serve treats both as a hang-up. The capabilities go out before the first read, so the
  // client needs to send nothing to get them.
  template <class Record, class Locate>
  void run(Record record, Locate locate) {
    write_all(fd_, encode_split(capabilities_message(options_.capabilities_expect_reply),
                                options_.capabilities_fragment_size));
    DtxReassembler reassembler;
    std::array<std::uint8_t, kDtxMaxHeaderSize> header_bytes{};
    for (;;) {
      if (!read_exact(fd_, header_bytes.data(), kDtxHeaderSize)) return;
      const auto header = decode_dtx_header(ByteView(header_bytes).first(kDtxHeaderSize));
      // A header may be longer than kDtxHeaderSize. The extra bytes are read only to keep the
      // stream aligned with the body that follows; nothing looks at them.
      if (!read_exact(fd_, header_bytes.data() + kDtxHeaderSize,
                      header.header_size - kDtxHeaderSize)) {
        return;
      }
      Bytes body(header.body_size());
      if (!read_exact(fd_, body.data(), body.size())) return;
      auto whole = reassembler.add(header, body);
      // No message yet: more fragments are to come, so go on reading.
      if (!whole) continue;
      handle(decode_dtx_message(header, *whole), record, locate);
    }
  }

 private:
  template <class Record, class Locate>
  void handle(const DtxMessage& m, Record& record, Locate& locate) {
    // This is the client's answer to the capabilities message, recognised by the identifier that
    // message was sent with and by index 1. It must be tested before the next check, which drops
    // all other replies.
    if (m.conversation_index == 1 && m.identifier == kCapabilitiesIdentifier &&
        m.channel_code == 0 && m.type == DtxMessageType::ok) {
      record("capabilities acked");
      return;
    }
    if (m.conversation_index != 0) return;
    const std::string selector = m.payload.empty() ? std::string() : text_of(m.payload);
    // Matched before the options are consulted, so `unanswered` and `error_replies` have no effect
    // on this notification. If the client asks for a reply, the message falls through to the cases
    // below.
    if (selector == kCapabilitiesSelector && m.channel_code == 0 && !m.expects_reply) {
      record("client capabilities " + describe_capabilities(m));
      return;  // a notification: the phone answers nothing
    }
    // Tested ahead of `error_replies`, so a selector listed in both gets no answer.
    if (options_.unanswered.contains(selector)) {
      record("unanswered " + selector);
      return;
    }
    // A configured error replaces the normal handling and changes no state. A refused channel
    // request therefore leaves the channel unopened, and later messages on it get the "Unsupported
    // message" error.
    if (auto it = options_.error_replies.find(selector); it != options_.error_replies.end()) {
      record("error " + selector);
      reply(m, selector, reply_to(m, DtxMessageType::error, error_payload(it->second)));
      return;
    }
    if (selector == kRequestChannelSelector && m.channel_code == 0 && m.aux.size() == 2) {
      const auto code = std::get<std::uint32_t>(m.aux[0]);
      const auto identifier = text_of(std::get<DtxBuffer>(m.aux[1]).bytes);
      if (identifier != kLocationSimulationChannel) {
        record("refused channel " + identifier);
        reply(m, selector,
              reply_to(m, DtxMessageType::error,
                       error_payload("The service " + identifier + " is not available")));
        return;
      }
      // Location messages are accepted only on codes entered here; on another channel they fall
      // through to the error at the end.
      channels_.insert(static_cast<std::int32_t>(code));
      record("channel " + std::to_string(code));
      reply(m, selector, reply_to(m, DtxMessageType::ok));
      return;
    }
    if (selector == kSimulateSelector && channels_.contains(m.channel_code) && m.aux.size() == 2) {
      const double latitude = double_of(m.aux[0]);
      const double longitude = double_of(m.aux[1]);
      // The order matters to tests: the location changes before the event is recorded, and the
      // event is recorded before the reply is sent. Whoever sees the event or the reply can then
      // rely on what came before it.
      locate(std::make_pair(latitude, longitude));
      simulated_ = true;
      std::ostringstream event;
      // The stream prints six significant digits, so 48.858370 and 2.294481 are recorded as "set
      // 48.8584 2.29448", while location() keeps the full doubles.
      event << "set " << latitude << ' ' << longitude;
      record(event.str());
      reply(m, selector, reply_to(m, DtxMessageType::ok));
      return;
    }
    if (selector == kStopSelector && channels_.contains(m.channel_code)) {
      locate(std::nullopt);
      // Cleared so that closing this connection later does not wipe a location another connection
      // has set since.
      simulated_ = false;
      record("stop");
      reply(m, selector, reply_to(m, DtxMessageType::ok));
      return;
    }
    record("error " + selector);
    reply(m, selector,
          reply_to(m, DtxMessageType::error, error_payload("Unsupported message " + selector)));
  }

  void reply(const DtxMessage& request, const std::string& selector, const DtxMessage& answer) {
    if (options_.stray_replies) {
      // reply_to already adds one to the index and the next line adds another, so a request with
      // index 0 gets a stray with index 2. The second stray has the right index, 1, but a shifted
      // identifier.
      DtxMessage late = reply_to(request, DtxMessageType::error, error_payload("stray"));
      late.conversation_index += 1;
      DtxMessage unknown = late;
      unknown.conversation_index = 1;
      unknown.identifier = request.identifier + 0x7FFF0000u;
      write_all(fd_, encode_dtx_message(late));
      write_all(fd_, encode_dtx_message(unknown));
    }
    Bytes wire = encode_dtx_message(answer);
    // Only one reply is held at a time. If A and B are both listed and arrive in turn, A is held,
    // then B goes out at once with A behind it. A request that gets no answer does not release the
    // held reply.
    if (options_.answered_late.contains(selector) && !held_) {
      held_ = std::move(wire);
      return;
    }
    write_all(fd_, wire);
    if (held_) {
      write_all(fd_, *held_);
      held_.reset();
    }
  }

 public:
  bool simulated() const { return simulated_; }

 private:
  // Borrowed: serve closes the socket after the session ends.
  int fd_;
  // Refers to the server's own options, which outlive the session because the destructor joins its
  // thread.
  const FakeDtxOptions& options_;
  std::set<std::int32_t> channels_;
  std::optional<Bytes> held_;
  // Whether this connection set a location and has not stopped it; serve reads it once run is
  // over.
  bool simulated_ = false;
};

}  // namespace

// The listening socket is made non-blocking so that a client that leaves between poll and accept
// cannot block the acceptor, which must get back to watching the stop pipe. The thread starts last
// because it uses both descriptors.
FakeDtxServer::FakeDtxServer(int listen_fd, FakeDtxOptions options)
    : options_(std::move(options)), listen_fd_(listen_fd) {
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "fake DTX pipe");
  }
  ::fcntl(listen_fd_, F_SETFL, ::fcntl(listen_fd_, F_GETFL) | O_NONBLOCK);
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeDtxServer::~FakeDtxServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  const char stop = 1;
  (void)!::write(stop_pipe_[1], &stop, 1);
  // After this join nothing is added to `connections_`, so the list can be walked without the
  // mutex. The mutex must stay free here, since each serve thread needs it to finish.
  acceptor_.join();
  drop_all();
  for (auto& t : connections_) t.join();
  ::close(listen_fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
}

void FakeDtxServer::accept_loop() {
  for (;;) {
    std::array<pollfd, 2> fds{{{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The stop byte is never read, and it wins over a waiting client.
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {  // the client gave up already, or a transient failure such as no free fds
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
        // With no free descriptors the listening socket stays readable and poll returns at once;
        // the pause keeps the loop from spinning.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      continue;
    }
    std::lock_guard lock(mutex_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    // Registered under the same lock that tested `stopping_`, so drop_all in the destructor finds
    // each socket that has a thread.
    open_fds_.insert(fd);
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

void FakeDtxServer::serve(int fd) {
  Session session(fd, options_);
  try {
    session.run([this](std::string event) { record(std::move(event)); },
                [this](std::optional<std::pair<double, double>> where) {
                  std::lock_guard lock(mutex_);
                  location_ = where;
                });
  } catch (const std::exception&) {
    // A send to a client that went away, or bytes the fake cannot read: the phone hangs up.
  }
  // Resetting the location, removing and closing the socket and adding "closed" happen under one
  // lock. A test that waits for "closed" sees the location already gone, and drop_all cannot shut
  // down a number the system has reused.
  std::lock_guard lock(mutex_);
  if (session.simulated()) location_.reset();  // the phone ends the simulation with the connection
  open_fds_.erase(fd);
  ::close(fd);
  events_.push_back("closed");
  changed_.notify_all();
}

void FakeDtxServer::record(std::string event) {
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(event));
  changed_.notify_all();
}

std::vector<std::string> FakeDtxServer::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

// The whole string must match, and earlier events count: waiting for a second "stop" returns at
// once if the first is still in the list.
bool FakeDtxServer::wait_for_event(std::string_view event,
                                   std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    return std::find(events_.begin(), events_.end(), event) != events_.end();
  });
}

int FakeDtxServer::open_connections() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(open_fds_.size());
}

std::optional<std::pair<double, double>> FakeDtxServer::location() const {
  std::lock_guard lock(mutex_);
  return location_;
}

void FakeDtxServer::drop_all() {
  std::lock_guard lock(mutex_);
  // shutdown wakes a thread blocked in recv but keeps the descriptor number taken; serve does the
  // closing, so open_connections falls a little later.
  for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
}

}  // namespace pexora::devtunnel::testing
