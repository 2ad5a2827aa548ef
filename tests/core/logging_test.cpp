/*
 * Drives the shared logger through its public calls and judges it by the text that ends up in
 * files of a temporary directory. The tests cover the line format, redaction of sensitive lines,
 * exception records, reconfiguration, size-based rotation and concurrent writers. The logger is
 * process-wide state, so the fixtures reset it before and after a test, and a test must configure
 * it before it can expect any output. The rotation tests first measure the fixed cost of a record,
 * then write records of exact sizes.
 */
#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "base/log_sinks.hpp"
#include "support.hpp"

namespace pexora {
namespace {

namespace fs = std::filesystem;
using logging::log;
using testing::TempDir;

// Splits at line feeds and marks a last line that lacks one, so a record cut short fails its
// comparison: "a\nb" gives "a" and "b<no line feed>". Empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start) + "<no line feed>");
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Matches the shape of a time stamp, not its validity. The patterns built on it go through
// regex_match, which must cover the whole line, so extra text before or after a record fails too.
const std::string kStamp = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})";

class LoggingTest : public ::testing::Test {
 protected:
  // Resetting first as well as last also clears what a test outside this fixture may have left
  // behind.
  void SetUp() override { logging::reset_logging_for_tests(); }
  void TearDown() override { logging::reset_logging_for_tests(); }

  void configure(bool also_stderr = false) {
    logging::configure_logging(spdlog::level::info, also_stderr, file());
  }
  fs::path file() const { return dir_ / "companion.log"; }
  // Reads the file while the logger is still open and without a flush, so the tests depend on a
  // record being in the file once its log call returns.
  std::vector<std::string> lines() const { return lines_of(testing::read_file(file())); }

  TempDir dir_;
};

TEST_F(LoggingTest, LineFormatLevelsAndThreshold) {
  configure();
  log().info("Pexora Companion {} listening on 127.0.0.1:{} ({})", "0.1.2-beta", 8765, "macos");
  log().warn("Suppressed follow-up {}", "failure");
  log().error("Operation failed");
  // Debug lies below the configured info level, which is why four calls give three lines.
  log().debug("below the threshold");

  const auto got = lines();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(std::regex_match(
      got[0], std::regex(kStamp + " INFO pexora\\.companion: Pexora Companion 0\\.1\\.2-beta "
                                  "listening on 127\\.0\\.0\\.1:8765 \\(macos\\)")))
      << got[0];
  EXPECT_TRUE(std::regex_match(
      got[1], std::regex(kStamp + " WARNING pexora\\.companion: Suppressed follow-up failure")))
      << got[1];
  EXPECT_TRUE(
      std::regex_match(got[2], std::regex(kStamp + " ERROR pexora\\.companion: Operation failed")))
      << got[2];
}

TEST_F(LoggingTest, RedactsWholeLinesThatMentionSensitiveWords) {
  configure();
  struct Case {
    std::string pattern, argument;
    bool redacted;
  };
  // Case does not matter and a word inside a longer one counts: "Loaded tokenizer" is hidden. The
  // match is still literal, as "private_key" is hidden and "private key" is not. The word may come
  // from the pattern or from the argument, so the finished message is what has to be checked.
  const std::vector<Case> cases = {
      {"Pairing failed", "", true},
      {"Request failed: {}", "invalid Token presented", true},
      {"Request failed: {}", "connection reset", false},
      {"Loaded tokenizer", "", true},
      {"Header {} refused", "AUTHORIZATION", true},
      {"Got {}", "Bearer abc", true},
      {"Key {}", "private_key", true},
      {"Key {}", "private key", false},
      {"Device {} connected", "iPhone", false},
  };
  // The patterns are not compile-time constants, hence fmt::runtime. Those without a placeholder
  // get an empty argument, which fmt ignores.
  for (const auto& c : cases) log().info(fmt::runtime(c.pattern), c.argument);

  const auto got = lines();
  ASSERT_EQ(got.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The first ": " ends the logger name, because the colons in the time have no space after
    // them. A later one, as in "Request failed: connection reset", stays in the message.
    const std::string message = got[i].substr(got[i].find(": ") + 2);
    const std::string expected =
        cases[i].redacted ? std::string("[redacted sensitive log line]")
                          : fmt::format(fmt::runtime(cases[i].pattern), cases[i].argument);
    EXPECT_EQ(message, expected) << "case " << i;
  }
}

TEST_F(LoggingTest, FailureLinesAreKeptAfterRedaction) {
  configure();
  // The word "Pairing" hides the message line, but the exception text goes on a line of its own
  // and must survive.
  logging::log_failure(spdlog::level::err, "Pairing failed",
                       std::runtime_error("the phone refused"));
  try {
    try {
      throw std::out_of_range("inner cause");
    } catch (...) {
      // Has to run inside the handler: it captures the out_of_range being handled and throws an
      // object that derives from both logic_error and std::nested_exception. That object has a
      // library-defined type, so the test searches its line for the names instead of comparing it
      // whole.
      std::throw_with_nested(std::logic_error("outer"));
    }
  } catch (...) {
    logging::log_failure(spdlog::level::err, "Status read failed", std::current_exception());
  }

  const auto got = lines();
  // Two lines come from the first failure and three from the second: message, outer exception and
  // nested cause.
  ASSERT_EQ(got.size(), 5u) << testing::read_file(file());
  EXPECT_TRUE(std::regex_match(
      got[0], std::regex(kStamp + " ERROR pexora\\.companion: \\[redacted sensitive log line\\]")));
  EXPECT_EQ(got[1], "std::runtime_error: the phone refused");
  EXPECT_TRUE(std::regex_match(
      got[2], std::regex(kStamp + " ERROR pexora\\.companion: Status read failed")));
  EXPECT_NE(got[3].find("std::logic_error"), std::string::npos) << got[3];
  EXPECT_NE(got[3].find("outer"), std::string::npos);
  EXPECT_EQ(got[4], "Caused by: std::out_of_range: inner cause");

  // The failure lines belong to that one record only.
  log().info("next");
  EXPECT_EQ(lines().size(), 6u);
}

TEST_F(LoggingTest, ConfiguringTwiceKeepsOneOfEachOutput) {
  TempDir other;
  ::testing::internal::CaptureStderr();
  configure(true);
  // No record is written while this path is the latest one asked for, and the last check expects
  // that no file appears there.
  logging::configure_logging(spdlog::level::info, true, other / "companion.log");
  logging::configure_logging(spdlog::level::debug, true, file());
  log().info("once {}", 1);
  log().info("session token is abc");
  // Dropped although the latest call asked for debug: the info threshold of the first call still
  // holds.
  log().debug("dropped");
  const auto err = lines_of(::testing::internal::GetCapturedStderr());

  const auto got = lines();
  ASSERT_EQ(got.size(), 2u);
  ASSERT_EQ(err.size(), 2u);
  EXPECT_EQ(got, err);  // both outputs write the same redacted text
  EXPECT_TRUE(got[1].ends_with(": [redacted sensitive log line]"));
  EXPECT_FALSE(fs::exists(other / "companion.log"));
}

// Size of one record whose message has n characters, learned from the file itself.
class RotationTest : public LoggingTest {
 protected:
  // Bytes a record takes besides its message. The first call resets logging, writes a
  // one-character record to a probe file, then resets again and configures the test's own file;
  // later calls return the stored number. It holds for info records, since the level name is part
  // of the line.
  std::size_t overhead() {
    if (!overhead_) {
      TempDir probe;
      logging::reset_logging_for_tests();
      logging::configure_logging(spdlog::level::info, false, probe / "p.log");
      log().info("x");
      // The probe holds stamp (19), " INFO " (6), "pexora.companion: " (18), "x" and a line feed:
      // 45 bytes, so the overhead is 44.
      overhead_ = fs::file_size(probe / "p.log") - 1;
      logging::reset_logging_for_tests();
      configure();
    }
    return overhead_;
  }
  // Writes one record of exactly `bytes` bytes, line feed included.
  void write_record(std::size_t bytes, char fill = 'a') {
    // The subtraction is unsigned, so bytes must not be below overhead(). A 100-byte record
    // carries 56 fill characters.
    log().info("{}", std::string(bytes - overhead(), fill));
  }
  // The number is appended to the full name, as in companion.log.1, and 1 is the most recent of
  // the rotated files.
  fs::path rotated(int n) const { return fs::path(file().string() + "." + std::to_string(n)); }

  std::size_t overhead_ = 0;
};

TEST_F(RotationTest, RotatesBeforeARecordThatWouldReachTheLimit) {
  configure();
  write_record(1990000);
  write_record(9999);  // 1999999 bytes: stays
  EXPECT_FALSE(fs::exists(rotated(1)));
  EXPECT_EQ(fs::file_size(file()), 1999999u);

  write_record(100, 'b');  // would pass the limit
  EXPECT_EQ(fs::file_size(rotated(1)), 1999999u);
  EXPECT_EQ(fs::file_size(file()), 100u);

  write_record(1989900);     // 1990000 bytes
  // 1990000 + 10000 hits 2000000 exactly and already rotates, so a file ends at 1999999 bytes at
  // most. The earlier .1 moves on to .2.
  write_record(10000, 'c');  // would make exactly 2000000
  EXPECT_EQ(fs::file_size(rotated(1)), 1990000u);
  EXPECT_EQ(fs::file_size(rotated(2)), 1999999u);
  EXPECT_EQ(fs::file_size(file()), 10000u);
  const auto last = lines();
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].substr(last[0].find(": ") + 2), std::string(10000 - overhead(), 'c'));
}

TEST_F(RotationTest, SevenRotationsKeepFiveOlderFiles) {
  configure();
  // Two records fit in a file, the third starts a new one: 16 records make 8 files.
  for (int i = 0; i < 16; ++i) log().info("rec-{:02} {}", i, std::string(700000, 'x'));

  EXPECT_TRUE(fs::exists(file()));
  for (int n = 1; n <= 5; ++n) EXPECT_TRUE(fs::exists(rotated(n))) << n;
  // The eight files hold records 0-1, 2-3 and so on up to 14-15. After seven rotations the current
  // file has 14-15, .1 has 12-13 and .5 has 4-5; the two oldest files are gone, and records 0 to 3
  // with them.
  EXPECT_FALSE(fs::exists(rotated(6)));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 6);

  std::string all;
  for (int n = 5; n >= 1; --n) all += testing::read_file(rotated(n));
  all += testing::read_file(file());
  for (int i = 0; i < 16; ++i)
    EXPECT_EQ(all.find(fmt::format("rec-{:02} ", i)) != std::string::npos, i >= 4) << i;
  EXPECT_NE(testing::read_file(rotated(5)).find("rec-04 "), std::string::npos);
  EXPECT_NE(testing::read_file(file()).find("rec-15 "), std::string::npos);
}

TEST_F(LoggingTest, ConcurrentWritersProduceWholeLines) {
  configure();
  constexpr int writers = 6, records = 400;
  std::vector<std::thread> threads;
  threads.reserve(writers);
  for (int t = 0; t < writers; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < records; ++i) {
        // Gives lengths from 0 to 299, for example (10 * 37 + 2 * 11) % 300 = 92. The length is
        // written into the line, so a reader can tell whether the run of z is complete.
        const int len = (i * 37 + t * 11) % 300;
        log().info("w{}-{}-{} {}", t, i, len, std::string(static_cast<std::size_t>(len), 'z'));
      }
    });
  for (auto& th : threads) th.join();

  // Text of two writers mixed in one line breaks this pattern or the length check. Even at 354
  // bytes a line, 2400 lines stay below the rotation limit, so one file holds them all.
  const std::regex line(kStamp + R"( INFO pexora\.companion: w(\d+)-(\d+)-(\d+) (z*))");
  std::vector<int> seen(writers, 0);
  for (const auto& l : lines()) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l.substr(0, 120);
    EXPECT_EQ(m[4].length(), std::stoi(m[3]));
    ++seen[static_cast<std::size_t>(std::stoi(m[1]))];
  }
  for (int t = 0; t < writers; ++t) EXPECT_EQ(seen[static_cast<std::size_t>(t)], records);
}

// Runs without the fixture, so it does its own reset to reach the unconfigured state.
TEST(LoggingBeforeConfiguration, RecordsAreDropped) {
  logging::reset_logging_for_tests();
  log().info("nowhere");  // must not crash or write
  EXPECT_EQ(log().name(), "pexora.companion");
  // Compares addresses: the spdlog registry must hand out the very object that log() returns.
  EXPECT_EQ(spdlog::get("pexora.companion").get(), &log());
  EXPECT_NE(spdlog::get("pexora"), nullptr);
}

}  // namespace
}  // namespace pexora
