/*
 * Looks for the engine executable below the resource directory first, then walks up from the
 * current directory. A file system error counts as "not there", so the search just goes on to the
 * next place.
 */
#include "core/engine_locator.hpp"

namespace pexora::shell {
namespace {

namespace fs = std::filesystem;

bool regular_file_at(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);  // follows links
}

bool exists_at(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

constexpr int kParentLevels = 5;

}  // namespace

std::optional<EngineCommand> locate_engine(const std::optional<fs::path>& resource_dir,
                                           const std::optional<fs::path>& cwd) {
  if (resource_dir) {
    for (const fs::path& place :
         {*resource_dir / "pexora-engine" / "pexora-engine",
          *resource_dir / "resources" / "pexora-engine" / "pexora-engine"}) {
      if (regular_file_at(place)) return EngineCommand{place, {}, place.parent_path()};
    }
  }
  if (!cwd || cwd->empty()) return std::nullopt;
  fs::path dir = *cwd;
  for (int level = 0; level <= kParentLevels; ++level) {
    // This source file marks a checkout and ends the walk, even if its engine is not built; an
    // outer checkout is not tried instead.
    if (exists_at(dir / "engine" / "companion" / "server.cpp")) {
      fs::path built = dir / "build" / "engine" / "pexora-engine";
      if (!regular_file_at(built)) return std::nullopt;
      return EngineCommand{built, {}, dir};
    }
    // The parent of the root is the root itself, hence the comparison. From /a/b the walk visits
    // /a/b, /a and /.
    if (!dir.has_parent_path() || dir.parent_path() == dir) break;
    dir = dir.parent_path();
  }
  return std::nullopt;
}

}  // namespace pexora::shell
