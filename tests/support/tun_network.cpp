#include "support/tun_network.hpp"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace pexora::testing {

namespace {

[[noreturn]] void fail(const std::string& step) {
  throw std::runtime_error("TunNetwork: " + step + ": " + std::strerror(errno));
}

int open_own_namespace() {
  int fd = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("open /proc/thread-self/ns/net");
  return fd;
}

void enter(int namespace_fd, const char* what) {
  if (::setns(namespace_fd, CLONE_NEWNET) != 0) fail(what);
}

// Runs /usr/sbin/ip with `args` from the calling thread (the child shares its namespace).
void run_ip(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string program = "/usr/sbin/ip";
  argv.push_back(program.data());
  std::vector<std::string> copies = args;
  for (auto& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) {
    errno = rc;
    fail("start ip");
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string line = "ip";
    for (const auto& arg : args) line += " " + arg;
    errno = 0;
    throw std::runtime_error("TunNetwork: \"" + line + "\" failed");
  }
}

}  // namespace

bool TunNetwork::available() {
  if (::geteuid() != 0) return false;
  int tun = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (tun < 0) return false;
  ::close(tun);
  // A throwaway thread tries the namespace, so this thread stays where it is.
  bool allowed = false;
  std::thread probe([&] { allowed = ::unshare(CLONE_NEWNET) == 0; });
  probe.join();
  return allowed;
}

TunNetwork::TunNetwork(std::uint32_t mtu) : mtu_(mtu) {
  const int original = open_own_namespace();
  if (::unshare(CLONE_NEWNET) != 0) {
    ::close(original);
    fail("unshare(CLONE_NEWNET)");
  }
  try {
    namespace_fd_ = open_own_namespace();
    tun_fd_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (tun_fd_ < 0) fail("open /dev/net/tun");
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(request.ifr_name, device_name().c_str(), IFNAMSIZ - 1);
    if (::ioctl(tun_fd_, TUNSETIFF, &request) != 0) fail("TUNSETIFF");
    run_ip({"link", "set", "lo", "up"});
    run_ip({"link", "set", "dev", device_name(), "mtu", std::to_string(mtu), "up"});
    run_ip({"-6", "addr", "add", peer_address() + "/64", "dev", device_name(), "nodad"});
  } catch (...) {
    ::setns(original, CLONE_NEWNET);
    ::close(original);
    if (tun_fd_ >= 0) ::close(tun_fd_);
    if (namespace_fd_ >= 0) ::close(namespace_fd_);
    throw;
  }
  enter(original, "setns back");
  ::close(original);
}

TunNetwork::~TunNetwork() {
  ::close(tun_fd_);
  ::close(namespace_fd_);
}

void TunNetwork::run_inside(const std::function<void()>& inside) const {
  const int original = open_own_namespace();
  try {
    enter(namespace_fd_, "setns into the test network");
  } catch (...) {
    ::close(original);
    throw;
  }
  std::exception_ptr error;
  try {
    inside();
  } catch (...) {
    error = std::current_exception();
  }
  const bool back = ::setns(original, CLONE_NEWNET) == 0;
  ::close(original);
  if (!back) fail("setns back");
  if (error) std::rethrow_exception(error);
}

int TunNetwork::socket(int domain, int type) const {
  int fd = -1;
  run_inside([&] { fd = ::socket(domain, type | SOCK_CLOEXEC, 0); });
  if (fd < 0) fail("socket");
  return fd;
}

int TunNetwork::listen_tcp(std::uint16_t port, int receive_buffer) const {
  const int fd = socket(AF_INET6, SOCK_STREAM);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (receive_buffer > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_any;
  address.sin6_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 16) != 0) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    fail("listen on port " + std::to_string(port));
  }
  return fd;
}

}  // namespace pexora::testing
