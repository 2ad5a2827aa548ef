// The HTTP frame's limits: oversized, malformed, slow and abandoned requests, and the
// connection cap and the lack of descriptors, which evict an idle connection instead of
// refusing a newcomer; a handler that fails, and a listener that cannot bind.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <future>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "base/log.hpp"
#include "base/log_sinks.hpp"
#include "companion/server_http.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"

namespace pexora::testing {
namespace {

namespace asio = boost::asio;
using server::Limits;
using server::Reply;
using server::Request;

class FrameTest : public ::testing::Test {
 protected:
  void start(Limits limits, std::function<void(std::size_t)> burst_end = {}) {
    http_ = std::make_unique<server::HttpServer>(
        io_, "127.0.0.1", 0, limits,
        [this](Request r) -> asio::awaitable<Reply> {
          if (r.path == "/slow") {
            asio::steady_timer t(io_, std::chrono::milliseconds(600));
            co_await t.async_wait(asio::use_awaitable);
          }
          if (r.path == "/broken") {
            try {
              throw std::out_of_range("no such phone slot");
            } catch (...) {
              std::throw_with_nested(std::runtime_error("the handler broke"));
            }
          }
          if (r.path == "/broken-oddly") throw 42;
          Reply reply;
          reply.body =
              R"({"path":")" + r.path + R"(","bytes":)" + std::to_string(r.body.size()) + "}";
          co_return reply;
        },
        /*access_log=*/false);
    http_->on_burst_end(std::move(burst_end));
    http_->start();
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    asio::post(io_, [this] { http_->stop(); });
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return http_->port(); }
  // The server's count of open connections, read on its io thread.
  std::size_t connection_count() {
    std::promise<std::size_t> count;
    asio::post(io_, [&] { count.set_value(http_->connection_count()); });
    return count.get_future().get();
  }
  // Waits (generously) until the condition holds.
  static bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 2000 && !done(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
  }

  // True when the peer closed the socket within the time.
  static bool closed_by_peer(int fd, int ms = 3000) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    char c;
    return ::recv(fd, &c, 1, MSG_PEEK) <= 0;  // FIN or reset
  }

  asio::io_context io_;
  std::unique_ptr<server::HttpServer> http_;
  std::thread thread_;
};

TEST_F(FrameTest, RefusesOversizedAndMalformedRequestsAndKeepsServing) {
  Limits limits;
  limits.max_header_bytes = 1024;
  limits.max_body_bytes = 256;
  start(limits);
  struct Case {
    const char* name;
    std::string bytes;
    std::string status_line;
  };
  const std::vector<Case> cases = {
      {"header too large",
       "GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(2000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431"},
      {"body too large",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, '{'),
       "HTTP/1.1 413"},
      {"not http", "HELLO THERE\r\n\r\n", "HTTP/1.1 400"},
      {"bad content length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n",
       "HTTP/1.1 400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string reply = raw_exchange(port(), c.bytes);
    EXPECT_EQ(reply.substr(0, 12), c.status_line);
    if (c.bytes.starts_with("HELLO")) continue;
    // The same request as HEAD: the same head, Content-Length included, and nothing after it.
    const std::string head = raw_exchange(port(), "HEAD" + c.bytes.substr(c.bytes.find(' ')));
    const auto head_end = reply.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << reply;
    ASSERT_LT(head_end + 4, reply.size()) << "the refusal has a body";
    EXPECT_EQ(head, reply.substr(0, head_end + 4));
  }
  // A body at the limit is fine.
  auto ok = raw_exchange(
      port(), "POST /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 256\r\n\r\n" +
                  std::string(256, ' '));
  EXPECT_EQ(ok.substr(0, 12), "HTTP/1.1 200");
  EXPECT_NE(ok.find(R"("bytes":256)"), std::string::npos);
}

TEST_F(FrameTest, ClosesSlowAndIdleClientsWithoutBlockingOthers) {
  Limits limits;
  limits.request_timeout = std::chrono::milliseconds(400);
  start(limits);
  int idle = connect_loopback(port());
  int slow = connect_loopback(port());
  ASSERT_GE(idle, 0);
  ASSERT_GE(slow, 0);
  const std::string partial = "GET / HTTP/1.1\r\nHo";
  ASSERT_GT(::send(slow, partial.data(), partial.size(), MSG_NOSIGNAL), 0);
  // Meanwhile everyone else is served.
  EXPECT_EQ(http_get(port(), "/other").status, 200);
  EXPECT_TRUE(closed_by_peer(idle));
  EXPECT_TRUE(closed_by_peer(slow));
  ::close(idle);
  ::close(slow);
  EXPECT_EQ(http_get(port(), "/after").status, 200);
}

TEST_F(FrameTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  start(Limits{});
  auto reply = raw_exchange(
      port(),
      "GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(reply.find(R"({"path":"/a")"), std::string::npos);
  EXPECT_NE(reply.find(R"({"path":"/b")"), std::string::npos);
}

TEST_F(FrameTest, AFullHouseEvictsConnectionsWithoutARequestBeforeServedOnes) {
  Limits limits;
  limits.max_connections = 4;
  start(limits);
  // The oldest connection has been served and waits for its next request (keep-alive).
  int served = connect_loopback(port());
  const std::string request = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_GT(::send(served, request.data(), request.size(), MSG_NOSIGNAL), 0);
  std::string reply;
  char buf[512];
  while (reply.find(R"("path":"/a")") == std::string::npos) {
    pollfd p{served, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    auto n = ::recv(served, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    reply.append(buf, static_cast<std::size_t>(n));
  }
  std::vector<int> idle;  // then three that never send a request, as a flood would
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // a clear order of age
    idle.push_back(connect_loopback(port()));
  }
  // A newcomer is admitted and served; the oldest connection without a request makes room,
  // although the served one has been idle longer.
  EXPECT_EQ(http_get(port(), "/new").status, 200);
  EXPECT_TRUE(closed_by_peer(idle[0]));
  EXPECT_FALSE(closed_by_peer(served, 200));
  EXPECT_FALSE(closed_by_peer(idle[2], 0));
  ::close(served);
  for (int fd : idle) ::close(fd);
}

TEST_F(FrameTest, OutOfDescriptorsTheLongestIdleConnectionMakesRoom) {
  Limits limits;
  limits.max_connections = 1000;  // far away: the descriptor limit comes first
  limits.request_timeout = std::chrono::seconds(60);
  start(limits);
  // One whole request first, while descriptors are free: under UBSan, the first use of each
  // dynamic type (Beast's operations, the end-of-stream error's category) is checked by probing
  // memory through a pipe, which cannot be made once every descriptor is taken; the check would
  // then report a bad type.
  ASSERT_EQ(http_get(port(), "/new").status, 200);
  std::vector<int> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(connect_loopback(port()));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // accepted, in a clear order
  }
  // Client and server share this process: allow exactly one more descriptor, which the
  // newcomer's socket takes, so that accepting it fails for lack of descriptors.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowest_free = ::dup(0);
  ::close(lowest_free);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free) + 1;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  // The client gives up long before the request timeout could free a descriptor: an answer
  // means the server evicted an idle connection for the newcomer.
  const int status = http_get(port(), "/new").status;  // gives up after 10 s
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(status, 200);
  EXPECT_TRUE(closed_by_peer(idle[0]));
  EXPECT_FALSE(closed_by_peer(idle[3], 200));
  for (int fd : idle) ::close(fd);
}

// A burst of connections that has ended (few left open, for a while) is told once, with its
// peak, so that the engine can give back the memory it freed. A small one is no burst.
TEST_F(FrameTest, TheEndOfABurstOfConnectionsIsToldOnce) {
  Limits limits;
  limits.burst_connections = 20;
  limits.calm_connections = 2;
  limits.calm_wait = std::chrono::milliseconds(50);
  limits.request_timeout = std::chrono::seconds(60);
  std::mutex m;
  std::vector<std::size_t> peaks;
  start(limits, [&](std::size_t peak) {
    std::lock_guard g(m);
    peaks.push_back(peak);
  });
  const auto told = [&] {
    std::lock_guard g(m);
    return peaks;
  };
  std::vector<int> open;
  const auto connect = [&](int n) {
    for (int i = 0; i < n; ++i) open.push_back(connect_loopback(port()));
  };
  const auto close_all_but = [&](std::size_t left) {
    while (open.size() > left) {
      ::close(open.back());
      open.pop_back();
    }
  };

  connect(25);
  ASSERT_TRUE(eventually([&] { return connection_count() == 25; }));
  close_all_but(15);  // fewer, still many: the burst goes on
  ASSERT_TRUE(eventually([&] { return connection_count() == 15; }));
  close_all_but(2);
  ASSERT_TRUE(eventually([&] { return !told().empty(); }));
  EXPECT_EQ(told(), std::vector<std::size_t>{25});

  connect(10);  // 12 open: no burst
  ASSERT_TRUE(eventually([&] { return connection_count() == 12; }));
  close_all_but(2);
  connect(25);  // 27 open: a burst
  ASSERT_TRUE(eventually([&] { return connection_count() == 27; }));
  close_all_but(0);
  ASSERT_TRUE(eventually([&] { return told().size() >= 2; }));
  EXPECT_EQ(told(), (std::vector<std::size_t>{25, 27}));
}

TEST_F(FrameTest, AConnectionInsideAHandlerIsNeverEvicted) {
  Limits limits;
  limits.max_connections = 2;
  start(limits);
  std::thread busy([&] { EXPECT_EQ(http_get(port(), "/slow").status, 200); });
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  int idle = connect_loopback(port());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(http_get(port(), "/new").status, 200);  // evicts `idle`, not the busy one
  EXPECT_TRUE(closed_by_peer(idle));
  busy.join();
  ::close(idle);
}

TEST_F(FrameTest, AFailingHandlerGetsA500AndAnErrorLineWithItsTrace) {
  TempDir logs;
  logging::reset_logging_for_tests();
  logging::configure_logging(spdlog::level::info, /*also_stderr=*/false, logs.path() / "x.log");
  start(Limits{});
  struct Case {
    std::string path, trace;  // a pattern
  };
  // The type of a nested failure is the library's own wrapper around the one thrown.
  for (const Case& c :
       {Case{"/broken", R"(ERROR pexora\.companion: Request GET /broken failed\n)"
                        R"([^\n]*std::runtime_error[^\n]*: the handler broke\n)"
                        R"(Caused by: std::out_of_range: no such phone slot\n)"},
        Case{"/broken-oddly", R"(ERROR pexora\.companion: Request GET /broken-oddly failed\n)"
                              R"(an exception of unknown type\n)"}}) {
    SCOPED_TRACE(c.path);
    const HttpResponse reply = http_get(port(), c.path + "?udid=x");
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, R"({"detail":"Internal Server Error"})");
    const std::string log = read_file(logs.path() / "x.log");
    EXPECT_TRUE(std::regex_search(log, std::regex(c.trace))) << log;
  }
  EXPECT_EQ(http_get(port(), "/after").status, 200);  // the server goes on serving
  logging::reset_logging_for_tests();
}

// A failed bind says why: the address taken (which the engine reports as the port in use) or
// anything else, with the system's own error.
TEST(FrameBind, AFailedBindCarriesTheSystemsError) {
  asio::io_context io;
  const auto handler = [](Request) -> asio::awaitable<Reply> { co_return Reply{}; };
  server::HttpServer taken(io, "127.0.0.1", 0, Limits{}, handler, false);
  struct Case {
    std::string address;
    std::uint16_t port;
    std::errc error;
    std::string what;
  };
  for (const Case& c :
       {Case{"127.0.0.1", taken.port(), std::errc::address_in_use,
             "Cannot listen on 127.0.0.1:" + std::to_string(taken.port()) + ": "},
        // TEST-NET-1 (RFC 5737) is never an address of this host.
        Case{"192.0.2.1", 0, std::errc::address_not_available, "Cannot listen on 192.0.2.1:0: "}}) {
    SCOPED_TRACE(c.address);
    try {
      server::HttpServer http(io, c.address, c.port, Limits{}, handler, false);
      ADD_FAILURE() << "bound";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), c.error) << e.what();
      EXPECT_EQ(std::string(e.what()), c.what + std::make_error_code(c.error).message());
    }
  }
}

TEST(UrlDecode, DecodesAndRejectsBrokenEscapes) {
  EXPECT_EQ(server::url_decode("abc%2D%2d"), "abc--");
  EXPECT_EQ(server::url_decode("a+b"), "a+b");
  EXPECT_EQ(server::url_decode("%"), std::nullopt);
  EXPECT_EQ(server::url_decode("%4"), std::nullopt);
  EXPECT_EQ(server::url_decode("%zz"), std::nullopt);
}

}  // namespace
}  // namespace pexora::testing
