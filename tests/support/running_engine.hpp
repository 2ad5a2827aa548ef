// A built engine running with virtual phones from a file, and requests to it with its token.
#pragma once

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/engine_process.hpp"
#include "support/http_client.hpp"

namespace pexora::testing {

struct RunningEngine {
  explicit RunningEngine(const nlohmann::ordered_json& phones,
                         std::map<std::string, std::optional<std::string>> env = {}) {
    write_file(phones_file(), phones.dump());
    port = free_port();
    env["PEXORA_COMPANION_PORT"] = std::to_string(port);
    env["PEXORA_SIMULATED_DEVICES"] = phones_file().string();
    process = std::make_unique<EngineProcess>(dirs, env);
    if (!process->wait_ready(port))
      throw std::runtime_error("engine did not start: " + process->stderr_text());
    token = nlohmann::json::parse(read_file(dirs.auth_file()))["token"].get<std::string>();
  }
  HttpResponse send(const std::string& method, const std::string& path,
                    std::vector<std::pair<std::string, std::string>> headers = {},
                    std::optional<std::string> body = std::nullopt) const {
    HttpRequest r;
    r.method = method;
    r.path = path;
    r.headers = std::move(headers);
    r.body = std::move(body);
    return http(port, r);
  }
  HttpResponse post(const std::string& path, std::optional<std::string> body) const {
    return send("POST", path, {{"Authorization", "Bearer " + token}}, std::move(body));
  }
  // The file of virtual phones the engine reads (and watches).
  std::filesystem::path phones_file() const { return dirs.root / "phones.json"; }

  UserDirs dirs;
  int port = 0;
  std::string token;
  std::unique_ptr<EngineProcess> process;
};

}  // namespace pexora::testing
