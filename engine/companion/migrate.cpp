/*
 * Unloads each legacy launch agent from the user's launchd session and then deletes its plist,
 * logging failures and going on, so that one label cannot hold up the next.
 */
#include "companion/migrate.hpp"

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <filesystem>
#include <system_error>

#include "base/log.hpp"

namespace pexora::migrate {

namespace fs = std::filesystem;

void migrate_legacy_services(const System& sys, const Runner& run) {
  if (sys.kind != SystemKind::macos) return;
#if defined(_WIN32)
  // Only a stand-in System of kind macos gets here on Windows, in a test; there is no uid.
  const std::string uid = "0";
#else
  const std::string uid = std::to_string(::getuid());
#endif
  for (const auto& label : kLabels) {
    // Unloading comes before the deletion, and the ten-second limit keeps a hanging launchctl from
    // blocking start-up.
    const ProgramResult r =
        run({"launchctl", "bootout", "gui/" + uid + "/" + label}, std::chrono::seconds(10));
    if (!r.started || r.timed_out)
      logging::log().info("launchctl bootout for {} failed or was unnecessary", label);

    const fs::path plist = sys.home / "Library" / "LaunchAgents" / (label + ".plist");
    std::error_code ec;
    if (!fs::exists(plist, ec)) continue;
    // False without an error means that the file vanished after the check above.
    if (fs::remove(plist, ec) && !ec) {
      logging::log().info("Removed legacy LaunchAgent {}", plist.string());
    } else {
      logging::log().info("Could not remove {}", plist.string());
    }
  }
}

}  // namespace pexora::migrate
