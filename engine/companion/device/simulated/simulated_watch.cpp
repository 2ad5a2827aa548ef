// Watching the virtual phones' file: a status comparison per tick, a read only after a change.
#include "companion/device/simulated/simulated_watch.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/log.hpp"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace pexora::device {

namespace asio = boost::asio;

namespace {

// What tells one version of the file from another without reading it.
struct FileStamp {
  bool exists = false;
  std::uintmax_t size = 0;
  std::int64_t modified = 0;  // in the system's own unit
  std::uint64_t device = 0;   // with file: the file's identity (0 where not known)
  std::uint64_t file = 0;

  bool operator==(const FileStamp&) const = default;
};

FileStamp stamp_of(const std::filesystem::path& path) {
#ifdef _WIN32
  std::error_code ec;
  FileStamp s;
  if (!std::filesystem::is_regular_file(path, ec)) return s;
  s.size = std::filesystem::file_size(path, ec);
  if (ec) return {};
  s.modified = std::filesystem::last_write_time(path, ec).time_since_epoch().count();
  if (ec) return {};
  s.exists = true;
  return s;
#else
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {true, static_cast<std::uintmax_t>(st.st_size),
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
          static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
#endif
}

// A read of the file: the description, or why there is none.
struct Reading {
  std::optional<nlohmann::json> description;
  std::string failure;
};

asio::awaitable<void> watch(WorkerPool& pool, std::filesystem::path file,
                            std::weak_ptr<SimulatedServices> phones, FileStamp applied,
                            std::chrono::milliseconds interval) {
  auto& log = logging::log();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  FileStamp seen = applied;
  for (;;) {
    timer.expires_after(interval);
    co_await timer.async_wait(asio::use_awaitable);
    if (phones.expired()) co_return;
    const FileStamp now = stamp_of(file);
    const FileStamp before = std::exchange(seen, now);
    if (!now.exists) {
      if (before.exists) {
        log.info(
            "The simulated devices file {} is missing; the phones stay as they are until "
            "it is back.",
            file.string());
      }
      continue;
    }
    // Changed since the last tick: wait until it stands still. Unchanged since it was read:
    // nothing to do.
    if (now != before || now == applied) continue;
    applied = now;
    // (A named job: g++ 12 mishandles lambda temporaries inside co_await.)
    auto job = [file]() -> Reading {
      try {
        return {read_simulated_devices(file), {}};
      } catch (const std::exception& e) {
        return {std::nullopt, e.what()};
      }
    };
    Reading reading = co_await pool.run(std::move(job));
    const auto services = phones.lock();
    if (!services) co_return;
    try {
      if (!reading.description) throw std::runtime_error(reading.failure);
      services->apply_description(*reading.description);
      log.info("Applied the changed simulated devices file {}.", file.string());
    } catch (const std::exception& e) {
      log.warn("Ignored the changed simulated devices file {}; the phones stay as they were: {}",
               file.string(), e.what());
    }
  }
}

}  // namespace

std::shared_ptr<SimulatedServices> watch_simulated_devices(asio::any_io_executor io,
                                                           WorkerPool& pool,
                                                           const std::filesystem::path& file,
                                                           std::chrono::milliseconds interval) {
  // The status is taken before the read: an edit between the two is read again, never missed.
  const FileStamp stamp = stamp_of(file);
  auto services = make_simulated_services(file);
  asio::co_spawn(io, watch(pool, file, services, stamp, interval), asio::detached);
  return services;
}

}  // namespace pexora::device
