// Internal: whether a stream connection to a local address opens within a time limit.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

namespace pexora::net {

// Opens a stream connection to the address, closes it at once, and answers 0 when it was
// established within the timeout, or the system's error number (ETIMEDOUT when time ran out).
// Nothing is sent.
inline int connect_error(const sockaddr* addr, socklen_t addr_len, double timeout_seconds) {
  const int fd = ::socket(addr->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  int error = 0;
  if (::connect(fd, addr, addr_len) != 0) {
    error = errno;
    if (error == EINPROGRESS) {
      using Clock = std::chrono::steady_clock;
      const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                               std::chrono::duration<double>(timeout_seconds));
      error = ETIMEDOUT;
      while (true) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left < 0) break;
        pollfd p{fd, POLLOUT, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r == 1) {
          int err = 0;
          socklen_t len = sizeof err;
          error = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 ? err : errno;
        }
        break;
      }
    }
  }
  ::close(fd);
  return error;
}

// Whether host:port (a numeric IPv4 address) accepts a connection within the timeout. Every
// failure answers false.
inline bool tcp_connects(const std::string& host, int port, double timeout_seconds) {
  if (port < 1 || port > 65535) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return false;
  return connect_error(reinterpret_cast<const sockaddr*>(&addr), sizeof addr, timeout_seconds) == 0;
}

}  // namespace pexora::net
