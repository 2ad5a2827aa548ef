// A program of someone else's on the engine's port: answers every connection with canned bytes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace pexora::testing {

// Listens on loopback and, on a thread of its own, sends every client it accepts the same bytes
// after an optional delay, whatever the request said. Clients are handled one at a time. Bind and
// listen finish before the thread starts, so ok() is settled once the constructor returns. The
// destructor sets stop_ and joins, and run() keeps its waits short or bounded so that it notices.
class ForeignListener {
 public:
  ForeignListener(int port, std::string reply, std::chrono::milliseconds delay = {})
      : reply_(std::move(reply)), delay_(delay) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ =
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 16) == 0;
    thread_ = std::thread([this] { run(); });
  }
  ~ForeignListener() {
    stop_ = true;
    // run() polls fd_ until it returns, so the close has to follow the join.
    thread_.join();
    ::close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      char buf[4096];
      pollfd q{c, POLLIN, 0};
      // One read of at most 4096 bytes; a client silent for 2 s is answered too.
      if (::poll(&q, 1, 2000) > 0) (void)::recv(c, buf, sizeof buf, 0);
      auto until = std::chrono::steady_clock::now() + delay_;
      while (!stop_ && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      (void)::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }

  int fd_ = -1;
  bool ok_ = false;
  std::string reply_;
  std::chrono::milliseconds delay_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Content-Length is counted from the body: "{}" gives 2.
inline std::string http_reply(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace pexora::testing
