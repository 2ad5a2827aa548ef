/*
 * Turns the environment's value into an Address and tries a connection to it, wording a failure as
 * text. parse_address reports no errors: a value it cannot use becomes the platform's default
 * address. unreachable_reason then picks the Unix or the TCP probe by the tcp flag, and both
 * return nullopt once a connection succeeds.
 */
#include "companion/usbmux_address.hpp"

#if !defined(_WIN32)
#include <netdb.h>
#include <sys/stat.h>
#include <sys/un.h>
#endif

#include <cerrno>
#include <charconv>
#include <cstring>

#include "companion/net_probe.hpp"

namespace pexora::usbmux {

namespace {

Address default_address() {
#if defined(_WIN32)
  // Apple Mobile Device Service's multiplexer listens here.
  return Address{true, {}, "127.0.0.1", 27015};
#else
  return Address{false, kDefaultSocket, {}, 0};
#endif
}

std::optional<std::string> unix_reason(const std::string& path, double timeout_seconds) {
#if defined(_WIN32)
  // Windows' multiplexer listens on TCP only.
  (void)timeout_seconds;
  return "the Unix socket " + path + " is not used on Windows";
#else
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path exactly as long as sun_path is refused too: the copy below brings no terminator, so the
  // zeroed addr must have a byte left over for it.
  if (path.size() >= sizeof addr.sun_path) return "the socket path " + path + " is too long";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return "the socket " + path + " does not exist";
    return std::string(std::strerror(errno)) + " at " + path;
  }
  // stat follows symbolic links, so a link to a socket passes.
  if (!S_ISSOCK(st.st_mode)) return path + " is not a socket";
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int error =
      net::connect_error(reinterpret_cast<const sockaddr*>(&addr), sizeof addr, timeout_seconds);
  if (error == 0) return std::nullopt;
  return net::error_text(error) + " at " + path;
#endif
}

std::optional<std::string> tcp_reason(const Address& where, double timeout_seconds) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(where.port);
  if (const int r = ::getaddrinfo(where.host.c_str(), port.c_str(), &hints, &found); r != 0)
    return std::string(::gai_strerror(r)) + " for " + where.text();
#if defined(_WIN32)
  int error = WSAETIMEDOUT;
#else
  int error = ETIMEDOUT;
#endif
  // A name can resolve to several addresses: the first that connects ends the loop, otherwise the
  // last one's error is reported. Each attempt gets the full timeout.
  for (const addrinfo* a = found; a; a = a->ai_next) {
    error = net::connect_error(a->ai_addr, a->ai_addrlen, timeout_seconds);
    if (error == 0) break;
  }
  ::freeaddrinfo(found);
  if (error == 0) return std::nullopt;
  return net::error_text(error) + " at " + where.text();
}

}  // namespace

std::string Address::text() const {
  if (!tcp) return path;
  // Brackets keep an IPv6 host's own colons apart from the port; parse_address takes them off
  // again.
  const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return shown + ":" + std::to_string(port);
}

Address parse_address(const std::optional<std::string>& value) {
  if (!value || value->empty() || value->size() > kMaxAddressLength) return default_address();
  const std::string& v = *value;
  if (v.rfind("UNIX:", 0) == 0) {
    if (v.size() == 5) return default_address();
    return Address{false, v.substr(5), {}, 0};
  }
  // The last colon splits host from port, so "::1:27015" gives "::1" and 27015 even without
  // brackets.
  const auto colon = v.rfind(':');
  if (colon == std::string::npos) return default_address();
  int port = 0;
  const char* first = v.data() + colon + 1;
  const char* last = v.data() + v.size();
  const auto [end, ec] = std::from_chars(first, last, port);
  // The number must fill the whole rest: "[::1]" with no port splits inside the brackets, leaves
  // "1]", and so gets the default.
  if (first == last || ec != std::errc() || end != last || port < 1 || port > 65535)
    return default_address();
  std::string host = v.substr(0, colon);
  if (!host.empty() && host.front() == '[') {
    host.erase(0, 1);
    if (const auto close = host.find(']'); close != std::string::npos) host.erase(close);
  }
  if (host.empty()) return default_address();
  return Address{true, {}, std::move(host), port};
}

Address address(const System& sys) {
  return parse_address(sys.env ? sys.env(kAddressVariable) : std::nullopt);
}

std::optional<std::string> unreachable_reason(const Address& where, double timeout_seconds) {
  return where.tcp ? tcp_reason(where, timeout_seconds) : unix_reason(where.path, timeout_seconds);
}

}  // namespace pexora::usbmux
