// What the shell's logic asks of the desktop: the status window, the system opener and the
// end of the program. The Linux layer implements it with GTK; tests record the calls.
// Every method may be called from any thread; window requests are carried out by the
// event loop.
#pragma once

#include <optional>
#include <string>

namespace pexora::shell {

class Platform {
 public:
  virtual ~Platform() = default;
  // Shows the window labelled "main" and gives it keyboard focus; nothing when it does not exist.
  virtual void show_main_window() = 0;
  // Makes the window labelled "main" visible without focusing it or un-minimising it.
  virtual void reveal_main_window() = 0;
  // Hands a web address to the user's default handler; the error text on failure.
  virtual std::optional<std::string> open_url(const std::string& url) = 0;
  // Shows a folder in the file manager; the error text on failure.
  virtual std::optional<std::string> open_path(const std::string& path) = 0;
  // Ends the event loop; the process then exits with this status.
  virtual void quit(int status) = 0;
};

}  // namespace pexora::shell
