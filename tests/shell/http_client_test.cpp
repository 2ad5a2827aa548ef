// The loopback HTTP client: a refused connection fails as such at once instead of waiting for
// the time limit; a silent peer runs into the limit.
#include "core/http_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "shell/fake_engine.hpp"

namespace pexora::shell {
namespace {

using namespace ::testing;
using namespace std::chrono_literals;
using test_support::FakeEngine;

// Sends one request on a private two-thread pool and flattens the result into a string, so that a
// test compares a single value: a 500 reply gives "500 " and the body, an HttpError gives "error:
// " and its text. The calling thread blocks until the coroutine ends.
std::string outcome(std::uint16_t port, std::chrono::milliseconds limit, HttpRequest req = {}) {
  boost::asio::thread_pool pool(2);
  req.port = port;
  auto task = [req, limit]() -> boost::asio::awaitable<std::string> {
    try {
      auto r = co_await http_request(req, limit);
      co_return std::to_string(r.status) + " " + r.body;
    } catch (const HttpError& e) {
      co_return std::string("error: ") + e.what();
    }
  };
  return boost::asio::co_spawn(pool, task, boost::asio::use_future).get();
}

TEST(HttpClient, Outcomes) {
  // With a limit of 600 s, a refusal that was not reported at once would show as a very long test.
  EXPECT_EQ(outcome(FakeEngine::closed_port(), 600s), "error: Connection refused");
  FakeEngine silent({200, "", true});
  EXPECT_EQ(outcome(silent.port(), 300ms), "error: no complete reply within the time limit");
  FakeEngine failing({500, R"({"a":1})"});
  EXPECT_EQ(outcome(failing.port(), 5s), R"(500 {"a":1})");
  HttpRequest bad;
  bad.headers.emplace_back("authorization", "Bearer a\nb");
  EXPECT_EQ(outcome(failing.port(), 5s, bad), "error: invalid value for header authorization");
  // Still the one request from the 500 check: the header with a line break was rejected before
  // anything was sent.
  EXPECT_EQ(failing.requests().size(), 1u);
}

TEST(HttpClient, HeaderValues) {
  // A tab and a byte above 0x7f are accepted, while 0x7f itself is refused below.
  EXPECT_TRUE(valid_header_value("Bearer abc\tdef ~\x80"));
  EXPECT_FALSE(valid_header_value("a\rb"));
  // The explicit length keeps the zero byte and the b; built from the bare literal, the string
  // would be just "a".
  EXPECT_FALSE(valid_header_value(std::string("a\0b", 3)));
  EXPECT_FALSE(valid_header_value("a\x7f"));
}

}  // namespace
}  // namespace pexora::shell
