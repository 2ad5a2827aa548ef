// The shell's requests to the engine on the loopback address, through the client both programs
// share: HTTP/1.1, one request per connection, a time limit for the whole exchange.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "net/http_client.hpp"

namespace pexora::shell {

struct HttpRequest {
  std::string method = "GET";
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;
};

using HttpResponse = net::Response;
using HttpError = net::HttpError;
using net::valid_header_value;

// The engine's replies are small; anything above this is no reply of the engine.
inline constexpr std::size_t kMaxEngineReply = 4u << 20;

// Sends the request and reads the whole reply. Throws HttpError on an invalid header value
// (before connecting), on a connection or transport failure, on a malformed or oversized reply
// and when the reply is not complete within the limit.
boost::asio::awaitable<HttpResponse> http_request(HttpRequest request,
                                                  std::chrono::milliseconds limit);

}  // namespace pexora::shell
