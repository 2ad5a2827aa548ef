// The shared HTTP client against a local server that answers with canned bytes: hostile and
// malformed replies end as an HttpError of the documented kind (never as another exception),
// the caps on header and body hold, the limits end a silent exchange, and the request goes out
// exactly as given. TLS is exercised by the disk-image tests (tests/real/https_fetch_test.cpp).
#include "net/http_client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_listener.hpp"

namespace pexora::net {
namespace {

using namespace std::chrono_literals;

// Answers each connection with `reply` after reading the request head, then closes (or, when
// `hold` is set, keeps the connection open without a word). Records each request.
class CannedServer {
 public:
  // The socket already listens and its port is known before the thread starts, so a client may
  // connect as soon as the constructor returns. The thread starts last because run() reads fd_.
  explicit CannedServer(std::string reply, bool hold = false)
      : reply_(std::move(reply)), hold_(hold) {
    const auto listener = test_support::listen_on_loopback();
    fd_ = listener.fd;
    port_ = listener.port;
    thread_ = std::thread([this] { run(); });
  }

  // Shutting the listener down makes the blocked accept() fail, which ends run(). The descriptor
  // is closed only after the join, so the thread never calls accept() on a number that has been
  // reused. Held connections stay open until then too.
  ~CannedServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    for (int held : held_) ::close(held);
  }

  std::string port() const { return std::to_string(port_); }
  // Returns a copy taken under the lock, since the server thread may be appending at the same
  // moment.
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // Serves one connection at a time, in order of arrival, until accept() fails.
  void run() {
    for (;;) {
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      std::string head;
      char buf[1024];
      std::size_t end = std::string::npos;
      // One recv() may bring part of the head, or the head with some of the body, so everything
      // collects in one string. If the peer closes first, `end` stays npos and the body loop below
      // is skipped.
      while ((end = head.find("\r\n\r\n")) == std::string::npos) {
        const auto n = ::recv(client, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      // The body of a request that declares one (our requests never send chunks).
      const auto length_at = head.find("Content-Length: ");
      // 16 is the length of "Content-Length: ", matched in exactly this spelling; stoul stops at
      // the line's end. Without the header, length_at is npos, which is never below `end`, so the
      // length is 0.
      const std::size_t length =
          length_at < end ? std::stoul(head.substr(length_at + 16)) : std::size_t{0};
      // The full request is the head, its 4-byte blank-line ending and the body: with a declared
      // length of 4, reading goes on until end + 8 bytes are there.
      while (end != std::string::npos && head.size() < end + 4 + length) {
        const auto n = ::recv(client, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      {
        // Recorded before any reply byte goes out, so a client that has its reply finds its
        // request in requests().
        std::lock_guard lock(mutex_);
        requests_.push_back(head);
      }
      if (hold_) {
        // The loop goes on to accept the next connection while this one stays open and silent.
        held_.push_back(client);
        continue;
      }
      // The client may stop reading at a cap and close: no SIGPIPE then.
      for (std::size_t sent = 0; sent < reply_.size();) {
        const auto n = ::send(client, reply_.data() + sent, reply_.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::shutdown(client, SHUT_WR);
      // The reply's end has been signalled by now, which is what ends a body without a length.
      // Waiting for the client to close before closing here avoids a reset, which could destroy
      // reply bytes still on their way.
      while (::recv(client, buf, sizeof buf, 0) > 0) {
      }
      ::close(client);
    }
  }

  std::string reply_;
  bool hold_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  // Guards requests_ alone; held_ belongs to the server thread until the destructor has joined it.
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<int> held_;
};

// The Host header is set by hand because the client sends just the headers it is given.
Request get_from(const CannedServer& server) {
  Request request;
  request.host = "127.0.0.1";
  request.port = server.port();
  request.target = "/status";
  request.headers = {{"Host", "127.0.0.1:" + server.port()}};
  return request;
}

// The failure of one exchange, or nothing when it succeeded (then `response` holds the reply).
std::optional<Failure> outcome(const std::function<Response()>& exchange, Response* response) {
  // Only HttpError is turned into a value. Another exception type escapes and fails the test,
  // which is how a wrongly typed failure shows up.
  try {
    *response = exchange();
    return std::nullopt;
  } catch (const HttpError& e) {
    return e.failure();
  }
}

Limits total_of(std::chrono::milliseconds total) {
  Limits limits;
  limits.total = total;
  return limits;
}

TEST(HttpClient, HostileRepliesEndAsDocumentedFailures) {
  Limits limits;
  limits.total = 10s;
  limits.max_header_bytes = 1024;
  // The cases sit around this cap: a declared length of 101 is one too many, and two chunks of hex
  // 40 (64 bytes each) pass it only with the second, at 128.
  limits.max_body_bytes = 100;
  const std::string big_header =
      "HTTP/1.1 200 OK\r\nX-Filler: " + std::string(2000, 'a') + "\r\nContent-Length: 0\r\n\r\n";
  struct Case {
    const char* name;
    std::string reply;
    std::optional<Failure> failure;  // nothing: a 200 with body "hello"
  } cases[] = {
      {"whole", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", std::nullopt},
      {"until_close", "HTTP/1.0 200 OK\r\n\r\nhello", std::nullopt},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhe\r\n3\r\nllo\r\n0\r\n\r\n",
       std::nullopt},
      {"silence_then_close", "", Failure::no_answer},
      {"not_http", "SSH-2.0-OpenSSH_9.2\r\n", Failure::malformed},
      {"length_not_a_number", "HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\n", Failure::malformed},
      {"length_out_of_range", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n",
       Failure::malformed},
      {"two_lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       Failure::malformed},
      {"status_of_four_digits", "HTTP/1.1 2000 OK\r\n\r\n", Failure::malformed},
      {"status_below_100", "HTTP/1.1 021 OK\r\nContent-Length: 0\r\n\r\n", Failure::malformed},
      {"chunk_size_not_hex", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       Failure::malformed},
      {"head_cut", "HTTP/1.1 200 OK\r\nContent-Le", Failure::cut_short},
      {"body_cut", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nhello", Failure::cut_short},
      {"chunk_cut", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nhel",
       Failure::cut_short},
      {"header_above_cap", big_header, Failure::too_large},
      {"declared_body_above_cap", "HTTP/1.1 200 OK\r\nContent-Length: 101\r\n\r\n",
       Failure::too_large},
      {"body_until_close_above_cap", "HTTP/1.0 200 OK\r\n\r\n" + std::string(5000, 'b'),
       Failure::too_large},
      {"chunks_above_cap",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n40\r\n" + std::string(64, 'c') +
           "\r\n40\r\n" + std::string(64, 'c') + "\r\n0\r\n\r\n",
       Failure::too_large},
  };
  // Each reply is judged twice, once through a socket and once by parse_reply on the same bytes,
  // where the end of the string plays the part of the closed connection.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CannedServer server(c.reply);
    Response fetched, parsed;
    const auto over_the_wire =
        outcome([&] { return fetch_sync(get_from(server), limits); }, &fetched);
    const auto alone = outcome([&] { return parse_reply(c.reply, limits); }, &parsed);
    EXPECT_EQ(over_the_wire, c.failure);
    EXPECT_EQ(alone, c.failure) << "the parser alone agrees with the client";
    if (!c.failure) {
      EXPECT_EQ(fetched.status, 200);
      EXPECT_EQ(fetched.body, "hello");
      EXPECT_EQ(parsed.body, "hello");
    }
  }
}

TEST(HttpClient, SendsTheRequestExactlyAsGiven) {
  CannedServer server("HTTP/1.1 201 Created\r\nX-Thing: one\r\nContent-Length: 2\r\n\r\nok");
  Request request = get_from(server);
  request.method = "POST";
  request.target = "/auth/pair-code?x=1";
  // 10 goes out as HTTP/1.0, as the expected request line below shows.
  request.version = 10;
  // The lower-case name must reach the server unchanged. Content-Length matches the 4 bytes of
  // "abcd", and CannedServer needs it to know how much body to wait for.
  request.headers = {{"Host", "127.0.0.1"}, {"authorization", "Bearer t"}, {"Content-Length", "4"}};
  request.body = "abcd";
  Limits limits;
  limits.total = 10s;
  const Response reply = fetch_sync(request, limits);
  EXPECT_EQ(reply.status, 201);
  // Lookup ignores case: the server sent X-Thing. A header that is absent gives nullopt, not an
  // empty string.
  EXPECT_EQ(reply.header("x-thing"), "one");
  EXPECT_EQ(reply.header("Location"), std::nullopt);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0],
            "POST /auth/pair-code?x=1 HTTP/1.0\r\nHost: 127.0.0.1\r\nauthorization: Bearer "
            "t\r\nContent-Length: 4\r\n\r\nabcd");

  // The line break inside the value would start a header of its own on the wire, so the client has
  // to refuse the request before sending it.
  request.headers.emplace_back("X-Bad", "a\r\nInjected: 1");
  Response unused;
  EXPECT_EQ(outcome([&] { return fetch_sync(request, limits); }, &unused),
            Failure::invalid_request);
  EXPECT_EQ(server.requests().size(), 1u) << "nothing is sent";
}

TEST(HttpClient, LimitsEndASilentExchange) {
  CannedServer silent("", /*hold=*/true);
  Response unused;
  Limits idle;
  idle.idle = 300ms;
  // Each limit is tried by itself, with the other left at its default. The server keeps both
  // connections open, so neither exchange can end by a close instead of a timeout.
  for (const Limits& limits : {total_of(300ms), idle}) {
    EXPECT_EQ(outcome([&] { return fetch_sync(get_from(silent), limits); }, &unused),
              Failure::timeout);
  }
  Request closed;
  closed.host = "127.0.0.1";
  {
    // The inner scope destroys the server, leaving a port number that was valid a moment ago but
    // no longer has a listener.
    CannedServer gone("");
    closed.port = gone.port();
  }
  EXPECT_EQ(outcome([&] { return fetch_sync(closed, total_of(10s)); }, &unused),
            Failure::unreachable);
}

// A body sink sees every piece with the status, and its own failure comes out unchanged.
TEST(HttpClient, BodySink) {
  const std::string body(300000, 'x');
  CannedServer server("HTTP/1.0 404 Not Found\r\n\r\n" + body);
  Limits limits = total_of(10s);
  // 1 << 20 is 1048576, well above the 300000 bytes sent, so the cap does not end this exchange.
  limits.max_body_bytes = 1 << 20;
  std::size_t seen = 0;
  const Response reply =
      fetch_sync(get_from(server), limits, [&](int status, std::string_view piece) {
        // An error status does not keep the body from the sink.
        EXPECT_EQ(status, 404);
        seen += piece.size();
      });
  EXPECT_EQ(seen, body.size());
  // What went to the sink is not collected in the response as well.
  EXPECT_TRUE(reply.body.empty());

  // Not derived from std::exception, so a client that wrapped or translated the sink's failures
  // would not let this type through.
  struct DiskFull {};
  EXPECT_THROW(
      fetch_sync(get_from(server), limits, [](int, std::string_view) { throw DiskFull{}; }),
      DiskFull);
}

TEST(HttpClient, ParsesAddresses) {
  struct Case {
    const char* url;
    // For example "1 ::1 8443 /x": tls prints as 1 or 0, and an IPv6 host loses its brackets. A
    // missing port becomes 443 or 80 by scheme, and a missing path becomes "/", even before a
    // query.
    std::optional<std::string> parts;  // "tls host port target"
  } cases[] = {
      {"https://gs.apple.com/TSS/controller?action=2",
       "1 gs.apple.com 443 /TSS/controller?action=2"},
      {"http://localhost:8080", "0 localhost 8080 /"},
      {"http://host?q=1", "0 host 80 /?q=1"},
      {"https://[::1]:8443/x", "1 ::1 8443 /x"},
      {"ftp://host/x", std::nullopt},
      {"http:///x", std::nullopt},
      {"http://host:/x", std::nullopt},
      {"http://host:80a/x", std::nullopt},
      {"https://[::1/x", std::nullopt},
  };
  for (const Case& c : cases) {
    // An unsupported scheme, an empty host, an empty or non-numeric port and an unclosed bracket
    // all give no value, which leaves `parts` empty as those cases expect.
    auto url = parse_url(c.url);
    std::optional<std::string> parts;
    if (url)
      parts = std::to_string(url->tls) + " " + url->host + " " + url->port + " " + url->target;
    EXPECT_EQ(parts, c.parts) << c.url;
  }
}

}  // namespace
}  // namespace pexora::net
