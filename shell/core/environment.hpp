// A snapshot of the process environment, and the per-user directories computed from it the
// same way the engine computes them.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pexora::shell {

struct Environment {
  std::map<std::string, std::string> vars;

  static Environment from_process();

  // The value, or nullopt when the variable is unset or empty.
  std::optional<std::string> nonempty(const std::string& name) const;
  // "NAME=value" entries for a child process.
  std::vector<std::string> entries() const;
};

// The user's home directory: HOME first, then the password database; nullopt without either.
std::optional<std::filesystem::path> home_dir(const Environment& env);

// Where the engine keeps "auth.json": XDG_CONFIG_HOME/Pexora, or HOME/.config/Pexora.
std::filesystem::path app_support_dir(const Environment& env);
// Where the engine writes its logs and the shell its "engine-stdout.log":
// XDG_STATE_HOME/Pexora/logs, or HOME/.local/state/Pexora/logs.
std::filesystem::path logs_dir(const Environment& env);

}  // namespace pexora::shell
