// A blocking HTTP/1.1 client for tests: one request per connection, or raw bytes.
#pragma once

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace pexora::testing {

struct HttpResponse {
  int status = 0;                              // 0 when no reply arrived
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  nlohmann::ordered_json json() const { return nlohmann::ordered_json::parse(body); }
  std::optional<std::string> header(const std::string& lower_name) const;
};

struct HttpRequest {
  std::string method = "GET";
  std::string path = "/status";
  std::vector<std::pair<std::string, std::string>> headers;  // sent as given
  std::optional<std::string> body;
  bool default_host = true;  // sends "Host: 127.0.0.1:<port>" unless a Host header is given
};

// Connects to 127.0.0.1:port, sends the request with "Connection: close", reads the reply.
HttpResponse http(int port, const HttpRequest& request,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10));
HttpResponse http_get(int port, const std::string& path);
HttpResponse http_post(int port, const std::string& path, const std::optional<std::string>& body,
                       const std::string& token = "");

// Sends raw bytes and returns whatever arrives until the peer closes or the timeout passes.
std::string raw_exchange(int port, const std::string& bytes,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A connected socket (or -1); the caller closes it.
int connect_loopback(int port);
// A port that was free a moment ago.
int free_port();

}  // namespace pexora::testing
