// The access log on the engine's standard output, which the engine writes in batches: every
// line whole and in its request's order under load, a lone line out without further requests,
// and nothing lost when a signal ends the engine.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "companion/server_http.hpp"
#include "engine/eventually.hpp"
#include "support/engine_process.hpp"
#include "support/http_client.hpp"

namespace pexora::testing {
namespace {

using namespace std::chrono_literals;

// Sends `count` pipelined requests for /missing/<client>/<i> on one keep-alive connection and
// waits for every reply; false when the connection fails first.
bool pipelined_not_found(int port, int client, int count) {
  const int fd = connect_loopback(port);
  if (fd < 0) return false;
  std::string requests;
  for (int i = 0; i < count; ++i) {
    requests += "GET /missing/" + std::to_string(client) + "/" + std::to_string(i) +
                " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  }
  bool ok = ::send(fd, requests.data(), requests.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(requests.size());
  std::string received;
  std::size_t replies = 0;
  char buf[16384];
  while (ok && replies < static_cast<std::size_t>(count)) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      ok = false;
      break;
    }
    received.append(buf, static_cast<std::size_t>(n));
    replies = 0;
    for (auto at = received.find("HTTP/1.1 404 Not Found"); at != std::string::npos;
         at = received.find("HTTP/1.1 404 Not Found", at + 1)) {
      ++replies;
    }
  }
  ::close(fd);
  return ok;
}

TEST(AccessLog, EveryLineWholeAndInOrderUnderLoadAndNoneLostAtASignal) {
  constexpr int clients_count = 6;
  constexpr int requests_each = 400;  // about 30 KB of lines per client: several full batches
  UserDirs dirs;
  const int port = free_port();
  EngineProcess engine(dirs, {{"PEXORA_COMPANION_PORT", std::to_string(port)}});
  ASSERT_TRUE(engine.wait_ready(port)) << engine.stderr_text();

  std::vector<std::thread> clients;
  clients.reserve(clients_count);
  std::vector<char> ok(clients_count, 0);
  for (int c = 0; c < clients_count; ++c) {
    clients.emplace_back([&, c] { ok[c] = pipelined_not_found(port, c, requests_each); });
  }
  for (auto& t : clients) t.join();
  for (int c = 0; c < clients_count; ++c) ASSERT_TRUE(ok[c]) << "client " << c;
  // At once, while the last lines may still wait in the engine.
  engine.signal(SIGTERM);
  ASSERT_EQ(engine.wait_exit(), 0);

  const std::regex line_shape(
      R"re(INFO:     127\.0\.0\.1:\d+ - "GET /missing/(\d+)/(\d+) HTTP/1\.1" 404 Not Found)re");
  const std::regex status_line(
      R"re(INFO:     127\.0\.0\.1:\d+ - "GET /status HTTP/1\.1" \d{3} .+)re");
  std::map<int, int> next;  // per client, the request its next line must name
  std::istringstream out(engine.stdout_text());
  std::string line;
  while (std::getline(out, line)) {
    std::smatch m;
    if (std::regex_match(line, status_line)) continue;  // the readiness checks
    ASSERT_TRUE(std::regex_match(line, m, line_shape)) << "not a whole line: " << line;
    const int client = std::stoi(m[1]);
    ASSERT_EQ(std::stoi(m[2]), next[client]) << "out of order: " << line;
    ++next[client];
  }
  for (int c = 0; c < clients_count; ++c) EXPECT_EQ(next[c], requests_each) << "client " << c;
}

TEST(AccessLog, ALoneLineIsWrittenWithoutFurtherRequests) {
  UserDirs dirs;
  const int port = free_port();
  EngineProcess engine(dirs, {{"PEXORA_COMPANION_PORT", std::to_string(port)}});
  ASSERT_TRUE(engine.wait_ready(port)) << engine.stderr_text();
  ASSERT_EQ(http_get(port, "/alone").status, 404);
  EXPECT_TRUE(eventually([&] {
    return engine.stdout_text().find("\"GET /alone HTTP/1.1\" 404 Not Found\n") !=
           std::string::npos;
  })) << engine.stdout_text();
  EXPECT_TRUE(engine.running());
}

// In process, so that the server's stop comes while the lines still wait: a request held in its
// handler keeps the others from being alone, no batch fills, and the wait outlasts the test.
TEST(AccessLog, LinesStillWaitingWhenTheServerStopsAreWritten) {
  namespace asio = boost::asio;
  TempDir dir;
  const auto captured = dir.path() / "stdout";
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  const int file = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(file, 0);
  ::dup2(file, STDOUT_FILENO);
  ::close(file);

  asio::io_context io;
  server::Limits limits;
  limits.access_log_wait = std::chrono::hours(1);
  std::atomic<bool> holding{false};
  auto http = std::make_unique<server::HttpServer>(
      io, "127.0.0.1", 0, limits, [&](const server::Request& r) -> asio::awaitable<server::Reply> {
        if (r.path == "/hold") {
          holding = true;
          asio::steady_timer never(io, std::chrono::hours(1));
          co_await never.async_wait(asio::use_awaitable);
        }
        co_return server::Reply{404, "application/json", {}, R"({"detail":"Not Found"})"};
      });
  http->start();
  std::thread io_thread([&] { io.run(); });
  const int held = connect_loopback(http->port());
  const std::string hold = "GET /hold HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(::send(held, hold.data(), hold.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(hold.size()));
  ASSERT_TRUE(eventually([&] { return holding.load(); }));
  std::vector<int> statuses;
  for (const char* path : {"/first", "/second", "/third"})
    statuses.push_back(http_get(http->port(), path).status);
  const std::string before_stop = read_file(captured);
  asio::post(io, [&] {
    http->stop();
    io.stop();
  });
  io_thread.join();
  const std::string after_stop = read_file(captured);
  http.reset();
  ::close(held);

  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  EXPECT_EQ(statuses, (std::vector<int>{404, 404, 404}));
  EXPECT_EQ(before_stop, "");  // no write per request
  const std::regex three(
      R"re(INFO:     127\.0\.0\.1:\d+ - "GET /first HTTP/1\.1" 404 Not Found\n)re"
      R"re(INFO:     127\.0\.0\.1:\d+ - "GET /second HTTP/1\.1" 404 Not Found\n)re"
      R"re(INFO:     127\.0\.0\.1:\d+ - "GET /third HTTP/1\.1" 404 Not Found\n)re");
  EXPECT_TRUE(std::regex_match(after_stop, three)) << after_stop;
}

}  // namespace
}  // namespace pexora::testing
