// Blocking stream sockets on POSIX and Winsock: one spelling for the handful of calls the
// multiplexer's listening connection makes. Only this file knows which system it is on.
#pragma once

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>

#include "companion/usbmux_address.hpp"

namespace pexora::device::real::stream_socket {

#if defined(_WIN32)
using Native = SOCKET;
inline const Native kNone = INVALID_SOCKET;
#else
using Native = int;
inline constexpr Native kNone = -1;
#endif

inline void close(Native s) {
#if defined(_WIN32)
  ::closesocket(s);
#else
  ::close(s);
#endif
}

// The native socket behind a descriptor libimobiledevice hands out as an int (on Windows its
// SOCKET, whose values fit in 32 bits).
inline Native from_int(int fd) {
#if defined(_WIN32)
  return fd < 0 ? kNone : static_cast<Native>(static_cast<unsigned>(fd));
#else
  return fd;
#endif
}

// The reverse, for handing a socket to code that keeps it as an int; -1 for kNone.
inline int to_int(Native s) {
#if defined(_WIN32)
  return s == kNone ? -1 : static_cast<int>(s);
#else
  return s;
#endif
}

// Whether `s` is an open socket (and not some other kind of descriptor).
inline bool is_socket(Native s) {
#if defined(_WIN32)
  int type = 0;
  int size = sizeof type;
  return s != kNone &&
         ::getsockopt(s, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &size) == 0;
#else
  struct stat st {};
  return s >= 0 && ::fstat(s, &st) == 0 && S_ISSOCK(st.st_mode);
#endif
}

// A second handle on the same connection, not inherited by child processes; kNone on failure.
// Closing either leaves the other open.
inline Native duplicate(Native s) {
#if defined(_WIN32)
  WSAPROTOCOL_INFOW info{};
  if (::WSADuplicateSocketW(s, ::GetCurrentProcessId(), &info) != 0) return kNone;
  return ::WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0,
                      WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
#else
  return ::fcntl(s, F_DUPFD_CLOEXEC, 0);
#endif
}

// Makes a socket blocking, each read bounded by `read_timeout`, until destroyed; then restores
// its read timeout and makes it non-blocking again if it was (on Windows, where that cannot be
// asked, it always is: libimobiledevice's sockets are). Does nothing for kNone.
class ScopedBlocking {
 public:
  ScopedBlocking(Native s, std::chrono::milliseconds read_timeout) : s_(s) {
    if (s_ == kNone) return;
#if defined(_WIN32)
    int size = sizeof old_timeout_;
    if (::getsockopt(s_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char*>(&old_timeout_), &size) !=
        0) {
      s_ = kNone;
      return;
    }
    const auto timeout = static_cast<DWORD>(read_timeout.count());
    ::setsockopt(s_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout),
                 sizeof timeout);
    u_long blocking = 0;
    ::ioctlsocket(s_, FIONBIO, &blocking);
#else
    flags_ = ::fcntl(s_, F_GETFL);
    socklen_t size = sizeof(old_timeout_);
    if (flags_ < 0 || ::getsockopt(s_, SOL_SOCKET, SO_RCVTIMEO, &old_timeout_, &size) != 0) {
      s_ = kNone;
      return;
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(read_timeout);
    timeval timeout{};
    timeout.tv_sec = static_cast<time_t>(seconds.count());
    timeout.tv_usec = static_cast<suseconds_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(read_timeout - seconds).count());
    ::setsockopt(s_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    ::fcntl(s_, F_SETFL, flags_ & ~O_NONBLOCK);
#endif
  }
  ~ScopedBlocking() {
    if (s_ == kNone) return;
#if defined(_WIN32)
    u_long non_blocking = 1;
    ::ioctlsocket(s_, FIONBIO, &non_blocking);
    ::setsockopt(s_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&old_timeout_),
                 sizeof old_timeout_);
#else
    ::fcntl(s_, F_SETFL, flags_);
    ::setsockopt(s_, SOL_SOCKET, SO_RCVTIMEO, &old_timeout_, sizeof(old_timeout_));
#endif
  }
  ScopedBlocking(const ScopedBlocking&) = delete;
  ScopedBlocking& operator=(const ScopedBlocking&) = delete;

 private:
  Native s_;
#if defined(_WIN32)
  DWORD old_timeout_ = 0;
#else
  int flags_ = 0;
  timeval old_timeout_{};
#endif
};

// Ends both directions, so that a reader blocked on the socket returns.
inline void shutdown(Native s) {
#if defined(_WIN32)
  ::shutdown(s, SD_BOTH);
#else
  ::shutdown(s, SHUT_RDWR);
#endif
}

// Bytes received and not yet read; false when the socket cannot say.
inline bool unread(Native s, std::size_t& count) {
#if defined(_WIN32)
  u_long n = 0;
  if (::ioctlsocket(s, FIONREAD, &n) != 0) return false;
#else
  int n = 0;
  if (::ioctl(s, FIONREAD, &n) != 0) return false;
#endif
  count = static_cast<std::size_t>(n);
  return true;
}

// Waits until the socket has something to read (or has ended); false on an error.
inline bool wait_readable(Native s) {
#if defined(_WIN32)
  WSAPOLLFD p{s, POLLRDNORM, 0};
  return ::WSAPoll(&p, 1, -1) > 0;
#else
  pollfd p{s, POLLIN, 0};
  for (;;) {
    const int r = ::poll(&p, 1, -1);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
#endif
}

// One receive or send: the count moved, or -1 on an error that a retry will not cure (an
// interrupted call is retried here).
inline long receive_some(Native s, char* out, std::size_t size) {
  while (true) {
#if defined(_WIN32)
    const int n = ::recv(s, out, static_cast<int>(std::min<std::size_t>(size, 1u << 30)), 0);
    return n;
#else
    const ssize_t n = ::recv(s, out, size, 0);
    if (n < 0 && errno == EINTR) continue;
    return static_cast<long>(n);
#endif
  }
}

inline long send_some(Native s, const char* data, std::size_t size) {
  while (true) {
#if defined(_WIN32)
    const int n = ::send(s, data, static_cast<int>(std::min<std::size_t>(size, 1u << 30)), 0);
    return n;
#else
    const ssize_t n = ::send(s, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    return static_cast<long>(n);
#endif
  }
}

// A blocking stream connection to the multiplexer; kNone when none can be made.
inline Native connect_to(const usbmux::Address& where) {
  if (!where.tcp) {
#if defined(_WIN32)
    return kNone;  // Windows' multiplexer listens on TCP only
#else
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (where.path.size() >= sizeof addr.sun_path) return kNone;
    std::memcpy(addr.sun_path, where.path.c_str(), where.path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return kNone;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
    ::close(fd);
    return kNone;
#endif
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(where.port);
  if (::getaddrinfo(where.host.c_str(), port.c_str(), &hints, &found) != 0) return kNone;
  Native s = kNone;
  for (addrinfo* a = found; a && s == kNone; a = a->ai_next) {
#if defined(_WIN32)
    s = ::WSASocketW(a->ai_family, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
#else
    s = ::socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) s = kNone;
#endif
    if (s != kNone && ::connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0) {
      close(s);
      s = kNone;
    }
  }
  ::freeaddrinfo(found);
  return s;
}

}  // namespace pexora::device::real::stream_socket
