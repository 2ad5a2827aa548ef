// The frame's request reading without a socket, which the request fuzz target drives: the same
// limits and refusals as a connection (http_limits_test checks those over real sockets).
#include <gtest/gtest.h>

#include <string>

#include "companion/server_http.hpp"

namespace pexora::server {
namespace {

TEST(ParseRequest, ReadsOneRequestOfAPipeline) {
  const std::string first =
      "POST /location?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pexora-Client: web\r\n"
      "Content-Length: 2\r\n\r\n{}";
  const std::string bytes = first + "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const ParsedRequest parsed = parse_request(bytes, Limits{});
  ASSERT_TRUE(parsed.request);
  EXPECT_FALSE(parsed.refusal);
  EXPECT_EQ(parsed.consumed, first.size());
  EXPECT_EQ(parsed.request->method, "POST");
  EXPECT_EQ(parsed.request->path, "/location");
  EXPECT_EQ(parsed.request->query, "x=1");
  EXPECT_EQ(parsed.request->header("x-pexora-client"), "web");
  EXPECT_EQ(parsed.request->body, "{}");
}

TEST(ParseRequest, RefusesAsTheFrameDoesAndWaitsForTheRest) {
  const Limits limits;
  const struct {
    const char* name;
    std::string bytes;
    int status;  // 0: no reply, the request is not complete
  } cases[] = {
      {"headers over the limit",
       "GET / HTTP/1.1\r\nX: " + std::string(limits.max_header_bytes, 'a') + "\r\n\r\n", 431},
      {"body over the limit",
       "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(limits.max_body_bytes + 1) +
           "\r\n\r\n",
       413},
      {"bad version", "GET / HTTP/9\r\n\r\n", 400},
      {"header cut short", "GET /status HTTP/1.1\r\nHo", 0},
      {"body cut short", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\n{}", 0},
  };
  for (const auto& c : cases) {
    const ParsedRequest parsed = parse_request(c.bytes, limits);
    EXPECT_FALSE(parsed.request) << c.name;
    EXPECT_EQ(parsed.refusal ? parsed.refusal->status : 0, c.status) << c.name;
  }
}

}  // namespace
}  // namespace pexora::server
