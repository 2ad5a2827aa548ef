/*
 * Copies the process environment into a map and computes the per-user directories from that copy,
 * so later changes to the process's variables do not affect an existing Environment. Only home_dir
 * looks beyond the map, to the password database, when HOME is of no use.
 */
#include "core/environment.hpp"

#include <pwd.h>
#include <unistd.h>

extern char** environ;

namespace pexora::shell {

Environment Environment::from_process() {
  Environment env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    // Entries without a name or without an equals sign are skipped. The first = splits, so A=b=c
    // gives A the value b=c; emplace keeps the first of two entries with the same name.
    if (eq == std::string::npos || eq == 0) continue;
    env.vars.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return env;
}

std::optional<std::string> Environment::nonempty(const std::string& name) const {
  auto it = vars.find(name);
  if (it == vars.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

std::vector<std::string> Environment::entries() const {
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

std::optional<std::filesystem::path> home_dir(const Environment& env) {
  if (auto home = env.nonempty("HOME")) return std::filesystem::path(*home);
  struct passwd pw;
  struct passwd* result = nullptr;
  char buf[4096];
  // A return of 0 with a null result means that the user has no entry. The strings of pw point
  // into buf, so the directory is copied into a path before returning.
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr && result->pw_dir[0] != '\0') {
    return std::filesystem::path(result->pw_dir);
  }
  return std::nullopt;
}

namespace {

std::filesystem::path xdg_base(const Environment& env, const char* var, const char* fallback) {
  if (auto dir = env.nonempty(var)) return std::filesystem::path(*dir);
  return home_dir(env).value_or(".") / fallback;
}

}  // namespace

std::filesystem::path app_support_dir(const Environment& env) {
  return xdg_base(env, "XDG_CONFIG_HOME", ".config") / "Pexora";
}

std::filesystem::path logs_dir(const Environment& env) {
  return xdg_base(env, "XDG_STATE_HOME", ".local/state") / "Pexora" / "logs";
}

}  // namespace pexora::shell
