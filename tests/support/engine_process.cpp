#include "support/engine_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/http_client.hpp"

extern char** environ;

namespace pexora::testing {

std::filesystem::path engine_binary() {
  const char* p = std::getenv("PEXORA_ENGINE");
  if (!p || !*p) throw std::runtime_error("PEXORA_ENGINE is not set");
  return p;
}

EngineProcess::EngineProcess(const UserDirs& dirs,
                             std::map<std::string, std::optional<std::string>> env,
                             std::optional<std::uint64_t> open_files_limit) {
  start({engine_binary().string()}, dirs, std::move(env), open_files_limit);
}

EngineProcess::EngineProcess(std::vector<std::string> command, const UserDirs& dirs,
                             std::map<std::string, std::optional<std::string>> env) {
  start(std::move(command), dirs, std::move(env), std::nullopt);
}

void EngineProcess::start(std::vector<std::string> command, const UserDirs& dirs,
                          std::map<std::string, std::optional<std::string>> env,
                          std::optional<std::uint64_t> open_files_limit) {
  env.try_emplace("HOME", dirs.home().string());
  env.try_emplace("XDG_CONFIG_HOME", dirs.config().string());
  env.try_emplace("XDG_STATE_HOME", dirs.state().string());
  std::filesystem::create_directories(dirs.home());

  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Never inherit a development switch or simulated phones from the developer's shell.
  merged.erase("PEXORA_COMPANION_DEV_OPEN");
  merged.erase("PEXORA_SIMULATED_DEVICES");
  merged.erase("GORVEL_COMPANION_PORT");
  merged.erase("PEXORA_COMPANION_PORT");
  for (auto& [k, v] : env) {
    if (v)
      merged[k] = *v;
    else
      merged.erase(k);
  }
  std::vector<std::string> storage;
  storage.reserve(merged.size());
  for (auto& [k, v] : merged) storage.push_back(k + "=" + v);
  std::vector<char*> envp;
  envp.reserve(storage.size() + 1);
  for (auto& s : storage) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  argv.reserve(command.size() + 1);
  for (auto& arg : command) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::string out = (out_.path() / "stdout").string(), err = (out_.path() / "stderr").string();

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(o, 1);
    ::dup2(e, 2);
    if (open_files_limit) {
      rlimit rl{static_cast<rlim_t>(*open_files_limit), static_cast<rlim_t>(*open_files_limit)};
      if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) _exit(126);
    }
    ::execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
}

EngineProcess::~EngineProcess() {
  if (running()) {
    ::kill(pid_, SIGKILL);
    wait_exit(std::chrono::seconds(5));
  }
}

bool EngineProcess::running() {
  if (exit_status_ != -1) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  return true;
}

int EngineProcess::wait_exit(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (running()) {
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return exit_status_;
}

bool EngineProcess::wait_ready(int port, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!running()) return false;
    if (http_get(port, "/status").status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void EngineProcess::signal(int sig) {
  ::kill(pid_, sig);
}

std::string EngineProcess::stdout_text() const {
  return read_file(out_.path() / "stdout");
}
std::string EngineProcess::stderr_text() const {
  return read_file(out_.path() / "stderr");
}

}  // namespace pexora::testing
