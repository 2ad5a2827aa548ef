// Waiting for something that happens on another thread or in another process, without a time
// in the assertion: the condition is polled until it holds or a generous deadline passes.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace pexora::testing {

// False when the deadline passes first; the wait ends as soon as the condition holds.
inline bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace pexora::testing
