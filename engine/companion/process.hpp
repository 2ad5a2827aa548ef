// Runs a system program directly (no shell in between) with captured output and a time limit.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace pexora {

struct ProgramResult {
  bool started = false;    // false when the program could not be started
  bool timed_out = false;  // killed at the time limit
  int exit_code = -1;      // valid when started and not timed out; -N when ended by signal N
  std::string output;      // standard output and standard error, interleaved
};

ProgramResult run_program(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

}  // namespace pexora
