// pexora: links. A wake link (pexora://open) shows the status window and makes sure that the
// engine runs; every other link of the scheme is logged and ignored.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.hpp"

namespace pexora::shell {

// A URL taken apart as for a scheme without special rules.
struct ParsedUrl {
  std::string text;  // as received
  std::string scheme;
  std::optional<std::string> host;  // nullopt without an authority ("//")
  std::string path;
};

// nullopt when the text has no valid scheme.
std::optional<ParsedUrl> parse_url(std::string_view text);
bool is_wake_link(const ParsedUrl& url);

// Acts on the first wake link of the list; the links before it that are not wake links are
// logged as ignored. Starts the wake-up task and shows the window without focusing it.
void handle_deep_link_urls(App& app, const std::vector<ParsedUrl>& urls);

// The links of the scheme "pexora" among command-line arguments, in order.
std::vector<ParsedUrl> deep_links_in_arguments(const std::vector<std::string>& args);

// A later start of the program handed its arguments to this one: shows the status window
// unless one argument is a pexora: link (those arrive as deep-link events).
void on_second_instance(App& app, const std::vector<std::string>& args);

}  // namespace pexora::shell
