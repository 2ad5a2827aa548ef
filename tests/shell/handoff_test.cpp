// Opening the web app with a pair code (or without one) and opening the logs folder.
#include "core/handoff.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "shell/harness.hpp"

namespace pexora::shell {
namespace {

using namespace ::testing;
using namespace pexora::shell::test_support;

// Runs open_pexora and open_logs in a Harness and compares what the recording platform was asked
// to open. A case pairs the content of auth.json with an engine behaviour; the loop starts the
// engine, builds the Harness on its port, writes the file, runs the task and checks both the URL
// and the request. Whenever no usable pair code is obtained, the plain URL is expected and the
// result is still a success.
struct HandoffCase {
  const char* name;
  std::optional<std::string> auth_json;  // nullopt: no credentials file
  enum { answer, refuse, silent } engine;
  FakeEngine::Reply reply;
  std::string expected_url;
  bool request_sent;
};

// The pair code is expected in the URL exactly as received: Ab3_-x+/=%20 gives &pair=Ab3_-x+/=%20,
// with no further escaping. Missing or malformed credentials, and a token with a control
// character, must lead to no request at all, while a bad reply is noticed only after one was sent.
TEST(OpenPexora, Table) {
  const std::string base = "https://web.example/app?companion=1";
  const HandoffCase cases[] = {
      {"no credentials file",
       std::nullopt,
       HandoffCase::answer,
       {200, R"({"code":"X"})"},
       base,
       false},
      {"token and code",
       R"({"install_id":"i","token":"tok-1"})",
       HandoffCase::answer,
       {200, R"({"code":"Ab3_-x+/=%20","expiresIn":120})"},
       base + "&pair=Ab3_-x+/=%20",
       true},
      {"401 with an error object",
       R"({"token":"old"})",
       HandoffCase::answer,
       {401, R"({"error":{"code":"unauthorized","message":"no"}})"},
       base,
       true},
      {"code that is not a string",
       R"({"token":"t"})",
       HandoffCase::answer,
       {200, R"({"code":7})"},
       base,
       true},
      {"body that is not JSON",
       R"({"token":"t"})",
       HandoffCase::answer,
       {200, "<html>"},
       base,
       true},
      {"refused connection", R"({"token":"t"})", HandoffCase::refuse, {}, base, false},
      {"silent engine", R"({"token":"t"})", HandoffCase::silent, {200, "", true}, base, true},
      {"token with a control character",
       "{\"token\":\"t\\u0001x\"}",
       HandoffCase::answer,
       {200, R"({"code":"X"})"},
       base,
       false},
      {"token that is not a string",
       R"({"token":42})",
       HandoffCase::answer,
       {200, R"({"code":"X"})"},
       base,
       false},
      {"credentials that are not JSON",
       "token",
       HandoffCase::answer,
       {200, R"({"code":"X"})"},
       base,
       false},
  };
  for (const auto& c : cases) {
    // Declared before the Harness, so the engine outlives the runtime that talks to it. It stays
    // empty for a refused connection, and the port is then one on which nothing listens.
    std::optional<FakeEngine> engine;
    std::uint16_t port = FakeEngine::closed_port();
    // answer and silent take the same path here; what keeps the engine quiet is the silent flag
    // inside the case's reply.
    if (c.engine != HandoffCase::refuse) {
      engine.emplace(c.reply);
      port = engine->port();
    }
    Harness h(port);
    if (c.auth_json) write_file(h.support() / "auth.json", *c.auth_json);

    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(h.run(open_pexora(h.app)), std::nullopt) << c.name;
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    std::printf("  %-32s opened after %ld ms\n", c.name, static_cast<long>(ms));

    // Comparing the whole list also proves that the URL was opened once and nothing else was asked
    // of the platform.
    EXPECT_EQ(h.platform.calls(), std::vector<std::string>{"url " + c.expected_url}) << c.name;
    std::size_t sent = engine ? engine->requests().size() : 0;
    EXPECT_EQ(sent, c.request_sent ? 1u : 0u) << c.name;
    if (sent == 1) {
      auto request = engine->requests()[0];
      EXPECT_THAT(request, StartsWith("POST /auth/pair-code HTTP/1.1\r\n")) << c.name;
      // The expected token is read from the case's own JSON, so the case with tok-1 looks for the
      // header line "authorization: Bearer tok-1".
      auto token = nlohmann::json::parse(*c.auth_json)["token"].get<std::string>();
      EXPECT_THAT(request, HasSubstr("\r\nauthorization: Bearer " + token + "\r\n")) << c.name;
    }
    // tok-1 belongs to the case in which the exchange succeeds; the token must not reach the log.
    for (const auto& line : h.log_lines()) EXPECT_THAT(line, Not(HasSubstr("tok-1")));
  }
}

// The default Harness has no credentials and no listening engine, so the plain URL goes to the
// opener, whose failure becomes the returned text.
TEST(OpenPexora, OpenerFailure) {
  Harness h;
  h.platform.open_error = "no handler for https";
  EXPECT_EQ(h.run(open_pexora(h.app)), "Could not open Pexora: no handler for https");
}

TEST(OpenLogs, CreatesTheFolderThenShowsIt) {
  Harness h;
  ASSERT_FALSE(fs::exists(h.logs()));
  EXPECT_EQ(h.run(open_logs(h.app)), std::nullopt);
  EXPECT_TRUE(fs::is_directory(h.logs()));
  EXPECT_EQ(h.platform.calls(), std::vector<std::string>{"path " + h.logs().string()});

  h.platform.open_error = "file manager missing";
  EXPECT_EQ(h.run(open_logs(h.app)), "Could not open logs: file manager missing");
}

// A regular file where the parent folder should be makes creating logs below it impossible. The
// path is still handed to the platform, and its success decides the result.
TEST(OpenLogs, FolderThatCannotBeCreatedIsStillOpened) {
  Harness h;
  write_file(h.dir.path() / "state" / "Pexora", "a file");
  EXPECT_EQ(h.run(open_logs(h.app)), std::nullopt);
  EXPECT_EQ(h.platform.calls(), std::vector<std::string>{"path " + h.logs().string()});
}

}  // namespace
}  // namespace pexora::shell
