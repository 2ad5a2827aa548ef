/*
 * Tests how one engine claims its port and lock file, and how it gives the lock up again. Small
 * local servers play the other side: an engine of ours, a foreign program, or one that never
 * answers. The claim looks at the port first: a free one leads to a new lock file, while a busy
 * one leads to one of two exceptions, depending on what the status probe finds. Releasing goes by
 * the contents of the lock file, since another engine may have written it.
 */
#include "companion/single_instance.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <thread>

#include "base/log.hpp"
#include "base/log_sinks.hpp"
#include "companion/paths.hpp"
#include "support.hpp"

namespace pexora {
namespace {

namespace fs = std::filesystem;
using namespace single_instance;
using testing::fake_system;
using testing::TempDir;

// A listener on 127.0.0.1 at a free port. With a reply it acts as a tiny HTTP server that
// answers every connection with those bytes (after an optional delay); without one it accepts
// and says nothing.
class Listener {
 public:
  // Binds to port 0, so the kernel picks a free port and getsockname reads it back. Listening
  // starts before the constructor returns, so a client may connect at once and waits in the queue
  // until the thread accepts it.
  explicit Listener(std::optional<std::string> reply = std::nullopt, int delay_ms = 0)
      : reply_(std::move(reply)), delay_ms_(delay_ms) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0)
      std::abort();
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters. stop_ is set first so that a thread busy with a connection leaves the loop
  // afterwards; shutdown wakes one blocked in accept, which close alone would not do on Linux;
  // join comes last and waits for a reply still being delayed.
  ~Listener() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  void serve() {
    while (!stop_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      if (reply_) {
        std::string request;
        char buf[1024];
        // A request may come in several pieces, and the blank line that ends its headers may be
        // split between two of them, so the search covers everything read so far. A client that
        // closes early ends the loop as well.
        while (request.find("\r\n\r\n") == std::string::npos) {
          const ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          request.append(buf, static_cast<std::size_t>(n));
        }
        if (delay_ms_) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_));
        (void)!::write(c, reply_->data(), reply_->size());
      }
      ::close(c);
    }
  }

  std::optional<std::string> reply_;
  int delay_ms_;
  int fd_ = -1;
  int port_ = 0;
  // Written by the destroying thread while serve() reads it, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Content-Length is computed from the body, so a reply is well formed whatever the case puts in.
// The reason phrase "X" is just a filler.
std::string http_reply(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

int free_port() {
  Listener l;
  return l.port();  // closed again when l goes
}

TEST(CompanionPort, EnvironmentTable) {
  TempDir tmp;
  struct Case {
    std::map<std::string, std::string> env;
    int port;
  };
  // A PEXORA_COMPANION_PORT that is not empty decides alone: "abc" or two blanks give the default
  // 8765, even with a valid GORVEL_COMPANION_PORT next to it. An empty one falls through to the
  // second variable. Blanks around the number and a leading plus are accepted; values outside 1 to
  // 65535, or too long for an integer, give the default.
  const std::vector<Case> cases = {
      {{}, 8765},
      {{{"PEXORA_COMPANION_PORT", "9100"}}, 9100},
      {{{"PEXORA_COMPANION_PORT", " 9100\n"}}, 9100},
      {{{"PEXORA_COMPANION_PORT", "+9100"}}, 9100},
      {{{"PEXORA_COMPANION_PORT", ""}, {"GORVEL_COMPANION_PORT", "9000"}}, 9000},
      {{{"GORVEL_COMPANION_PORT", "9000"}}, 9000},
      {{{"PEXORA_COMPANION_PORT", "9100"}, {"GORVEL_COMPANION_PORT", "9000"}}, 9100},
      {{{"PEXORA_COMPANION_PORT", "abc"}, {"GORVEL_COMPANION_PORT", "9000"}}, 8765},
      {{{"PEXORA_COMPANION_PORT", "  "}, {"GORVEL_COMPANION_PORT", "9000"}}, 8765},
      {{{"PEXORA_COMPANION_PORT", "91 00"}}, 8765},
      {{{"PEXORA_COMPANION_PORT", "9100.0"}}, 8765},
      {{{"PEXORA_COMPANION_PORT", "0"}}, 8765},
      {{{"PEXORA_COMPANION_PORT", "-1"}}, 8765},
      {{{"PEXORA_COMPANION_PORT", "65535"}}, 65535},
      {{{"PEXORA_COMPANION_PORT", "65536"}}, 8765},
      {{{"PEXORA_COMPANION_PORT", "99999999999999999999999"}}, 8765},
  };
  for (const auto& c : cases) {
    std::string label;
    // The brackets make blanks and empty values visible in a failure message.
    for (const auto& [k, v] : c.env) label += k + "=[" + v + "] ";
    EXPECT_EQ(companion_port(fake_system(SystemKind::other, tmp.path(), c.env)), c.port) << label;
  }
}

// Fixes the text byte for byte: the order of the keys, a space after each colon and comma, and the
// final line feed.
TEST(LockFile, ExactBytes) {
  EXPECT_EQ(
      lock_file_text(123, 8765, 1700000000, "linux"),
      "{\"pid\": 123, \"port\": 8765, \"started_at\": 1700000000, \"platform\": \"linux\"}\n");
  EXPECT_EQ(lock_file_text(7, 1, 0, "win32"),
            "{\"pid\": 7, \"port\": 1, \"started_at\": 0, \"platform\": \"win32\"}\n");
}

TEST(PortProbe, BoundOnlyWhileSomethingListens) {
  // Declared outside the block so that the same port can be probed again after the listener is
  // gone.
  int port;
  {
    Listener l;
    port = l.port();
    EXPECT_TRUE(port_is_bound(port));
  }
  EXPECT_FALSE(port_is_bound(port));
}

TEST(StatusProbe, OnlyAnObjectWithCompanionTrueCounts) {
  struct Case {
    const char* name;
    std::string reply;
    bool ours;
  };
  // To count as ours, a reply needs status 200 and a JSON object whose "companion" is the boolean
  // true; the text "true", the number 1 or an array around the object will not do. The byte 0xff
  // is not valid UTF-8, so that body fails although the rest of it would match.
  const std::vector<Case> cases = {
      {"ours", http_reply(200, R"({"companion": true, "status": "ready"})"), true},
      {"conflict", http_reply(409, R"({"companion": true})"), false},
      {"not_found", http_reply(404, R"({"companion": true})"), false},
      {"server_error", http_reply(500, R"({"companion": true})"), false},
      {"not_json", http_reply(200, "<html>hello</html>"), false},
      {"companion_text", http_reply(200, R"({"companion": "true"})"), false},
      {"companion_one", http_reply(200, R"({"companion": 1})"), false},
      {"companion_false", http_reply(200, R"({"companion": false})"), false},
      {"array", http_reply(200, R"([{"companion": true}])"), false},
      {"not_utf8", http_reply(200, "{\"companion\": true, \"n\": \"\xff\"}"), false},
      {"not_http", "SSH-2.0-OpenSSH_9.2\r\n", false},
  };
  for (const auto& c : cases) {
    Listener l(c.reply);
    const auto got = probe_status(l.port());
    EXPECT_EQ(got.has_value(), c.ours) << c.name;
    if (got) {
      EXPECT_EQ((*got)["companion"], true);
    }
  }
}

TEST(StatusProbe, SilentOrSlowServersAndClosedPortsGiveNothing) {
  {
    Listener silent;  // accepts, never answers
    EXPECT_FALSE(probe_status(silent.port(), 0.3));
  }
  {
    // The same reply passes as "ours" in the table above, so here the 2500 ms delay alone makes it
    // fail. The default time limit therefore has to stay shorter than that.
    Listener slow(http_reply(200, R"({"companion": true})"), 2500);
    EXPECT_FALSE(probe_status(slow.port()));
  }
  EXPECT_FALSE(probe_status(free_port()));
}

class ClaimTest : public ::testing::Test {
 protected:
  TempDir tmp;
  // Its initializer uses tmp, and members are initialized in the order of their declaration, so
  // tmp must stay above it.
  System sys = fake_system(SystemKind::other, tmp / "home");
};

TEST_F(ClaimTest, FreePortWritesTheLockFileOwnerOnly) {
  const int port = free_port();
  // A stale file does not block the claim, because the port decides whether an engine is running.
  testing::write_file(paths::lock_file(sys), "left behind by a killed engine");
  // The two clock readings bracket the call, so started_at can be checked without knowing the
  // exact second.
  const auto before = std::time(nullptr);
  const fs::path path = acquire_or_reuse(port, sys);
  const auto after = std::time(nullptr);

  EXPECT_EQ(path, paths::lock_file(sys));
  const std::string bytes = testing::read_file(path);
  std::smatch m;
  ASSERT_TRUE(
      std::regex_match(bytes, m,
                       std::regex("\\{\"pid\": " + std::to_string(::getpid()) +
                                  ", \"port\": " + std::to_string(port) +
                                  ", \"started_at\": ([0-9]+), \"platform\": \"linux\"\\}\n")))
      << bytes;
  EXPECT_GE(std::stoll(m[1]), before);
  EXPECT_LE(std::stoll(m[1]), after);
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(ClaimTest, AnEngineOfOursMeansAlreadyRunning) {
  Listener ours(http_reply(200, R"({"companion": true})"));
  // Its contents are compared at the end: a refused claim must leave the running engine's lock
  // file untouched.
  testing::write_file(paths::lock_file(sys), "theirs");
  try {
    acquire_or_reuse(ours.port(), sys);
    // Reached only when nothing was thrown; without it the test would pass silently in that case.
    FAIL() << "claimed a port that an engine of ours serves";
  } catch (const AlreadyRunning& e) {
    EXPECT_EQ(e.port, ours.port());
    EXPECT_EQ(std::string(e.what()), "Pexora Companion already running on 127.0.0.1:" +
                                         std::to_string(ours.port()) + " — exiting.");
  }
  EXPECT_EQ(testing::read_file(paths::lock_file(sys)), "theirs");
}

TEST_F(ClaimTest, AForeignProgramMeansPortInUse) {
  Listener foreign(http_reply(404, "not here"));
  try {
    acquire_or_reuse(foreign.port(), sys);
    FAIL() << "claimed a port that a foreign program holds";
  } catch (const PortInUse& e) {
    EXPECT_EQ(e.port, foreign.port());
    EXPECT_EQ(std::string(e.what()),
              "Port " + std::to_string(foreign.port()) +
                  " is already in use by another application. Quit that app or set "
                  "PEXORA_COMPANION_PORT to a free port.");
  }
  // No lock file may appear, so the port has to be checked before anything is written.
  EXPECT_FALSE(fs::exists(paths::lock_file(sys)));
}

class ReleaseTest : public ClaimTest {
 protected:
  void SetUp() override {
    logging::reset_logging_for_tests();
    logging::configure_logging(spdlog::level::info, false, tmp / "companion.log");
  }
  void TearDown() override { logging::reset_logging_for_tests(); }
  std::string log_text() { return testing::read_file(tmp / "companion.log"); }
};

TEST_F(ReleaseTest, RemovesOnlyItsOwnFile) {
  const fs::path lock = paths::lock_file(sys);
  struct Case {
    const char* name;
    std::string bytes;
    bool removed;
    bool logged;
  };
  // There are three outcomes. A numeric pid equal to this process removes the file silently; an
  // object with another pid, a pid given as text or none at all keeps it silently; contents that
  // are not a valid UTF-8 JSON object keep it and log a line.
  const std::vector<Case> cases = {
      {"own", lock_file_text(::getpid(), 8765, 1, "linux"), true, false},
      {"other_pid", lock_file_text(::getpid() + 1, 8765, 1, "linux"), false, false},
      {"pid_as_text", "{\"pid\": \"" + std::to_string(::getpid()) + "\"}", false, false},
      {"no_pid", "{}", false, false},
      {"not_json", "pid=1", false, true},
      {"array", "[1]", false, true},
      {"not_utf8", "{\"pid\": 1, \"x\": \"\xff\"}", false, true},
  };
  for (const auto& c : cases) {
    testing::write_file(lock, c.bytes);
    const auto log_before = log_text();
    release_lock(lock, sys);
    EXPECT_EQ(!fs::exists(lock), c.removed) << c.name;
    // The log grows from case to case, so cutting off its earlier length leaves what this release
    // wrote.
    const std::string logged = log_text().substr(log_before.size());
    EXPECT_EQ(logged.find("INFO pexora.companion: Could not remove companion lock file cleanly") !=
                  std::string::npos,
              c.logged)
        << c.name << ": " << logged;
  }

  // No file: nothing to do, nothing logged; the default path is the engine's lock file.
  fs::remove(lock);
  const auto log_before = log_text();
  release_lock(std::nullopt, sys);
  EXPECT_EQ(log_text(), log_before);
  // With the file back in place, the call without a path must remove it, which shows that the
  // default is the same path as lock.
  testing::write_file(lock, lock_file_text(::getpid(), 8765, 1, "linux"));
  release_lock(std::nullopt, sys);
  EXPECT_FALSE(fs::exists(lock));
}

}  // namespace
}  // namespace pexora
