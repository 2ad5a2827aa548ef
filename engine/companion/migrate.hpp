// Removal of legacy launch agents at engine start-up (macOS only).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "companion/process.hpp"
#include "companion/system.hpp"

namespace pexora::migrate {

inline const std::vector<std::string> kLabels = {"com.pexora.companion", "com.gorvel.companion"};

using Runner =
    std::function<ProgramResult(const std::vector<std::string>&, std::chrono::milliseconds)>;

void migrate_legacy_services(const System& sys = System::host(), const Runner& run = run_program);

}  // namespace pexora::migrate
