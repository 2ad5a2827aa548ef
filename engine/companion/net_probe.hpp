// Internal: whether a stream connection to a local address opens within a time limit.
#pragma once

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>

#include <system_error>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#endif

#include <cerrno>
#include <chrono>
#include <string>

namespace pexora::net {

// Opens a stream connection to the address, closes it at once, and answers 0 when it was
// established within the timeout, or the system's error number (ETIMEDOUT when time ran out).
// Nothing is sent.
#if defined(_WIN32)
inline int connect_error(const sockaddr* addr, socklen_t addr_len, double timeout_seconds) {
  // Winsock reports through WSAGetLastError and WSAPoll; the numbers are WSA error codes
  // (WSAETIMEDOUT when time ran out), which error_text below turns into words.
  const SOCKET s = ::socket(addr->sa_family, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) return ::WSAGetLastError();
  u_long non_blocking = 1;
  int error = 0;
  if (::ioctlsocket(s, FIONBIO, &non_blocking) != 0) {
    error = ::WSAGetLastError();
  } else if (::connect(s, addr, addr_len) != 0) {
    error = ::WSAGetLastError();
    if (error == WSAEWOULDBLOCK) {
      const auto timeout = std::chrono::duration<double>(timeout_seconds);
      // select rather than WSAPoll: WSAPoll on Windows before 10 2004 never reports a refused
      // connection. A failed connect shows in the except set, a finished one in the write set.
      const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
      timeval tv{static_cast<long>(micros / 1000000), static_cast<long>(micros % 1000000)};
      fd_set writable;
      fd_set failed;
      FD_ZERO(&writable);
      FD_ZERO(&failed);
      FD_SET(s, &writable);
      FD_SET(s, &failed);
      const int r = ::select(0, nullptr, &writable, &failed, &tv);
      error = WSAETIMEDOUT;
      if (r > 0) {
        int err = 0;
        int len = sizeof err;
        error = ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) == 0
                    ? err
                    : ::WSAGetLastError();
        if (error == 0 && FD_ISSET(s, &failed)) error = WSAECONNREFUSED;
      } else if (r < 0) {
        error = ::WSAGetLastError();
      }
    }
  }
  ::closesocket(s);
  return error;
}

// The words for an error number that connect_error returned.
inline std::string error_text(int error) {
  return std::system_category().message(error);
}
#else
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

// The words for an error number that connect_error returned.
inline std::string error_text(int error) {
  return std::strerror(error);
}

#endif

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
