// Test doubles for the shell's logic: a recording platform, a clock that only records pauses,
// scripted engine children, a captured log and a temporary per-user tree.
#pragma once

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/app.hpp"
#include "shell/fake_engine.hpp"
#include "support/temp_dir.hpp"

namespace pexora::shell::test_support {

namespace fs = std::filesystem;

using pexora::testing::read_file;
using pexora::testing::TempDir;
using pexora::testing::write_file;

class RecordingPlatform : public Platform {
 public:
  void show_main_window() override { add("show"); }
  void reveal_main_window() override { add("reveal"); }
  std::optional<std::string> open_url(const std::string& url) override {
    add("url " + url);
    return open_error;
  }
  std::optional<std::string> open_path(const std::string& path) override {
    add("path " + path);
    return open_error;
  }
  void quit(int status) override { add("quit " + std::to_string(status)); }

  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::optional<std::string> open_error;

 private:
  void add(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

struct StopLoop {};

// Records every pause and returns at once; after `limit` pauses it ends the task with StopLoop.
// A pause of the held length instead blocks its thread until release(), so that a test can run
// other work inside it.
class RecordingClock : public Clock {
 public:
  boost::asio::awaitable<void> sleep(std::chrono::milliseconds d) override {
    std::unique_lock lock(mutex_);
    sleeps_.push_back(d.count());
    if (limit_ && sleeps_.size() > *limit_) throw StopLoop{};
    if (held_ && *held_ == d.count()) {
      held_.reset();
      holding_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return !holding_; });
    }
    co_return;
  }
  // Ends the pausing task at its pause number n + 1 (std::nullopt: never).
  void stop_after(std::optional<std::size_t> n) {
    std::lock_guard lock(mutex_);
    limit_ = n;
  }
  // The next pause of `ms` milliseconds is held.
  void hold(long ms) {
    std::lock_guard lock(mutex_);
    held_ = ms;
  }
  void wait_until_held() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return holding_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    holding_ = false;
    changed_.notify_all();
  }
  std::vector<long> sleeps() {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    sleeps_.clear();
    limit_.reset();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<long> sleeps_;
  std::optional<std::size_t> limit_;
  std::optional<long> held_;
  bool holding_ = false;
};

// A child whose exit query gives a fixed answer; records kills and waits.
class ScriptedChild : public EngineChild {
 public:
  struct Record {
    int kills = 0;
    int waits = 0;
  };
  ScriptedChild(ExitQuery answer, std::shared_ptr<Record> record)
      : answer_(std::move(answer)), record_(std::move(record)) {}
  int pid() const override { return 4242; }
  ExitQuery try_wait() override { return answer_; }
  void kill() override { ++record_->kills; }
  void wait() override { ++record_->waits; }

 private:
  ExitQuery answer_;
  std::shared_ptr<Record> record_;
};

inline ExitQuery running() {
  return {ExitQuery::Kind::running, {}};
}
inline ExitQuery exited(std::string text = "exit status: 1") {
  return {ExitQuery::Kind::exited, std::move(text)};
}
inline ExitQuery query_failed() {
  return {ExitQuery::Kind::failed, "No child processes"};
}

// Engines handed out by ScriptedStarter. Each answers `answer` until it is killed or crashes;
// with `port_taken_exits`, one started while another is up exits at once with status 0, as the
// engine does when another engine of ours holds the port.
class Fleet {
 public:
  struct Engine {
    ExitQuery state;
  };
  int add(ExitQuery answer) {
    std::lock_guard lock(mutex_);
    if (port_taken_exits && live_locked() > 0) answer = exited("exit status: 0");
    engines_.push_back({std::move(answer)});
    return static_cast<int>(engines_.size());
  }
  ExitQuery state(int pid) {
    std::lock_guard lock(mutex_);
    return engines_.at(pid - 1).state;
  }
  void kill(int pid) {
    std::lock_guard lock(mutex_);
    auto& e = engines_.at(pid - 1);
    if (e.state.kind != ExitQuery::Kind::exited) e.state = exited("signal: 9 (SIGKILL)");
  }
  // Every engine that is up dies on its own.
  void crash_all() {
    std::lock_guard lock(mutex_);
    for (auto& e : engines_) {
      if (e.state.kind != ExitQuery::Kind::exited) e.state = exited("signal: 11 (SIGSEGV)");
    }
  }
  // The pids of the engines that are up.
  std::vector<int> live() {
    std::lock_guard lock(mutex_);
    std::vector<int> pids;
    for (std::size_t i = 0; i < engines_.size(); ++i) {
      if (engines_[i].state.kind != ExitQuery::Kind::exited)
        pids.push_back(static_cast<int>(i + 1));
    }
    return pids;
  }
  bool port_taken_exits = false;

 private:
  std::size_t live_locked() const {
    std::size_t n = 0;
    for (const auto& e : engines_) n += e.state.kind != ExitQuery::Kind::exited;
    return n;
  }
  std::mutex mutex_;
  std::vector<Engine> engines_;
};

class FleetChild : public EngineChild {
 public:
  FleetChild(Fleet& fleet, int pid, std::shared_ptr<ScriptedChild::Record> record)
      : fleet_(fleet), pid_(pid), record_(std::move(record)) {}
  int pid() const override { return pid_; }
  ExitQuery try_wait() override { return fleet_.state(pid_); }
  void kill() override {
    ++record_->kills;
    fleet_.kill(pid_);
  }
  void wait() override { ++record_->waits; }

 private:
  Fleet& fleet_;
  int pid_;
  std::shared_ptr<ScriptedChild::Record> record_;
};

// Starts engines of a Fleet that answer `answer`; counts the starts.
class ScriptedStarter : public ProcessStarter {
 public:
  std::unique_ptr<EngineChild> start(const LaunchSpec& spec) override {
    std::lock_guard lock(mutex_);
    specs.push_back(spec);
    return std::make_unique<FleetChild>(fleet, fleet.add(answer), record);
  }
  std::size_t starts() {
    std::lock_guard lock(mutex_);
    return specs.size();
  }
  ExitQuery answer = running();
  Fleet fleet;
  std::shared_ptr<ScriptedChild::Record> record = std::make_shared<ScriptedChild::Record>();
  std::vector<LaunchSpec> specs;

 private:
  std::mutex mutex_;
};

// The pid of the recorded engine child, 0 when there is none.
inline int recorded_pid(App& app) {
  auto guard = app.state.lock();
  return guard.child() ? guard.child()->pid() : 0;
}

class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.push_back(std::string(spdlog::level::to_string_view(msg.level).data(),
                                 spdlog::level::to_string_view(msg.level).size()) +
                     " " + std::string(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

// An App over a 2-thread runtime, the doubles above and a temporary per-user tree with a
// packaged engine in place, talking to `port`.
struct Harness {
  explicit Harness(std::uint16_t port = FakeEngine::closed_port()) : app(make_app(port)) {}
  ~Harness() {
    pool.stop();
    pool.join();
  }

  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(pool, std::move(task), boost::asio::use_future).get();
  }

  std::vector<std::string> log_lines() { return sink->lines(); }

  // Waits up to 10 s for a log line that contains `text`.
  bool wait_for_log(const std::string& text) {
    for (int i = 0; i < 1000; ++i) {
      for (const auto& line : log_lines()) {
        if (line.find(text) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  fs::path resources() const { return dir.path() / "resources"; }
  fs::path logs() const { return dir.path() / "state" / "Pexora" / "logs"; }
  fs::path support() const { return dir.path() / "config" / "Pexora"; }

  TempDir dir;
  boost::asio::thread_pool pool{2};
  RecordingPlatform platform;
  RecordingClock clock;
  ScriptedStarter starter;
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
  App app;

 private:
  App make_app(std::uint16_t port) {
    write_file(resources() / "pexora-engine" / "pexora-engine", "");
    auto log = std::make_shared<spdlog::logger>("test", sink);
    Environment env;
    env.vars["HOME"] = dir.path().string();
    env.vars["XDG_CONFIG_HOME"] = (dir.path() / "config").string();
    env.vars["XDG_STATE_HOME"] = (dir.path() / "state").string();
    env.vars["XDG_DATA_HOME"] = (dir.path() / "data").string();
    return App{pool.get_executor(),
               platform,
               clock,
               starter,
               log,
               env,
               resources(),
               [] { return std::optional<fs::path>(); },
               "https://web.example",
               port,
               {}};
  }
};

// Stores a scripted child as the engine child.
inline void store_scripted(
    Harness& h, ExitQuery answer,
    std::shared_ptr<ScriptedChild::Record> record = std::make_shared<ScriptedChild::Record>()) {
  auto guard = h.app.state.lock();
  guard.child() = std::make_unique<ScriptedChild>(std::move(answer), std::move(record));
}

inline void poison(Harness& h) {
  try {
    auto guard = h.app.state.lock();
    throw std::runtime_error("failure while holding the engine lock");
  } catch (const std::runtime_error&) {
  }
}

}  // namespace pexora::shell::test_support
