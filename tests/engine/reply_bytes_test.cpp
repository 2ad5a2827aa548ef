// The frame writes its replies itself; the bytes are those Beast's own serializer makes of the
// same reply, whatever the status, headers, version, keep-alive and HEAD.
#include <gtest/gtest.h>

#include <boost/beast/http.hpp>
#include <sstream>
#include <string>

#include "companion/server_http.hpp"

namespace pexora::server {
namespace {

namespace http = boost::beast::http;

// What the frame sent before it wrote replies itself.
std::string beast_bytes(const Reply& reply, bool keep_alive, unsigned version, bool head_only) {
  http::response<http::string_body> res{static_cast<http::status>(reply.status), version};
  res.set(http::field::content_type, reply.content_type);
  // insert() adds a field even if the name is already there, where set() would replace it, so
  // repeated headers each keep their own line.
  for (const auto& [name, value] : reply.headers) res.insert(name, value);
  // What this writes depends on the version: 1.1 needs a Connection field only to close, 1.0 only
  // to stay open.
  res.keep_alive(keep_alive);
  res.body() = reply.body;
  // Takes Content-Length from the body, so the body must be set first.
  res.prepare_payload();
  std::ostringstream out;
  if (head_only) {
    // The header part alone, up to the blank line; its Content-Length is still that of the body
    // left out, as a HEAD reply needs.
    out << res.base();
  } else {
    out << res;
  }
  return out.str();
}

TEST(ReplyBytes, SameAsBeastWouldWrite) {
  const Reply not_found{404, "application/json", {}, R"({"detail":"Not Found"})"};
  const Reply cors{200,
                   "application/json",
                   {{"Access-Control-Allow-Origin", "http://localhost:3000"}, {"Vary", "Origin"}},
                   R"({"companion":true})"};
  const Reply preflight{200,
                        "text/plain; charset=utf-8",
                        {{"Access-Control-Allow-Origin", "http://localhost:3000"},
                         {"Vary", "Origin"},
                         {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
                         {"Access-Control-Max-Age", "600"}},
                        "OK"};
  const Reply allow{405, "application/json", {{"Allow", "POST"}}, R"({"detail":"x"})"};
  const Reply empty{401, "application/json", {}, ""};
  const Reply no_content{204, "application/json", {}, ""};
  // Six replies, two versions, keep-alive on and off, with and without the body: 48 comparisons.
  for (const Reply* reply : {&not_found, &cors, &preflight, &allow, &empty, &no_content}) {
    for (unsigned version : {10u, 11u}) {
      for (bool keep_alive : {true, false}) {
        for (bool head_only : {false, true}) {
          // A fresh string each round, because serialize_reply appends to what it is given.
          std::string ours;
          serialize_reply(*reply, keep_alive, version, head_only, ours);
          EXPECT_EQ(ours, beast_bytes(*reply, keep_alive, version, head_only))
              << reply->status << " version " << version << " keep-alive " << keep_alive << " head "
              << head_only;
        }
      }
    }
  }
  // Text already in the buffer must survive in front of the reply. rfind with position 0 can match
  // only at the start, so this is a prefix check.
  std::string appended = "before";
  serialize_reply(not_found, true, 11, false, appended);
  EXPECT_EQ(appended.rfind("beforeHTTP/1.1 404 Not Found\r\n", 0), 0u);
}

}  // namespace
}  // namespace pexora::server
