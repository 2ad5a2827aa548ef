/*
 * Opens the web app or the logs folder through app.platform and turns an opener error into a
 * message for the caller. Before that, open_pexora trades the token from auth.json for a pair code
 * at the engine. A missing token, an HttpError or an unusable reply leaves the address without a
 * code, and the page is opened all the same.
 */
#include "core/handoff.hpp"

#include <chrono>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "core/http_client.hpp"

namespace pexora::shell {
namespace {

using namespace std::chrono_literals;

// Replaces every byte sequence that is not valid UTF-8 by U+FFFD.
std::string to_utf8_lossy(const std::string& in) {
  std::string out;
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  std::size_t n = in.size(), i = 0;
  while (i < n) {
    unsigned char c = s[i];
    // The lead byte sets the sequence length; 0 marks a byte that cannot start one, such as a
    // stray continuation byte.
    std::size_t len = c < 0x80           ? 1
                      : (c >> 5) == 0x6  ? 2
                      : (c >> 4) == 0xe  ? 3
                      : (c >> 3) == 0x1e ? 4
                                         : 0;
    // This bound is tested before the following bytes are read, so a sequence cut off at the end
    // of the text causes no read beyond it.
    bool ok = len > 0 && i + len <= n;
    for (std::size_t k = 1; ok && k < len; ++k) ok = (s[i + k] & 0xc0) == 0x80;
    // Lead bytes 0xc0 and 0xc1 would spell an ASCII character in two bytes, an overlong form that
    // UTF-8 forbids.
    if (ok && len == 2) ok = c >= 0xc2;
    if (ok && len == 3) {
      unsigned cp = ((c & 0x0fu) << 12) | ((s[i + 1] & 0x3fu) << 6) | (s[i + 2] & 0x3fu);
      // Values below 0x800 fit in two bytes, so they are overlong here, and 0xd800 to 0xdfff are
      // surrogates, which UTF-8 excludes.
      ok = cp >= 0x800 && (cp < 0xd800 || cp > 0xdfff);
    }
    if (ok && len == 4) {
      unsigned cp = ((c & 0x07u) << 18) | ((s[i + 1] & 0x3fu) << 12) | ((s[i + 2] & 0x3fu) << 6) |
                    (s[i + 3] & 0x3fu);
      ok = cp >= 0x10000 && cp <= 0x10ffff;
    }
    if (ok) {
      out.append(in, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so the next one gets its own chance: the bytes E2 41 give U+FFFD
      // followed by A.
      ++i;
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> read_token(const std::filesystem::path& auth_file) {
  std::ifstream in(auth_file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  auto doc = nlohmann::json::parse(bytes, nullptr, false);  // rejects text that is not UTF-8
  // With exceptions turned off, broken JSON gives a discarded value, which is not an object and so
  // ends here as well.
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find("token");
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

boost::asio::awaitable<std::optional<std::string>> open_pexora(App& app) {
  const std::string fallback = app.web_app_url + "/app?companion=1";
  std::string address = fallback;
  if (auto token = read_token(app_support_dir(app.env) / "auth.json")) {
    HttpRequest request;
    request.method = "POST";
    request.port = app.engine_port;
    request.target = "/auth/pair-code";
    request.headers.emplace_back("authorization", "Bearer " + *token);
    std::optional<std::string> body;
    try {
      // The limit bounds how long an unresponsive engine can delay the page. The reply's status is
      // not consulted; a string member "code" in the body is what counts.
      body = (co_await http_request(std::move(request), 2s)).body;
    } catch (const HttpError&) {
      body = std::nullopt;
    }
    if (body) {
      auto reply = nlohmann::json::parse(*body, nullptr, false);
      if (reply.is_object()) {
        auto code = reply.find("code");
        if (code != reply.end() && code->is_string()) {
          address = fallback + "&pair=" + code->get<std::string>();
        }
      }
    }
  }
  if (auto err = app.platform.open_url(address)) co_return "Could not open Pexora: " + *err;
  co_return std::nullopt;
}

boost::asio::awaitable<std::optional<std::string>> open_logs(App& app) {
  auto dir = logs_dir(app.env);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // A path on Linux may hold arbitrary bytes, so it is made valid UTF-8 before it goes to the
  // opener.
  if (auto err = app.platform.open_path(to_utf8_lossy(dir.string()))) {
    co_return "Could not open logs: " + *err;
  }
  co_return std::nullopt;
}

}  // namespace pexora::shell
