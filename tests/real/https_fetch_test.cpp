// The built-in HTTPS client of the disk image cache against a local TLS server: a complete
// download, a redirect, a missing file, a cut-off body and an untrusted server.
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
#include <sstream>
#include <thread>

#include "companion/device/real/disk_images.hpp"
#include "real/pair_identity.hpp"

namespace pexora::test {
namespace {

namespace fs = std::filesystem;
using device::Condition;
using device::ServiceError;
using device::real::DiskImageCache;
using device::real::https_fetch;
using device::real::https_post;

// Answers each connection with the canned reply for the requested path, then closes: cleanly
// (TLS close_notify) unless the reply is marked as cut off.
class TinyHttpsServer {
 public:
  struct Reply {
    std::string bytes;
    bool cut = false;
  };

  explicit TinyHttpsServer(std::map<std::string, Reply> replies) : replies_(std::move(replies)) {
    const auto& id = localhost_identity();
    ctx_ = new_tls_server_context(id.cert_pem, id.key_pem, false);

    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 16);
    thread_ = std::thread([this] { run(); });
  }

  ~TinyHttpsServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }

  int port() const { return port_; }
  int requests() const { return requests_; }

 private:
  void run() {
    while (!stop_) {
      int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, client);
      if (SSL_accept(ssl) == 1) {
        std::string request;
        char buf[1024];
        while (request.find("\r\n\r\n") == std::string::npos) {
          int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) break;
          request.append(buf, static_cast<std::size_t>(n));
        }
        ++requests_;
        std::string path;
        std::istringstream(request) >> path >> path;
        auto it = replies_.find(path);
        Reply reply = it != replies_.end() ? it->second : Reply{"HTTP/1.0 404 Not Found\r\n\r\n"};
        SSL_write(ssl, reply.bytes.data(), static_cast<int>(reply.bytes.size()));
        if (!reply.cut) SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      ERR_clear_error();
      ::close(client);
    }
  }

  std::map<std::string, Reply> replies_;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
};

std::string ok(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

class HttpsFetchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }

  void SetUp() override {
    char tmpl[] = "/tmp/pexora-https-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::ofstream(dir_ / "ca.pem") << localhost_identity().cert_pem;
    ::setenv("SSL_CERT_FILE", (dir_ / "ca.pem").c_str(), 1);
  }

  void TearDown() override {
    ::unsetenv("SSL_CERT_FILE");
    fs::remove_all(dir_);
  }

  // The condition and text of fetching url into a file, or nullopt when it succeeded.
  std::optional<std::pair<Condition, std::string>> fetch(const std::string& url) {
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
  std::string body(200000, 'x');
  TinyHttpsServer server({
      {"/whole", {ok(body)}},
      {"/moved", {"HTTP/1.1 302 Found\r\nLocation: /whole\r\nContent-Length: 0\r\n\r\n"}},
      {"/short", {"HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n" + std::string(100, 'y')}},
      {"/cut", {"HTTP/1.0 200 OK\r\n\r\n" + std::string(100, 'z'), true}},
  });
  std::string base = "https://localhost:" + std::to_string(server.port());

  EXPECT_EQ(fetch(base + "/whole"), std::nullopt);
  EXPECT_TRUE(fetched() == body);
  EXPECT_EQ(fetch(base + "/moved"), std::nullopt);
  EXPECT_TRUE(fetched() == body);

  for (const char* path : {"/short", "/cut", "/absent"}) {
    auto failure = fetch(base + path);
    ASSERT_TRUE(failure.has_value()) << path;
    EXPECT_EQ(failure->first, Condition::no_image) << path;
    EXPECT_NE(failure->second.find(path), std::string::npos) << failure->second;
  }
}

TEST_F(HttpsFetchTest, UntrustedServerIsRefused) {
  ::setenv("SSL_CERT_FILE", "/nonexistent/ca.pem", 1);
  TinyHttpsServer server({{"/whole", {ok("secret")}}});
  auto failure = fetch("https://localhost:" + std::to_string(server.port()) + "/whole");
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->first, Condition::no_image);
  EXPECT_NE(failure->second.find("not trusted"), std::string::npos) << failure->second;
}

TEST_F(HttpsFetchTest, PostReturnsTheReplyBodyAndRefusesFailedOrOversizedReplies) {
  const std::string answer = "STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=<plist/>";
  TinyHttpsServer server({
      {"/TSS/controller?action=2", {ok(answer)}},
      {"/unlimited", {"HTTP/1.0 200 OK\r\n\r\n" + answer}},
      {"/big", {ok(std::string(device::real::max_post_reply + 1, 'b'))}},
      {"/endless",
       {"HTTP/1.0 200 OK\r\n\r\n" + std::string(device::real::max_post_reply + 70000, 'e')}},
      {"/error", {"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n"}},
      {"/short", {"HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\nSTATUS=0"}},
      {"/cut", {"HTTP/1.0 200 OK\r\n\r\nSTATUS=0", true}},
  });
  std::string base = "https://localhost:" + std::to_string(server.port());
  const std::string type = "text/xml; charset=\"utf-8\"";
  EXPECT_EQ(https_post(base + "/TSS/controller?action=2", type, "<plist/>"), answer);
  EXPECT_EQ(https_post(base + "/unlimited", type, "<plist/>"), answer);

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
    std::string url = c.path[0] == '/' ? base + c.path : "https://localhost:1/TSS";
    try {
      https_post(url, type, "<plist/>");
      ADD_FAILURE() << c.path << " accepted";
    } catch (const ServiceError& e) {
      EXPECT_EQ(e.condition(), Condition::no_image) << c.path;
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
    }
  }
}

TEST_F(HttpsFetchTest, CacheFillsFromTheRepositoryOnce) {
  std::string image(300000, 'D'), signature(128, 'S');
  TinyHttpsServer server({
      {"/repo/DeveloperDiskImages/16.4/DeveloperDiskImage.dmg", {ok(image)}},
      {"/repo/DeveloperDiskImages/16.4/DeveloperDiskImage.dmg.signature", {ok(signature)}},
  });
  DiskImageCache cache(
      dir_ / "cache", "https://localhost:" + std::to_string(server.port()) + "/repo/", https_fetch);
  auto first = cache.obtain("16.4.1");
  auto second = cache.obtain("16.4");
  EXPECT_EQ(first.image, dir_ / "cache" / "16.4" / "DeveloperDiskImage.dmg");
  EXPECT_EQ(first.signature, signature);
  EXPECT_EQ(second.signature, signature);
  EXPECT_EQ(fs::file_size(first.image), image.size());
  EXPECT_EQ(server.requests(), 2);
}

}  // namespace
}  // namespace pexora::test
