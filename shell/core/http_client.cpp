/*
 * Translates the shell's request into the shared client's type, adds the headers that each request
 * needs, and awaits the exchange under a time and a size limit. Errors of the shared client pass
 * through to the caller.
 */
#include "core/http_client.hpp"

#include <algorithm>
#include <cctype>

namespace pexora::shell {

namespace {

bool is_content_length(const std::string& name) {
  static constexpr std::string_view kName = "content-length";
  return std::equal(name.begin(), name.end(), kName.begin(), kName.end(), [](char a, char b) {
    // Only the header's name is lowered, so kName itself has to stay in lower case.
    return std::tolower(static_cast<unsigned char>(a)) == b;
  });
}

}  // namespace

boost::asio::awaitable<HttpResponse> http_request(HttpRequest request,
                                                  std::chrono::milliseconds limit) {
  net::Request out;
  out.host = request.host;
  out.port = std::to_string(request.port);
  out.method = request.method;
  out.target = request.target;
  out.headers = {{"Host", request.host + ":" + out.port}, {"Connection", "close"}};
  bool has_length = false;
  for (auto& [name, value] : request.headers) {
    // The name has to be checked before the next line moves it away.
    has_length = has_length || is_content_length(name);
    out.headers.emplace_back(std::move(name), std::move(value));
  }
  // HttpRequest has no body, so a POST states a length of 0 unless the caller gave a length.
  if (request.method != "GET" && !has_length) out.headers.emplace_back("Content-Length", "0");
  net::Limits limits;
  limits.total = limit;
  limits.max_body_bytes = kMaxEngineReply;
  co_return co_await net::fetch(std::move(out), limits);
}

}  // namespace pexora::shell
