// Helpers for the core tests: a stand-in System, beside the shared temporary folder and file
// helpers.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "companion/system.hpp"
#include "support/temp_dir.hpp"

namespace pexora::testing {

inline System fake_system(SystemKind kind, std::filesystem::path home,
                          std::map<std::string, std::string> env = {}) {
  System s;
  s.kind = kind;
  s.raw_id = kind == SystemKind::macos ? "darwin" : kind == SystemKind::windows ? "win32" : "linux";
  s.home = std::move(home);
  s.root = s.home / "system-root";  // nothing of the host's: a test puts there what it needs
  s.env = [env = std::move(env)](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  return s;
}

}  // namespace pexora::testing
