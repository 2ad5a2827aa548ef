#include "companion/migrate.hpp"

#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "companion/logging_setup.hpp"

namespace pexora::migrate {

namespace fs = std::filesystem;

void migrate_legacy_services(const System& sys, const Runner& run) {
  if (sys.kind != SystemKind::macos) return;
  const std::string uid = std::to_string(::getuid());
  for (const auto& label : kLabels) {
    const ProgramResult r =
        run({"launchctl", "bootout", "gui/" + uid + "/" + label}, std::chrono::seconds(10));
    if (!r.started || r.timed_out)
      logging::log().info("launchctl bootout for {} failed or was unnecessary", label);

    const fs::path plist = sys.home / "Library" / "LaunchAgents" / (label + ".plist");
    std::error_code ec;
    if (!fs::exists(plist, ec)) continue;
    if (fs::remove(plist, ec) && !ec) {
      logging::log().info("Removed legacy LaunchAgent {}", plist.string());
    } else {
      logging::log().info("Could not remove {}", plist.string());
    }
  }
}

}  // namespace pexora::migrate
