// Hands work to the GTK event loop on the main thread.
#pragma once

#include <glib.h>

#include <functional>

namespace pexora::shell::linux_ui {

// Runs `fn` on the main thread: at once when called there, otherwise from the event loop, in
// the order of the calls.
void run_on_main(std::function<void()> fn);

}  // namespace pexora::shell::linux_ui
