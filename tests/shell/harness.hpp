// Test doubles for the shell's logic: a recording platform, a clock that only records pauses,
// scripted engine children, a captured log and a temporary per-user tree.
#pragma once

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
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

namespace pexora::shell::test_support {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = fs::temp_directory_path() /
            ("pexora-shell-test-" + std::to_string(rd()) + "-" + std::to_string(rd()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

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
class RecordingClock : public Clock {
 public:
  boost::asio::awaitable<void> sleep(std::chrono::milliseconds d) override {
    {
      std::lock_guard lock(mutex_);
      sleeps_.push_back(d.count());
      if (limit_ && sleeps_.size() > *limit_) throw StopLoop{};
    }
    co_return;
  }
  void stop_after(std::size_t n) { limit_ = n; }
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
  std::vector<long> sleeps_;
  std::optional<std::size_t> limit_;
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

// Hands out ScriptedChild processes with one answer; counts the starts.
class ScriptedStarter : public ProcessStarter {
 public:
  std::unique_ptr<EngineChild> start(const LaunchSpec& spec) override {
    std::lock_guard lock(mutex_);
    specs.push_back(spec);
    return std::make_unique<ScriptedChild>(answer, record);
  }
  std::size_t starts() {
    std::lock_guard lock(mutex_);
    return specs.size();
  }
  ExitQuery answer = running();
  std::shared_ptr<ScriptedChild::Record> record = std::make_shared<ScriptedChild::Record>();
  std::vector<LaunchSpec> specs;

 private:
  std::mutex mutex_;
};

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
