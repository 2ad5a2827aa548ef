/*
 * Takes URL text apart and decides whether a link wakes the app. Command-line arguments pass
 * through parse_url in deep_links_in_arguments; handle_deep_link_urls walks such parsed links,
 * asks is_wake_link about each until one matches, then starts the engine task and reveals the
 * window. on_second_instance works on the raw arguments and only chooses whether to show the
 * window.
 */
#include "core/deep_links.hpp"

#include "base/text_util.hpp"
#include "core/supervisor.hpp"

namespace pexora::shell {
namespace {

using text::equals_ignoring_case;

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

std::string_view trim_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<ParsedUrl> parse_url(std::string_view text) {
  // Leading and trailing C0 controls and spaces are not part of a URL.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  auto colon = text.find(':');
  // The colon checks come first, so text[0] is read only when at least one character stands before
  // the colon; an empty text ends here too.
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(text[0])) return std::nullopt;
  for (std::size_t i = 1; i < colon; ++i) {
    char c = text[i];
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  ParsedUrl url;
  url.text = std::string(text);
  url.scheme = pexora::text::lower(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  rest = rest.substr(0, rest.find_first_of("?#"));  // query and fragment are not needed
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    auto end = rest.find('/');
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      authority.remove_prefix(at + 1);
    }
    // A colon counts as the start of a port only if no ] follows it: [::1]:80 gives [::1], while a
    // bare [::1] stays whole.
    if (auto port = authority.rfind(':');
        port != std::string_view::npos && authority.find(']', port) == std::string_view::npos) {
      authority = authority.substr(0, port);
    }
    url.host = std::string(authority);
  }
  url.path = std::string(rest);
  return url;
}

bool is_wake_link(const ParsedUrl& url) {
  if (!equals_ignoring_case(url.scheme, "pexora")) return false;
  std::string_view trimmed = trim_slashes(url.path);
  if (url.host && !url.host->empty())
    return equals_ignoring_case(*url.host, "open") && trimmed.empty();
  return equals_ignoring_case(trimmed, "open");
}

void handle_deep_link_urls(App& app, const std::vector<ParsedUrl>& urls) {
  bool wake = false;
  for (const auto& url : urls) {
    if (is_wake_link(url)) {
      wake = true;
      break;
    }
    app.log->info("ignoring unrecognized deep link: {}", url.text);
  }
  if (!wake) return;
  app.log->info("received pexora://open wake link");
  App* a = &app;
  // The lambda holds only a pointer, so app has to outlive the task.
  spawn_task(app, [a]() -> boost::asio::awaitable<void> { co_await ensure_engine_running(*a); });
  app.platform.reveal_main_window();
}

std::vector<ParsedUrl> deep_links_in_arguments(const std::vector<std::string>& args) {
  std::vector<ParsedUrl> links;
  for (const auto& arg : args) {
    auto url = parse_url(arg);
    // parse_url has already lowered the scheme, so PEXORA:open passes this exact comparison.
    if (url && url->scheme == "pexora") links.push_back(std::move(*url));
  }
  return links;
}

void on_second_instance(App& app, const std::vector<std::string>& args) {
  for (const auto& arg : args) {
    if (arg.size() >= 7 && equals_ignoring_case(std::string_view(arg).substr(0, 7), "pexora:"))
      return;
  }
  app.platform.show_main_window();
}

}  // namespace pexora::shell
