// Starts the built pexora-engine as a child with its own per-user folders and port.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace pexora::testing {

// The per-user folders of one test: HOME, XDG_CONFIG_HOME and XDG_STATE_HOME inside a temp dir.
struct UserDirs {
  TempDir root;
  std::filesystem::path home() const { return root.path() / "home"; }
  std::filesystem::path config() const { return root.path() / "config"; }
  std::filesystem::path state() const { return root.path() / "state"; }
  std::filesystem::path app_support() const { return config() / "Pexora"; }
  std::filesystem::path logs() const { return state() / "Pexora" / "logs"; }
  std::filesystem::path lock_file() const { return app_support() / "companion.lock"; }
  std::filesystem::path auth_file() const { return app_support() / "auth.json"; }
};

class EngineProcess {
 public:
  // env entries replace the inherited ones; an empty optional unsets the variable.
  // open_files_limit sets both the soft and the hard RLIMIT_NOFILE of the child.
  EngineProcess(const UserDirs& dirs, std::map<std::string, std::optional<std::string>> env,
                std::optional<std::uint64_t> open_files_limit = std::nullopt);
  // Runs `command` (a program and its arguments) in the engine's place: the engine through a
  // loader such as wine.
  EngineProcess(std::vector<std::string> command, const UserDirs& dirs,
                std::map<std::string, std::optional<std::string>> env);
  ~EngineProcess();  // kills the child if it still runs
  EngineProcess(const EngineProcess&) = delete;
  EngineProcess& operator=(const EngineProcess&) = delete;

  int pid() const { return pid_; }
  // Waits until GET /status answers on the port; false when the child exits first or time runs out.
  bool wait_ready(int port, std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Waits for the exit; the exit status, or -1 when the time ran out (or killed by a signal:
  // 128+sig).
  int wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(20));
  bool running();
  void signal(int sig);

  std::string stdout_text() const;
  std::string stderr_text() const;

 private:
  void start(std::vector<std::string> command, const UserDirs& dirs,
             std::map<std::string, std::optional<std::string>> env,
             std::optional<std::uint64_t> open_files_limit);

  int pid_ = -1;
  int exit_status_ = -1;
  TempDir out_;
};

std::filesystem::path engine_binary();  // from $PEXORA_ENGINE

}  // namespace pexora::testing
