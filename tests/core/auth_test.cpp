/*
 * Checks the companion's credentials and its access rules: the stored install id and token, web
 * origins, bearer headers, token comparison, the development switch and pairing codes. The file
 * tests give a fake system a home in a temporary directory and call load_or_create_auth, which
 * returns the stored pair if it is acceptable and otherwise writes a new one. The rule tests are
 * tables of inputs and answers. Pairing codes run on a clock that the fixture moves by hand,
 * except in the thread test, which uses the default clock.
 */
#include "companion/auth.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "companion/paths.hpp"
#include "support.hpp"

namespace pexora {
namespace {

namespace fs = std::filesystem;
using testing::fake_system;
using testing::TempDir;

// The shortest token accepted: the table refuses one of 31 characters.
const std::string kToken32(32, 't');

struct FileCase {
  // Also becomes part of the test's name in GoogleTest, so it may hold only letters, digits and
  // underscores.
  const char* name;
  std::string bytes;
  bool kept;
};

class AuthFileTable : public ::testing::TestWithParam<FileCase> {};

TEST_P(AuthFileTable, AcceptedFilesAreKeptOthersReplaced) {
  const FileCase& c = GetParam();
  TempDir tmp;
  const System sys = fake_system(SystemKind::other, tmp / "home");
  const fs::path file = paths::auth_file(sys);
  testing::write_file(file, c.bytes);

  const auto creds = auth::load_or_create_auth(sys);
  if (c.kept) {
    EXPECT_EQ(creds.install_id, "install-1");
    EXPECT_EQ(testing::read_file(file), c.bytes);  // neither rewritten nor re-permissioned
  } else {
    // New tokens have the length that random_urlsafe(32) gives: 32 bytes make 43 characters.
    EXPECT_EQ(creds.token.size(), 43u);
    EXPECT_NE(testing::read_file(file), c.bytes);
    // The file just written must pass the same checks when read again; otherwise each load would
    // hand out a new token and install id.
    const auto again = auth::load_or_create_auth(sys);
    EXPECT_EQ(again.token, creds.token);
    EXPECT_EQ(again.install_id, creds.install_id);
  }
}

// Joins the text without escaping, so the invalid bytes of "not_utf8" reach the file unchanged.
// The arguments must not contain quotes or backslashes.
std::string creds_json(const std::string& id, const std::string& token) {
  return R"({"install_id": ")" + id + R"(", "token": ")" + token + R"("})";
}

// Most refused rows break a single rule. "token_number" has 35 digits, long enough but not a
// string; "not_utf8" has 32 good characters before its two bad bytes; "truncated" stops after 30
// bytes, just inside the key "token".
INSTANTIATE_TEST_SUITE_P(
    Files, AuthFileTable,
    ::testing::Values(
        FileCase{"valid", creds_json("install-1", kToken32), true},
        FileCase{"extra_members",
                 R"({"created_at": "x", "more": [1], "install_id": "install-1", "token": ")" +
                     kToken32 + R"("})",
                 true},
        // 32 characters of two bytes each count as 32, not 64.
        FileCase{"multibyte_token",
                 creds_json("install-1",
                            [] {
                              std::string t;
                              for (int i = 0; i < 32; ++i) t += "\xc3\xa9";
                              return t;
                            }()),
                 true},
        FileCase{"short_multibyte_token",
                 creds_json("install-1",
                            [] {
                              std::string t;
                              // This makes 31 characters in 62 bytes. A check that counted bytes
                              // would accept it, so this row and the one before together show that
                              // characters are counted.
                              for (int i = 0; i < 31; ++i) t += "\xc3\xa9";
                              return t;
                            }()),
                 false},
        FileCase{"token_31", creds_json("install-1", std::string(31, 't')), false},
        FileCase{"id_7", creds_json("install", kToken32), false},
        FileCase{"token_number",
                 R"({"install_id": "install-1", "token": 12345678901234567890123456789012345})",
                 false},
        FileCase{"id_missing", R"({"token": ")" + kToken32 + R"("})", false},
        FileCase{"array", "[" + creds_json("install-1", kToken32) + "]", false},
        FileCase{"not_json", "install_id=install-1", false},
        FileCase{"truncated", creds_json("install-1", kToken32).substr(0, 30), false},
        FileCase{"not_utf8", creds_json("install-1", kToken32 + "\xff\xfe"), false},
        FileCase{"empty", "", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AuthFile, NewCredentialsHaveTheExactShapeAndAreOwnerOnly) {
  TempDir tmp;
  const System sys = fake_system(SystemKind::other, tmp / "home");
  fs::create_directories(paths::app_support_dir(sys));
  // Opens the directory to everybody first, so the owner-only result below shows that an existing
  // directory is tightened too, not just a new one.
  fs::permissions(paths::app_support_dir(sys), fs::perms::all);

  const auto creds = auth::load_or_create_auth(sys);
  const std::string bytes = testing::read_file(paths::auth_file(sys));
  // The id and token go into the pattern unescaped, which works because hex digits, letters, "-"
  // and "_" have no special meaning there. The layout is fixed as well: two-space indent, this
  // member order, an unquoted number and a final newline.
  EXPECT_TRUE(std::regex_match(
      bytes, std::regex("\\{\n  \"install_id\": \"" + creds.install_id + "\",\n  \"token\": \"" +
                        creds.token + "\",\n  \"created_at\": [0-9]{10,}\n\\}\n")))
      << bytes;
  // The form of a version 4 UUID: the third group begins with 4 and the fourth with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(
      creds.install_id,
      std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_TRUE(std::regex_match(creds.token, std::regex("[A-Za-z0-9_-]{43}")));
  EXPECT_EQ(fs::status(paths::auth_file(sys)).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(paths::app_support_dir(sys)).permissions() & fs::perms::all,
            fs::perms::owner_all);
}

TEST(AuthFile, UnwritableFileIsAnError) {
  TempDir tmp;
  const System sys = fake_system(SystemKind::other, tmp / "home");
  fs::create_directories(paths::auth_file(sys) / "occupied");  // a directory where the file goes
  // Credentials that cannot be stored must not be returned as if they had been, since the next
  // load would not find them.
  EXPECT_THROW(auth::load_or_create_auth(sys), std::system_error);
}

TEST(AuthOrigins, ExactOriginsWithTrailingSlashesOnly) {
  struct Case {
    std::optional<std::string_view> origin;
    bool allowed;
  };
  // Trailing slashes are dropped and the rest must equal a listed origin exactly, letter case
  // included. "/" becomes empty and matches nothing. The last row fails a whole comparison, though
  // its host begins like a Pexora one.
  const std::vector<Case> cases = {
      {"http://localhost:3000", true},
      {"http://127.0.0.1:3000", true},
      {"http://localhost:3000/", true},
      {"http://localhost:3000///", true},
      {"http://localhost:3000/app", false},
      {"HTTP://localhost:3000", false},
      {"http://localhost:3001", false},
      {"https://localhost:3000", false},
      {"null", false},
      {"", false},
      {std::nullopt, false},
      {"/", false},
      {"https://app.pexora.com.evil.example", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(auth::origin_allowed(c.origin), c.allowed) << c.origin.value_or("<none>");
  // The configured production origins are on the list too.
  ASSERT_GT(auth::allowed_origins().size(), 2u);
  // The two local origins make up only two entries, so the check for more than two ensures that
  // this loop also reaches configured ones.
  for (const auto& origin : auth::allowed_origins()) EXPECT_TRUE(auth::origin_allowed(origin));
}

TEST(AuthBearer, SchemeInAnyCaseTokenTrimmed) {
  struct Case {
    std::optional<std::string_view> header;
    std::optional<std::string> token;
  };
  // Exactly a space must follow the scheme; a tab does not do. Spaces around the token are removed
  // but inner ones stay, so "Bearer a b" gives "a b". A header with nothing after the scheme gives
  // no token rather than an empty one.
  const std::vector<Case> cases = {
      {"Bearer abc", "abc"},         {"bearer abc", "abc"},
      {"BEARER abc", "abc"},         {"Bearer  abc ", "abc"},
      {"Bearer\tabc", std::nullopt}, {"Bearer", std::nullopt},
      {"Bearer ", std::nullopt},     {"Bearer    ", std::nullopt},
      {"Token abc", std::nullopt},   {"", std::nullopt},
      {std::nullopt, std::nullopt},  {"Bearer a b", "a b"},
      {" Bearer abc", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(auth::extract_bearer(c.header), c.token) << c.header.value_or("<none>");
}

TEST(AuthTokens, ConstantTimeComparison) {
  EXPECT_TRUE(auth::token_matches("secret-token", "secret-token"));
  EXPECT_FALSE(auth::token_matches("secret-tokem", "secret-token"));
  EXPECT_FALSE(auth::token_matches("secret-token-longer", "secret-token"));
  EXPECT_FALSE(auth::token_matches("secret", "secret-token"));
  // Equal but empty texts must not match, or an unset token would let an empty one in.
  EXPECT_FALSE(auth::token_matches("", ""));
  EXPECT_FALSE(auth::token_matches(std::nullopt, "secret-token"));
  EXPECT_FALSE(auth::token_matches("secret-token", std::nullopt));
  // The explicit length keeps the zero byte and what follows it. A comparison that stopped at the
  // zero would see "a" twice and report a match.
  EXPECT_FALSE(auth::token_matches(std::string_view("a\0b", 3), std::string_view("a\0c", 3)));
}

TEST(AuthDevSwitch, OnlyExactLowerCaseValues) {
  TempDir tmp;
  // White space around the value is ignored, but letter case is not, and "truee" shows that the
  // whole word must match.
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {"1", true},     {"yes", true},   {"true", true},   {" true ", true},
      {"\t1\n", true}, {"TRUE", false}, {"Yes", false},   {"0", false},
      {"", false},     {"on", false},   {"truee", false}, {std::nullopt, false},
  };
  for (const auto& [value, on] : cases) {
    std::map<std::string, std::string> env;
    if (value) env["PEXORA_COMPANION_DEV_OPEN"] = *value;
    EXPECT_EQ(auth::dev_switch_on(fake_system(SystemKind::other, tmp.path(), env)), on)
        << value.value_or("<unset>");
  }
}

TEST(AuthRandom, UrlSafeTextAndUuids) {
  // Unpadded base64 turns n bytes into 4n/3 characters, rounded up: 32 gives 43, 9 gives 12, 1
  // gives 2 and 2 gives 3.
  EXPECT_EQ(auth::random_urlsafe(32).size(), 43u);
  EXPECT_EQ(auth::random_urlsafe(9).size(), 12u);
  EXPECT_EQ(auth::random_urlsafe(1).size(), 2u);
  EXPECT_EQ(auth::random_urlsafe(2).size(), 3u);
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const auto t = auth::random_urlsafe(32);
    EXPECT_TRUE(std::regex_match(t, std::regex("[A-Za-z0-9_-]{43}"))) << t;
    seen.insert(t);
    seen.insert(auth::uuid4());
  }
  // 200 rounds add a token and a UUID each, so a single repeat would leave fewer than 400.
  EXPECT_EQ(seen.size(), 400u);
}

class PairCodesTest : public ::testing::Test {
 protected:
  double now = 1'700'000'000.25;
  // The clock reads "now" afresh on each call, so a test moves time by adding seconds to it. "now"
  // is declared first and so has its value before the codes are constructed.
  auth::PairCodes codes{[this] { return now; }};
};

TEST_F(PairCodesTest, CodesAreSingleUse) {
  const auto code = codes.issue_pair_code();
  // Twelve characters is what random_urlsafe gives for 9 bytes.
  EXPECT_TRUE(std::regex_match(code, std::regex("[A-Za-z0-9_-]{12}"))) << code;
  EXPECT_FALSE(codes.consume_pair_code("never-issued"));
  EXPECT_FALSE(codes.consume_pair_code(""));
  EXPECT_TRUE(codes.consume_pair_code(code));
  EXPECT_FALSE(codes.consume_pair_code(code));
  EXPECT_NE(codes.issue_pair_code(), codes.issue_pair_code());
}

TEST_F(PairCodesTest, CodesExpireAt120Seconds) {
  const auto early = codes.issue_pair_code();
  // Two codes are needed because a successful redeem uses one up: one is tried just before the
  // limit, the other at it.
  const auto late = codes.issue_pair_code();
  now += 119.999;
  EXPECT_TRUE(codes.consume_pair_code(early));
  now += 0.001;  // exactly 120 seconds after issue
  EXPECT_FALSE(codes.consume_pair_code(late));
}

TEST_F(PairCodesTest, ExpiredCodesAreDroppedWhenIssuingOrRedeeming) {
  codes.issue_pair_code();
  codes.issue_pair_code();
  now += 60;
  const auto fresh = codes.issue_pair_code();
  // At 60 seconds nothing has expired yet, so the two old codes and the fresh one are all held.
  EXPECT_EQ(codes.size(), 3u);
  now += 60;  // the first two expire
  codes.issue_pair_code();
  // Issuing at 120 seconds drops the first two, which leaves "fresh", now 60 seconds old, and the
  // new code.
  EXPECT_EQ(codes.size(), 2u);
  now += 60;  // `fresh` expires too
  EXPECT_FALSE(codes.consume_pair_code(fresh));
  // Even a failed redeem clears expired codes: "fresh" is gone, and the code issued 60 seconds ago
  // remains.
  EXPECT_EQ(codes.size(), 1u);
}

// Looking a code up and removing it must be one step. If they were separate, two threads could
// both find the code before either removed it, and "wins" would exceed 1. Fifty rounds give such
// an overlap more chances to show.
TEST(PairCodesConcurrency, ACodeIsRedeemedOnceAcrossThreads) {
  auth::PairCodes codes;
  for (int round = 0; round < 50; ++round) {
    const auto code = codes.issue_pair_code();
    std::atomic<int> wins{0};
    std::vector<std::thread> threads;
    threads.reserve(4);
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&] {
        if (codes.consume_pair_code(code)) ++wins;
      });
    // The threads use "code" and "wins" by reference, so they must end before the count is read
    // and the round's variables go away.
    for (auto& th : threads) th.join();
    EXPECT_EQ(wins.load(), 1);
  }
}

}  // namespace
}  // namespace pexora
