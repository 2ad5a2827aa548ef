// The engine's HTTP API: the access check, the cross-origin layer, the routes, the reply
// shaping, and the start-up and shutdown of the whole program.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/worker_pool.hpp"
#include "companion/auth.hpp"
#include "companion/device/device.hpp"
#include "companion/server_http.hpp"
#include "companion/server_rules.hpp"
#include "companion/system.hpp"

namespace pexora::server {

using Json = nlohmann::ordered_json;

// Everything a request needs, owned by the program (or by a test).
struct ApiContext {
  WorkerPool& pool;
  device::Device& device;
  auth::CompanionAuth credentials;
  auth::PairCodes& pair_codes;
  int port;  // the engine's own port, for the Host check
  const System& system = System::host();
};

class Api final : public RouteHandlers {
 public:
  explicit Api(ApiContext ctx);
  // The whole request path: access check, cross-origin layer, routes.
  boost::asio::awaitable<Reply> handle(const Request& request);

  // The routes (the route table names them).
  boost::asio::awaitable<Reply> status(const Request& request) override;
  boost::asio::awaitable<Reply> devices(const Request& request) override;
  boost::asio::awaitable<Reply> auth_session(const Request& request) override;
  boost::asio::awaitable<Reply> auth_pair_code(const Request& request) override;
  boost::asio::awaitable<Reply> auth_exchange(const Request& request) override;
  boost::asio::awaitable<Reply> pair_device(const Request& request) override;
  boost::asio::awaitable<Reply> location(const Request& request) override;
  boost::asio::awaitable<Reply> clear(const Request& request) override;
  boost::asio::awaitable<Reply> drive_move(const Request& request) override;
  boost::asio::awaitable<Reply> drive_stay(const Request& request) override;
  boost::asio::awaitable<Reply> drive_restore(const Request& request) override;

 private:
  boost::asio::awaitable<Reply> _secure_local_api(const Request& request);
  boost::asio::awaitable<Reply> _cors(const Request& request);
  boost::asio::awaitable<Reply> _route(const Request& request);
  boost::asio::awaitable<Reply> _reply(Json report);
  // A device route: the validation reply when the body failed, else the operation's report.
  template <class Body, class Operation>
  boost::asio::awaitable<Reply> _device_route(std::optional<Body> body, Operation operation);
  boost::asio::awaitable<Json> _enrich_status(Json report);
  // The status reply made of a device report, the Apple support record and the drive state.
  Json _enriched(Json report, Json support, Json drive) const;

  // The last GET /status reply and what it was made of.
  struct StatusMemo {
    Json report;
    Json support;
    Json drive;
    std::string body;
  };
  ApiContext ctx_;
  std::optional<StatusMemo> status_memo_;
};

// The access check's own reply to a request it refuses (401 or 403, an empty status report
// without cross-origin headers); `access` is not Access::granted.
Reply access_refusal(Access access);

// The program: start-up steps, serving, shutdown. Returns the exit status.
int main(int argc, char** argv);

}  // namespace pexora::server
