// The shell's one engine child and its automatic-restart counter.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>

#include "core/process.hpp"

namespace pexora::shell {

// `child` lives behind the engine lock, together with what decides whether an engine may be
// started: the number of replacements that have emptied `child` and are pausing before they fill
// it again, and whether the shell is quitting. Engines are started only under this lock and only
// into an empty `child` (see start_engine), so at most one engine of ours runs and it is the one
// recorded. The lock becomes broken ("poisoned") for the rest of the run when an exception leaves
// a scope that holds it; every holder checks for that state.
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
    int& replacements() { return state_.replacements_; }
    bool& quitting() { return state_.quitting_; }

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
  int replacements_ = 0;   // kills whose replacement has not been started yet
  bool quitting_ = false;  // set once by the quit sequence; no engine is started after it
};

}  // namespace pexora::shell
