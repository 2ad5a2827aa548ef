// The engine's start-up, serving and shutdown.
#include "companion/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "companion/device/real/real_services.hpp"
#include "companion/device/simulated/simulated_watch.hpp"
#include "companion/logging_setup.hpp"
#include "companion/migrate.hpp"
#include "companion/open_files.hpp"
#include "companion/paths.hpp"
#include "companion/single_instance.hpp"
#include "pexora/config.hpp"

namespace pexora::server {

namespace asio = boost::asio;

namespace {

// The credentials, loaded or created once and kept for the life of the process.
const auth::CompanionAuth& _get_auth() {
  static const auth::CompanionAuth credentials = auth::load_or_create_auth();
  return credentials;
}

std::shared_ptr<device::Services> make_services(asio::io_context& io, WorkerPool& pool) {
  if (auto file = System::host().env_nonempty("PEXORA_SIMULATED_DEVICES")) {
    logging::log().info("Using the simulated phones described in {}", *file);
    return device::watch_simulated_devices(io.get_executor(), pool, *file);
  }
  return device::make_real_services();
}

// Runs once when the server stops: clear what the phone still simulates, then the lock file.
asio::awaitable<void> _lifespan(device::Device& device, const std::filesystem::path& lock) {
  try {
    co_await device.release_simulations();
  } catch (const std::exception& e) {
    logging::log_failure(spdlog::level::err, "Releasing the simulations failed", e);
  }
  single_instance::release_lock(lock);
}

}  // namespace

int main(int /*argc*/, char** /*argv*/) {
  std::signal(SIGPIPE, SIG_IGN);
  if (!std::getenv("PEXORA_COMPANION_DEV_OPEN")) ::setenv("PEXORA_COMPANION_DEV_OPEN", "0", 1);

  try {
    logging::configure_logging();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pexora-engine: cannot set up logging: %s\n", e.what());
    return 1;
  }
  auto& log = logging::log();
  migrate::migrate_legacy_services();

  auth::CompanionAuth credentials;
  try {
    credentials = _get_auth();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pexora-engine: cannot load or create the credentials: %s\n", e.what());
    return 1;
  }

  const int port = single_instance::companion_port();
  std::filesystem::path lock;
  try {
    lock = single_instance::acquire_or_reuse(port);
  } catch (const single_instance::AlreadyRunning&) {
    log.info("Pexora Companion already running on 127.0.0.1:{} — exiting.", port);
    return 0;
  } catch (const single_instance::PortInUse& e) {
    log.error("{}", e.what());
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pexora-engine: cannot claim the port: %s\n", e.what());
    return 1;
  }

  asio::io_context io(1);
  WorkerPool pool(4);
  std::shared_ptr<device::Services> services;
  try {
    services = make_services(io, pool);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pexora-engine: cannot start the device layer: %s\n", e.what());
    single_instance::release_lock(lock);
    return 1;
  }
  device::Device device(io.get_executor(), pool, services);
  auth::PairCodes pair_codes;
  Api api(ApiContext{pool, device, credentials, pair_codes, port});

  // The connection cap follows the open-file limit, so that the frame evicts an idle
  // connection before accept runs out of descriptors.
  const open_files::Budget files = open_files::raise_and_size(/*the listener*/ 1);
  log.info("{}", open_files::describe(files));
  Limits limits;
  limits.max_connections = files.connections;

  std::unique_ptr<HttpServer> http;
  try {
    http = std::make_unique<HttpServer>(io, "127.0.0.1", static_cast<std::uint16_t>(port), limits,
                                        [&api](Request r) { return api.handle(std::move(r)); });
  } catch (const std::exception&) {
    // Lost the race for the port between the probe and the bind.
    log.error("{}", single_instance::PortInUse(port).what());
    single_instance::release_lock(lock);
    return 2;
  }
  // Temporaries left by a write that was killed in an earlier run. Only an engine writes them,
  // and only while it starts: one that still runs keeps its own (its pid is alive), ours are
  // all finished, so what remains is stale.
  paths::remove_stale_temporaries(paths::auth_file());
  paths::remove_stale_temporaries(lock);
  log.info("Pexora Companion {} listening on 127.0.0.1:{} ({})", config::version, port,
           paths::platform_id());
  http->start();

  asio::signal_set signals(io, SIGINT, SIGTERM);
  bool stopping = false;
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec || stopping) return;
    stopping = true;
    http->stop();
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await _lifespan(device, lock);
          io.stop();
        },
        asio::detached);
  });

  io.run();
  pool.stop();
  return 0;
}

}  // namespace pexora::server
