// The built-in HTTPS client of the disk image cache against a local TLS server: a complete
// download, a redirect, a missing file, a cut-off body and an untrusted server; and the post to
// the signing service over TLS and plain http.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "companion/device/real/disk_images.hpp"
#include "real/pair_identity.hpp"
#include "support/loopback_listener.hpp"

namespace pexora::test {
namespace {

namespace fs = std::filesystem;
using device::Condition;
using device::ServiceError;
using device::real::DiskImageCache;
using device::real::http_post;
using device::real::https_fetch;

// Answers each connection with the canned reply for the requested path, then closes: cleanly
// (TLS close_notify) unless the reply is marked as cut off. Speaks TLS unless `tls` is false.
// Keeps the last request it read, body included.
class TinyHttpServer {
 public:
  // `bytes` is sent verbatim, status line and headers included. `cut` matters only over TLS, where
  // leaving out close_notify marks the end as premature.
  struct Reply {
    std::string bytes;
    bool cut = false;
  };

  // Without TLS, ctx_ stays null, and that is what run() and answer() go by. The thread starts
  // last because run() uses fd_ and ctx_ at once.
  explicit TinyHttpServer(std::map<std::string, Reply> replies, bool tls = true)
      : replies_(std::move(replies)) {
    if (tls) {
      const auto& id = localhost_identity();
      ctx_ = new_tls_server_context(id.cert_pem, id.key_pem, false);
    }

    const auto listener = test_support::listen_on_loopback();
    fd_ = listener.fd;
    port_ = listener.port;
    thread_ = std::thread([this] { run(); });
  }

  ~TinyHttpServer() {
    // The order matters: the flag is set, the shutdown makes a blocked accept return, and only
    // after the join are the descriptor and the context released, since the thread uses both.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    if (ctx_) SSL_CTX_free(ctx_);
  }

  int port() const { return port_; }
  int requests() const { return requests_; }
  std::string last_request() const {
    std::lock_guard lock(mutex_);
    return last_request_;
  }

 private:
  // Serves one connection at a time on the single server thread. A client whose handshake fails is
  // closed without reaching answer(), so it is not counted in requests_.
  void run() {
    while (!stop_) {
      int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      SSL* ssl = nullptr;
      if (ctx_) {
        ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, client);
      }
      if (!ssl || SSL_accept(ssl) == 1) answer(ssl, client);
      // SSL_free ignores null, so plain connections share this path.
      SSL_free(ssl);
      ERR_clear_error();
      ::close(client);
    }
  }

  void answer(SSL* ssl, int client) {
    auto read_some = [&](char* buf, int size) {
      return ssl ? SSL_read(ssl, buf, size) : static_cast<int>(::read(client, buf, size));
    };
    std::string request;
    char buf[1024];
    std::size_t head_end = std::string::npos;
    // The head may arrive in pieces, and the last piece may already hold part of the body, which
    // stays in `request`. If the client closes early, head_end remains npos and the body loop is
    // skipped.
    while ((head_end = request.find("\r\n\r\n")) == std::string::npos) {
      int n = read_some(buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    std::size_t length = 0;
    // Only a match before the blank line counts, so the same text inside a body is ignored. The 16
    // skips "Content-Length: " itself.
    if (auto at = request.find("Content-Length: "); at != std::string::npos && at < head_end) {
      length = std::stoul(request.substr(at + 16));
    }
    // The 4 is the blank line's own bytes: with head_end at 116 and a length of 8, reading goes on
    // until 128 bytes are in.
    while (head_end != std::string::npos && request.size() < head_end + 4 + length) {
      int n = read_some(buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    {
      // The request is stored and counted before the reply goes out, so a test that has its reply
      // can rely on both values.
      std::lock_guard lock(mutex_);
      last_request_ = request;
    }
    ++requests_;
    std::string path;
    // The second extraction overwrites the first: "POST /big HTTP/1.0" leaves "/big", query string
    // included when there is one.
    std::istringstream(request) >> path >> path;
    auto it = replies_.find(path);
    Reply reply = it != replies_.end() ? it->second : Reply{"HTTP/1.0 404 Not Found\r\n\r\n"};
    if (ssl) {
      SSL_write(ssl, reply.bytes.data(), static_cast<int>(reply.bytes.size()));
      if (!reply.cut) SSL_shutdown(ssl);
    } else {
      // A plain write may take only part of a large reply, so it goes on from `sent`. It gives up
      // on an error, as when the client hangs up on an oversized reply.
      for (std::size_t sent = 0; sent < reply.bytes.size();) {
        auto n = ::write(client, reply.bytes.data() + sent, reply.bytes.size() - sent);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
    }
  }

  std::map<std::string, Reply> replies_;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  // Guards last_request_, which the server thread writes while the test thread may read it;
  // mutable so that the const getter can lock it.
  mutable std::mutex mutex_;
  std::string last_request_;
};

std::string ok(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

class HttpsFetchTest : public ::testing::Test {
 protected:
  // The server may write to a client that has already hung up; with the default action, that
  // SIGPIPE would end the whole test program.
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }

  void SetUp() override {
    // A writable array, because mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/pexora-https-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The temporary stream closes at the end of this statement, so the certificate is on disk
    // before SSL_CERT_FILE, OpenSSL's override for its default CA file, points to it. That makes
    // the local server trusted.
    std::ofstream(dir_ / "ca.pem") << localhost_identity().cert_pem;
    ::setenv("SSL_CERT_FILE", (dir_ / "ca.pem").c_str(), 1);
  }

  void TearDown() override {
    ::unsetenv("SSL_CERT_FILE");
    fs::remove_all(dir_);
  }

  // The condition and text of fetching url into a file, or nullopt when it succeeded.
  std::optional<std::pair<Condition, std::string>> fetch(const std::string& url) {
    // Only ServiceError becomes a result; any other exception escapes and fails the test.
    try {
      https_fetch(url, dir_ / "out");
    } catch (const ServiceError& e) {
      return std::make_pair(e.condition(), std::string(e.what()));
    }
    return std::nullopt;
  }

  std::string fetched() {
    std::ifstream in(dir_ / "out", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path dir_;
};

TEST_F(HttpsFetchTest, DownloadsAreCheckedForCompleteness) {
  // Larger than one TLS record, which holds at most 16384 bytes, so the client has to assemble the
  // body from at least 13 records.
  std::string body(200000, 'x');
  TinyHttpServer server({
      {"/whole", {ok(body)}},
      {"/moved", {"HTTP/1.1 302 Found\r\nLocation: /whole\r\nContent-Length: 0\r\n\r\n"}},
      {"/short", {"HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n" + std::string(100, 'y')}},
      {"/cut", {"HTTP/1.0 200 OK\r\n\r\n" + std::string(100, 'z'), true}},
  });
  std::string base = "https://localhost:" + std::to_string(server.port());

  EXPECT_EQ(fetch(base + "/whole"), std::nullopt);
  // EXPECT_TRUE on the comparison keeps 200000 characters out of the failure message.
  EXPECT_TRUE(fetched() == body);
  EXPECT_EQ(fetch(base + "/moved"), std::nullopt);
  EXPECT_TRUE(fetched() == body);

  // Three failures: /short promises 500 bytes and sends 100, /cut has neither a length nor a
  // close_notify, and /absent is not in the map and gets the 404. Each message must name the path.
  for (const char* path : {"/short", "/cut", "/absent"}) {
    auto failure = fetch(base + path);
    ASSERT_TRUE(failure.has_value()) << path;
    EXPECT_EQ(failure->first, Condition::no_image) << path;
    EXPECT_NE(failure->second.find(path), std::string::npos) << failure->second;
  }
}

// A length that is no number, or none that fits, is a reply we cannot read, not a crash.
TEST_F(HttpsFetchTest, MalformedLengthIsRefusedAsSuch) {
  TinyHttpServer server({
      {"/letters", {"HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\nx"}},
      {"/huge", {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\nx"}},
  });
  std::string base = "https://localhost:" + std::to_string(server.port());
  // "abc" has no digits, and the other value is far above the largest 64-bit number, about 1.8e19.
  for (const char* path : {"/letters", "/huge"}) {
    auto failure = fetch(base + path);
    ASSERT_TRUE(failure.has_value()) << path;
    EXPECT_EQ(failure->first, Condition::no_image) << path;
    EXPECT_NE(failure->second.find("answered oddly"), std::string::npos) << failure->second;
  }
}

TEST_F(HttpsFetchTest, UntrustedServerIsRefused) {
  ::setenv("SSL_CERT_FILE", "/nonexistent/ca.pem", 1);
  // SetUp's trusted certificate file has just been replaced by a path that does not exist, so the
  // same server is now unknown to the client. TearDown unsets the variable for the next test.
  TinyHttpServer server({{"/whole", {ok("secret")}}});
  std::string base = "https://localhost:" + std::to_string(server.port());
  auto failure = fetch(base + "/whole");
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->first, Condition::no_image);
  EXPECT_NE(failure->second.find("not trusted"), std::string::npos) << failure->second;
  // An https signing service is verified the same way.
  try {
    http_post(base + "/whole", "text/xml", "<plist/>");
    ADD_FAILURE() << "posted to an untrusted server";
  } catch (const ServiceError& e) {
    EXPECT_NE(std::string(e.what()).find("not trusted"), std::string::npos) << e.what();
  }
  // Requests are counted only after a completed handshake, so zero shows that neither the fetch
  // nor the post sent its request.
  EXPECT_EQ(server.requests(), 0);
}

// The signing service's post, over https and over the plain http of the default address. Over
// http a reply without a length ends where the server closes; over TLS only a close_notify ends
// it.
TEST_F(HttpsFetchTest, PostReturnsTheReplyBodyAndRefusesFailedOrOversizedReplies) {
  const std::string answer = "STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=<plist/>";
  const std::string type = "text/xml; charset=\"utf-8\"";
  // About 100 kB, far more than the server's 1024-byte buffer, so the body has to cross many
  // reads.
  const std::string body = "<plist>" + std::string(100000, 'p') + "</plist>";
  for (bool tls : {true, false}) {
    SCOPED_TRACE(tls ? "https" : "http");
    // The two oversized replies differ in how they can be noticed: /big announces one byte over
    // the limit in its length, while /endless gives no length, so only counting the received bytes
    // reveals it.
    TinyHttpServer server(
        {
            {"/TSS/controller?action=2", {ok(answer)}},
            {"/unlimited", {"HTTP/1.0 200 OK\r\n\r\n" + answer}},
            {"/big", {ok(std::string(device::real::kMaxPostReply + 1, 'b'))}},
            {"/endless",
             {"HTTP/1.0 200 OK\r\n\r\n" + std::string(device::real::kMaxPostReply + 70000, 'e')}},
            {"/error", {"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n"}},
            {"/short", {"HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\nSTATUS=0"}},
            {"/cut", {"HTTP/1.0 200 OK\r\n\r\nSTATUS=0", true}},
        },
        tls);
    const std::string scheme = tls ? "https://" : "http://";
    const std::string base = scheme + "localhost:" + std::to_string(server.port());
    EXPECT_EQ(http_post(base + "/TSS/controller?action=2", type, body), answer);
    // The service sees the post as Apple's own client sends it.
    std::string seen = server.last_request();
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(seen.rfind("POST /TSS/controller?action=2 HTTP/1.0\r\n", 0), 0u)
        << seen.substr(0, 80);
    // The leading line break ties each header to the start of a line, so a match inside another
    // header's value does not count.
    for (const std::string& header :
         std::vector<std::string>{"\r\nHost: localhost\r\n", "\r\nUser-Agent: InetURL/1.0\r\n",
                                  "\r\nContent-Type: " + type + "\r\n",
                                  "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"}) {
      EXPECT_NE(seen.find(header), std::string::npos) << header;
    }
    // The size test comes first because the subtraction would wrap around for a shorter request
    // and compare would throw.
    EXPECT_TRUE(seen.size() >= body.size() &&
                seen.compare(seen.size() - body.size(), body.size(), body) == 0)
        << "the whole body arrives";
    EXPECT_EQ(http_post(base + "/unlimited", type, "<plist/>"), answer);

    struct Case {
      const char* path;
      const char* reason;
    } cases[] = {{"unreachable", "cannot be reached"},
                 {"/big", "oversized"},
                 {"/endless", "oversized"},
                 {"/error", "HTTP 500"},
                 {"/short", "cut short"},
                 {"/cut", "cut short"}};
    for (const Case& c : cases) {
      if (!tls && std::string(c.path) == "/cut") continue;  // plain TCP has no close_notify
      // A path without a leading slash is only a label: "unreachable" becomes port 1 on localhost,
      // which relies on nothing listening there.
      std::string url = c.path[0] == '/' ? base + c.path : scheme + "localhost:1/TSS";
      try {
        http_post(url, type, "<plist/>");
        ADD_FAILURE() << c.path << " accepted";
      } catch (const ServiceError& e) {
        EXPECT_EQ(e.condition(), Condition::no_image) << c.path;
        EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
      }
    }
  }
  // A scheme other than http or https, and an http URL with an empty host. No server is running
  // here, as the ones above ended with their loop rounds.
  for (const char* url : {"ftp://localhost/TSS", "http:///TSS"}) {
    EXPECT_THROW(http_post(url, type, "<plist/>"), ServiceError) << url;
  }
}

TEST_F(HttpsFetchTest, CacheFillsFromTheRepositoryOnce) {
  std::string image(300000, 'D'), signature(128, 'S');
  TinyHttpServer server({
      {"/repo/DeveloperDiskImages/16.4/DeveloperDiskImage.dmg", {ok(image)}},
      {"/repo/DeveloperDiskImages/16.4/DeveloperDiskImage.dmg.signature", {ok(signature)}},
  });
  DiskImageCache cache(
      dir_ / "cache", "https://localhost:" + std::to_string(server.port()) + "/repo/", https_fetch);
  // The patch release 16.4.1 is served from the 16.4 directory, the only one this server has.
  auto first = cache.obtain("16.4.1");
  auto second = cache.obtain("16.4");
  EXPECT_EQ(first.image, dir_ / "cache" / "16.4" / "DeveloperDiskImage.dmg");
  EXPECT_EQ(first.signature, signature);
  EXPECT_EQ(second.signature, signature);
  EXPECT_EQ(fs::file_size(first.image), image.size());
  // One request for the image and one for the signature, both from the first obtain. The second
  // adds none, and a probe for a 16.4.1 directory would have raised the count too.
  EXPECT_EQ(server.requests(), 2);
}

}  // namespace
}  // namespace pexora::test
