// Where the engine program lives: the packaged places under the resource directory, then a
// development checkout around the current directory.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pexora::shell {

inline constexpr std::string_view kEngineNotFound =
    "Pexora device engine was not found inside the app. Reinstall Pexora Companion.";

struct EngineCommand {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::filesystem::path working_dir;
};

// Packaged places, in order: resource_dir/pexora-engine/pexora-engine, then
// resource_dir/resources/pexora-engine/pexora-engine (regular files, links followed).
// Development fallback: the nearest of cwd and its five parents that holds
// engine/companion/server.cpp is the checkout; its build/engine/pexora-engine runs with the
// checkout as working directory. A checkout without a built engine means not found.
std::optional<EngineCommand> locate_engine(const std::optional<std::filesystem::path>& resource_dir,
                                           const std::optional<std::filesystem::path>& cwd);

}  // namespace pexora::shell
