// A small HTTP/1.1 client for the engine on the loopback address: one request per connection,
// with a time limit for the whole exchange.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pexora::shell {

struct HttpRequest {
  std::string method = "GET";
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;
};

struct HttpResponse {
  int status = 0;
  std::string body;
};

class HttpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A header value may hold any byte but the control characters other than tab.
bool valid_header_value(std::string_view value);

// Sends the request and reads the whole reply. Throws HttpError on an invalid header value
// (before connecting), on a connection or transport failure, on a malformed reply and when the
// reply is not complete within the limit.
boost::asio::awaitable<HttpResponse> http_request(HttpRequest request,
                                                  std::chrono::milliseconds limit);

}  // namespace pexora::shell
