/*
 * Works out how many HTTP connections the process can afford. The soft descriptor limit is raised
 * first, then the open descriptors are counted, and both numbers go into the cap; the resulting
 * budget can be printed as one log line.
 */
#include "companion/open_files.hpp"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <system_error>

#if !defined(_WIN32)
#include <sys/resource.h>
#endif

namespace pexora::open_files {

// With the reserve of 48, a limit of 256 and 10 in use leave 198 connections. A limit of 60 with
// 20 in use leaves nothing and gives the minimum of 16; 10240 with 10 in use is cut to 8192.
std::size_t connection_cap(std::uint64_t soft_limit, std::size_t in_use) {
  const std::uint64_t taken = std::uint64_t{in_use} + kReserve;
  // The comparison keeps the unsigned subtraction from wrapping to a huge number.
  const std::uint64_t left = soft_limit > taken ? soft_limit - taken : 0;
  return static_cast<std::size_t>(
      std::clamp<std::uint64_t>(left, kMinConnections, kMaxConnections));
}

#if !defined(_WIN32)
namespace {

// Open descriptors of this process (the directory listing's own descriptor left out).
std::size_t count_open() {
  std::error_code ec;
  std::size_t n = 0;
  for (std::filesystem::directory_iterator it("/dev/fd", ec), end; !ec && it != end;
       it.increment(ec))
    ++n;
  if (ec || n == 0) return 3 + kReserve;  // unknown: assume as much again as the reserve
  return n - 1;
}

}  // namespace
#endif

Budget raise_and_size(std::size_t extra_in_use) {
  Budget b;
#if defined(_WIN32)
  // No such limit: sockets are not counted against a per-process descriptor table.
  b.soft_before = b.soft = b.hard = std::numeric_limits<std::uint64_t>::max();
  b.in_use = extra_in_use;
  b.connections = kMaxConnections;
#else
  // Maps the system's infinity to the largest value, which describe prints as "unlimited".
  auto value = [](rlim_t v) {
    return v == RLIM_INFINITY ? std::numeric_limits<std::uint64_t>::max() : std::uint64_t{v};
  };
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    b.soft_before = value(rl.rlim_cur);
    b.hard = value(rl.rlim_max);
    const rlim_t wanted = std::min<rlim_t>(rl.rlim_max, kWantedLimit);
    if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < wanted) {
      rlimit raised = rl;
      raised.rlim_cur = wanted;
      // If raising fails, rl keeps the old limit, so the cap is sized from what really applies.
      if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
    }
    b.soft = value(rl.rlim_cur);
  } else {
    // The limit could not be read, so a low one is assumed.
    b.soft = b.soft_before = b.hard = 256;
  }
  b.in_use = count_open() + extra_in_use;
  b.connections = connection_cap(std::min<std::uint64_t>(b.soft, kWantedLimit), b.in_use);
#endif
  return b;
}

std::string describe(const Budget& b) {
  auto limit = [](std::uint64_t v) {
    return v == std::numeric_limits<std::uint64_t>::max() ? std::string("unlimited")
                                                          : std::to_string(v);
  };
  return "Open files: soft limit " + limit(b.soft) + " (started with " + limit(b.soft_before) +
         ", hard " + limit(b.hard) + "), " + std::to_string(b.in_use) + " in use, " +
         std::to_string(kReserve) + " kept for the phone, files and workers: up to " +
         std::to_string(b.connections) + " HTTP connections";
}

}  // namespace pexora::open_files
