// The shell's one engine child and its automatic-restart counter.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>

#include "core/process.hpp"

namespace pexora::shell {

// `child` lives behind the engine lock. The lock becomes broken ("poisoned") for the rest of the
// run when an exception leaves a scope that holds it; every holder checks for that state.
class EngineState {
 public:
  class Guard {
   public:
    explicit Guard(EngineState& s)
        : state_(s), lock_(s.mutex_), exceptions_(std::uncaught_exceptions()) {}
    ~Guard() {
      if (std::uncaught_exceptions() > exceptions_) state_.poisoned_ = true;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    bool poisoned() const { return state_.poisoned_; }
    std::unique_ptr<EngineChild>& child() { return state_.child_; }

   private:
    EngineState& state_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  Guard lock() { return Guard(*this); }

  std::atomic<std::uint32_t> restart_attempts{0};

 private:
  std::mutex mutex_;
  bool poisoned_ = false;  // only read and written under mutex_
  std::unique_ptr<EngineChild> child_;
};

}  // namespace pexora::shell
