// The shell's only entry on Linux.
#pragma once

namespace pexora::shell::linux_ui {

// Builds the application and runs its event loop; ends the process with the loop's status.
[[noreturn]] void run(int argc, char** argv);

}  // namespace pexora::shell::linux_ui
