// Wake links, the list rules and the second-instance callback.
#include "core/deep_links.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell/harness.hpp"

namespace pexora::shell {
namespace {

using namespace ::testing;
using namespace pexora::shell::test_support;

TEST(WakeLink, Table) {
  const std::pair<const char*, bool> cases[] = {
      {"pexora://open", true},        {"pexora://open/", true},
      {"PEXORA://OPEN", true},        {"pexora:open", true},
      {"pexora:///open/", true},      {"pexora://open?from=web", true},
      {"pexora://open#top", true},    {"pexora://open:80", true},
      {"pexora://user@open", true},   {"pexora:/open", true},
      {"pexora:OPEN/", true},         {"pexora://open//", true},
      {"pexora://open/now", false},   {"pexora://start", false},
      {"pexora://", false},           {"pexora:", false},
      {"pexora://start/open", false}, {"pexora:open/now", false},
      {"pexora://opened", false},     {"https://open", false},
      {"http://open/", false},        {"pexorax://open", false},
  };
  for (const auto& [text, wake] : cases) {
    auto url = parse_url(text);
    ASSERT_TRUE(url) << text;
    EXPECT_EQ(is_wake_link(*url), wake) << text;
  }
  EXPECT_EQ(parse_url("open"), std::nullopt);
  EXPECT_EQ(parse_url("://open"), std::nullopt);
  EXPECT_EQ(parse_url("1pexora://open"), std::nullopt);
}

std::vector<ParsedUrl> urls(std::initializer_list<const char*> texts) {
  std::vector<ParsedUrl> out;
  for (const char* t : texts) out.push_back(*parse_url(t));
  return out;
}

TEST(HandleDeepLinks, FirstWakeLinkOnlyAndIgnoredOnesLogged) {
  Harness h;
  h.clock.stop_after(100);
  handle_deep_link_urls(
      h.app, urls({"pexora://start", "pexora://open", "pexora://other", "pexora://open/"}));
  ASSERT_TRUE(h.wait_for_log("device engine started from deep link wake"));
  auto lines = h.log_lines();
  EXPECT_EQ(lines, (std::vector<std::string>{"info ignoring unrecognized deep link: pexora://start",
                                             "info received pexora://open wake link",
                                             "info device engine started from deep link wake"}));
  EXPECT_EQ(h.platform.calls(), std::vector<std::string>{"reveal"});
  h.pool.wait();
  EXPECT_EQ(h.starter.starts(), 1u);
}

TEST(HandleDeepLinks, NoWakeLink) {
  Harness h;
  handle_deep_link_urls(h.app, {});
  handle_deep_link_urls(h.app, urls({"pexora://a", "pexora://b"}));
  EXPECT_EQ(h.log_lines(),
            (std::vector<std::string>{"info ignoring unrecognized deep link: pexora://a",
                                      "info ignoring unrecognized deep link: pexora://b"}));
  EXPECT_TRUE(h.platform.calls().empty());
}

TEST(HandleDeepLinks, AnsweringEngineIsLeftAlone) {
  FakeEngine engine({200, R"({"status":"running"})"});
  Harness h(engine.port());
  handle_deep_link_urls(h.app, urls({"pexora:open"}));
  for (int i = 0; i < 1000 && engine.requests().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  h.pool.wait();
  EXPECT_EQ(engine.requests().size(), 1u);
  EXPECT_EQ(h.starter.starts(), 0u);
  EXPECT_EQ(h.platform.calls(), std::vector<std::string>{"reveal"});
}

TEST(DeepLinksInArguments, OnlyPexoraLinks) {
  auto links = deep_links_in_arguments(
      {"/usr/bin/pexora-companion", "--flag", "https://x", "PEXORA://open", "pexora://start"});
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0].text, "PEXORA://open");
  EXPECT_EQ(links[1].text, "pexora://start");
}

TEST(SecondInstance, Table) {
  const std::pair<std::vector<std::string>, bool> cases[] = {
      {{"pexora-companion"}, true},
      {{"pexora-companion", "--hidden"}, true},
      {{"pexora-companion", "pexora://open"}, false},
      {{"pexora-companion", "PEXORA://OPEN"}, false},
      {{"pexora-companion", "PeXoRa:anything"}, false},
      {{"pexora-companion", "https://x", "pexora:"}, false},
      {{"pexora-companion", "pexora"}, true},
      {{"pexora-companion", " pexora://open"}, true},
  };
  for (const auto& [args, shows] : cases) {
    Harness h;
    on_second_instance(h.app, args);
    EXPECT_EQ(h.platform.calls(),
              shows ? std::vector<std::string>{"show"} : std::vector<std::string>{})
        << args.back();
  }
}

}  // namespace
}  // namespace pexora::shell
