// The engine's start-up, serving and shutdown.
#include "companion/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "base/log.hpp"
#include "companion/device/real/phone_services.hpp"
#include "companion/device/simulated/simulated_watch.hpp"
#include "companion/migrate.hpp"
#include "companion/open_files.hpp"
#include "companion/paths.hpp"
#include "companion/single_instance.hpp"
#include "companion/system.hpp"
#include "pexora/config.hpp"

namespace pexora::server {

namespace asio = boost::asio;

namespace {

std::shared_ptr<device::Services> make_services(asio::io_context& io, WorkerPool& pool) {
  if (auto file = System::host().env_nonempty("PEXORA_SIMULATED_DEVICES")) {
    logging::log().info("Using the simulated phones described in {}", *file);
    return device::watch_simulated_devices(io.get_executor(), pool, *file);
  }
  return device::make_phone_services();
}

// Runs a start-up step; its failure goes on with the step's name, the cause nested inside.
template <class Step>
auto start_up_step(const char* name, Step&& step) -> decltype(step()) {
  try {
    return step();
  } catch (...) {
    std::throw_with_nested(std::runtime_error(name));
  }
}

// The lock file claimed for this engine: removed again when the engine ends before it serves.
// Once it serves, the shutdown removes it.
class LockClaim {
 public:
  explicit LockClaim(std::filesystem::path path) : path_(std::move(path)) {}
  ~LockClaim() {
    if (!serving_) single_instance::release_lock(path_);
  }
  LockClaim(const LockClaim&) = delete;
  LockClaim& operator=(const LockClaim&) = delete;
  const std::filesystem::path& path() const { return path_; }
  void serving() { serving_ = true; }

 private:
  std::filesystem::path path_;
  bool serving_ = false;
};

// Runs once when the server stops: clear what the phone still simulates, then the lock file.
asio::awaitable<void> _lifespan(device::Device& device, const std::filesystem::path& lock) {
  try {
    co_await device.release_simulations();
  } catch (const std::exception& e) {
    logging::log_failure(spdlog::level::err, "Releasing the simulations failed", e);
  }
  single_instance::release_lock(lock);
}

// The start-up steps after logging, then serving until a signal stops the server. Returns the
// exit status; a failure before serving throws.
int run() {
  auto& log = logging::log();
  migrate::migrate_legacy_services();
  // Loaded or created once; the API holds them from then on, so that later changes to the file
  // take effect only after a restart.
  const auth::CompanionAuth credentials = start_up_step("Cannot load or create the credentials",
                                                        [] { return auth::load_or_create_auth(); });

  const int port = single_instance::companion_port();
  std::filesystem::path claimed;
  try {
    claimed = single_instance::acquire_or_reuse(port);
  } catch (const single_instance::AlreadyRunning&) {
    log.info("Pexora Companion already running on 127.0.0.1:{} — exiting.", port);
    return 0;
  } catch (const single_instance::PortInUse& e) {
    log.error("{}", e.what());
    return 2;
  }
  LockClaim lock(claimed);

  asio::io_context io(1);
  WorkerPool pool(4);
  auto services =
      start_up_step("Cannot start the device layer", [&] { return make_services(io, pool); });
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
                                        [&api](const Request& r) { return api.handle(r); });
  } catch (const std::system_error& e) {
    if (e.code() != std::errc::address_in_use) throw;  // says what it is: permission, address...
    // Lost the race for the port between the probe and the bind.
    log.error("{}", single_instance::PortInUse(port).what());
    return 2;
  }
  // Temporaries left by a write that was killed in an earlier run. Only an engine writes them,
  // and only while it starts: one that still runs keeps its own (its pid is alive), ours are
  // all finished, so what remains is stale.
  paths::remove_stale_temporaries(paths::auth_file());
  paths::remove_stale_temporaries(lock.path());
  log.info("Pexora Companion {} listening on 127.0.0.1:{} ({})", config::version, port,
           paths::platform_id());
  // A flood of connections leaves its memory with the allocator once it is over; the engine
  // runs all day, so it hands that back instead of keeping its worst minute's size.
  http->on_burst_end([&io, &pool](std::size_t peak) {
    asio::co_spawn(
        io,
        [&pool, peak]() -> asio::awaitable<void> {
          auto job = [] { return release_free_memory(); };
          if (co_await pool.run(std::move(job)))
            logging::log().debug("Gave freed memory back after a burst of {} connections", peak);
        },
        asio::detached);
  });
  http->start();
  lock.serving();

  asio::signal_set signals(io, SIGINT, SIGTERM);
  bool stopping = false;
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec || stopping) return;
    stopping = true;
    http->stop();
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await _lifespan(device, lock.path());
          io.stop();
        },
        asio::detached);
  });

  io.run();
  pool.stop();
  return 0;
}

constexpr const char* kLogStderrVariable = "PEXORA_COMPANION_LOG_STDERR";
constexpr const char* kParentPidVariable = "PEXORA_COMPANION_PARENT_PID";

std::string usage(const System& sys = System::host()) {
  std::string text =
      "Usage: pexora-engine [--help | --version]\n"
      "\n"
      "The Pexora Companion device engine: the local HTTP API through which the\n"
      "Pexora web app reaches an iPhone attached by USB, on 127.0.0.1 port 8765.\n"
      "The desktop shell (pexora-companion) starts it; it also runs on its own,\n"
      "until SIGTERM or SIGINT.\n"
      "\n"
      "Environment:\n"
      "  PEXORA_COMPANION_PORT        the port (8765); when it is unset or empty,\n"
      "                               the legacy GORVEL_COMPANION_PORT\n"
      "  PEXORA_COMPANION_DEV_OPEN    1, yes or true: token routes without the\n"
      "                               token (development)\n"
      "  PEXORA_SIMULATED_DEVICES     a JSON file of virtual phones, used instead\n"
      "                               of real ones\n"
      "  PEXORA_COMPANION_LOG_STDERR  0: the log goes to companion.log only, not\n"
      "                               also to standard error\n";
  if (sys.kind == SystemKind::other) {
    text +=
        "  PEXORA_COMPANION_PARENT_PID  the process id of the program that starts\n"
        "                               the engine: it stops when that process ends\n";
  }
  text +=
      "  USBMUXD_SOCKET_ADDRESS       where the USB multiplexer listens:\n"
      "                               UNIX:<path> or <host>:<port>\n";
  if (sys.kind == SystemKind::windows) {
    text +=
        "  APPDATA, LOCALAPPDATA        where Pexora\\ (credentials) and\n"
        "                               Pexora\\logs\\ live\n";
  } else if (sys.kind == SystemKind::other) {
    text +=
        "  XDG_CONFIG_HOME, XDG_STATE_HOME, XDG_CACHE_HOME\n"
        "                               where Pexora/ (credentials), Pexora/logs/\n"
        "                               and the developer disk images live\n";
  }
  return text;
}

// The command line: nothing (serve), or a question answered at once. Nothing when the engine is
// to serve; otherwise the exit status, once the answer is written.
std::optional<int> answer_arguments(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  const std::string_view arg = argv[1];
  if (argc == 2 && (arg == "--help" || arg == "-h")) {
    std::fputs(usage().c_str(), stdout);
    return 0;
  }
  if (argc == 2 && arg == "--version") {
    std::printf("pexora-engine %.*s\n", static_cast<int>(config::version.size()),
                config::version.data());
    return 0;
  }
  std::fprintf(stderr, "pexora-engine: unknown argument: %s\n\n%s", argv[1], usage().c_str());
  return 2;
}

// The shell keeps the engine's standard error in a file of its own for crash output, and asks
// for the log in companion.log alone.
bool log_to_stderr(const System& sys) {
  return sys.env_nonempty(kLogStderrVariable) != std::optional<std::string>("0");
}

// The program that started the engine may name itself, so that the engine stops when it ends
// however it ends (a shell killed at logout leaves no engine behind). False when it has ended
// already: the engine then has nothing to serve.
bool follow_parent(const System& sys) {
  const auto text = sys.env_nonempty(kParentPidVariable);
  if (!text) return true;
  long pid = 0;
  const char* last = text->data() + text->size();
  const auto [end, ec] = std::from_chars(text->data(), last, pid);
  if (ec != std::errc() || end != last || pid <= 0) {
    logging::log().warn("Ignored {}={}: not a process id", kParentPidVariable, *text);
    return true;
  }
  if (end_with_parent(pid) != ParentLink::gone) return true;
  logging::log().info("The parent process {} has ended already — exiting.", pid);
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // Questions on the command line are answered before anything is set up or touched.
  if (const auto status = answer_arguments(argc, argv)) return *status;

  // A client or a phone that goes away in the middle of a write must end in an error, not in a
  // signal that ends the engine. Set once, here, for the whole process.
  configure_host_process();
  set_env_default("PEXORA_COMPANION_DEV_OPEN", "0");

  try {
    logging::configure_logging(spdlog::level::info, log_to_stderr(System::host()),
                               paths::log_file());
  } catch (const std::exception& e) {
    // Without its logger the engine has no channel left but standard error.
    std::fprintf(stderr, "pexora-engine: cannot set up logging: %s\n", e.what());
    return 1;
  }
  // From here on every start-up report goes through the logger (and standard error, unless the
  // copy there is turned off).
  if (!follow_parent(System::host())) return 0;
  try {
    return run();
  } catch (const std::exception& e) {
    logging::log_failure(spdlog::level::err, "Pexora Companion could not start", e);
    return 1;
  }
}

}  // namespace pexora::server
