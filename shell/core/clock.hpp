// Pauses of the shell's tasks, behind an interface so that tests decide how time passes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>

namespace pexora::shell {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual boost::asio::awaitable<void> sleep(std::chrono::milliseconds duration) = 0;
};

// Real time, with a steady timer on the calling task's executor.
class SteadyClock : public Clock {
 public:
  boost::asio::awaitable<void> sleep(std::chrono::milliseconds duration) override;
};

}  // namespace pexora::shell
