// How often a location set is refused as "busy" only because a background status read holds
// the work lock. A ready iOS 17 virtual phone whose lockdown connection takes the given
// latency; two pollers of GET /status (every 4 s, like the status window, and every 1 s, like
// the web app) and a user setting a location every 0.7 s, each on its own keep-alive
// connection and each waiting for its reply before the next request. Prints, per engine and
// latency, the share of sets answered 409 "busy" and the set's reply time.
//
// usage: pexora_busy_bench [--seconds=30] [--latency=100,300] ENGINE...
#include <algorithm>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine_process.hpp"

namespace pexora::bench {
namespace {

using Clock = std::chrono::steady_clock;

struct Tally {
  long requests = 0;
  long busy = 0;   // 409 with the error code "busy"
  long other = 0;  // any other answer that is not 200
  std::vector<double> ms;
};

// Sends the request at every tick of `period` from `phase` on (or as soon as the previous reply is
// in, when it is late) until `end`, and counts the answers.
asio::awaitable<void> client(int port, std::function<std::string(long)> request,
                             std::chrono::milliseconds phase, std::chrono::milliseconds period,
                             Clock::time_point end, Tally& t) {
  auto ex = co_await asio::this_coro::executor;
  Tcp::socket s(ex);
  co_await s.async_connect(
      Tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)),
      asio::use_awaitable);
  s.set_option(Tcp::no_delay(true));
  asio::steady_timer timer(ex);
  std::string buf;
  auto next = Clock::now() + phase;
  for (long i = 0; next < end; ++i) {
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    const auto t0 = Clock::now();
    const std::string req = request(i);
    co_await asio::async_write(s, asio::buffer(req), asio::use_awaitable);
    const auto [head, body] = co_await read_reply(s, buf);
    t.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    ++t.requests;
    const bool ok = head.compare(0, 12, "HTTP/1.1 200") == 0;
    const bool busy = head.compare(0, 12, "HTTP/1.1 409") == 0 &&
                      nlohmann::json::parse(body)["error"]["code"] == "busy";
    t.busy += busy;
    t.other += !ok && !busy;
    next += period;
  }
}

Tally run(const std::string& binary, const std::filesystem::path& dir, int latency_ms,
          double seconds) {
  const std::string phones =
      R"({"phones": [{"serial": "00008110-001A2B3C4D5E801E", "name": "Bench iPhone",
          "iosVersion": "17.5", "productType": "iPhone15,2", "paired": true,
          "developerMode": true, "imageMounted": true, "latencyMs": )" +
      std::to_string(latency_ms) + "}]}";
  Engine e = start_engine(binary, dir, phones);
  while (!status_ok(e.port)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const std::string token = token_of(e);

  asio::io_context io;
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(seconds));
  Tally window, web_app, sets;
  auto status = [](long) { return get("/status"); };
  auto set = [&token](long i) {
    std::ostringstream body;
    body << R"({"latitude": )" << 48.85 + 0.0001 * static_cast<double>(i % 100)
         << R"(, "longitude": 2.29})";
    return post("/location", token, body.str());
  };
  auto done = [](std::exception_ptr p) {
    if (p) std::rethrow_exception(p);
  };
  using std::chrono::milliseconds;
  // Started out of step, as independent clients would be.
  asio::co_spawn(io, client(e.port, status, milliseconds(250), milliseconds(4000), end, window),
                 done);
  asio::co_spawn(io, client(e.port, status, milliseconds(550), milliseconds(1000), end, web_app),
                 done);
  asio::co_spawn(io, client(e.port, set, milliseconds(0), milliseconds(700), end, sets), done);
  io.run();
  stop_engine(e);
  return sets;
}

}  // namespace
}  // namespace pexora::bench

int main(int argc, char** argv) {
  double seconds = 30;
  std::vector<int> latencies = {100, 300};
  std::vector<std::string> engines;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--seconds=", 0) == 0) {
      seconds = std::stod(arg.substr(10));
    } else if (arg.rfind("--latency=", 0) == 0) {
      latencies.clear();
      std::istringstream in(arg.substr(10));
      for (std::string part; std::getline(in, part, ',');) latencies.push_back(std::stoi(part));
    } else {
      engines.push_back(arg);
    }
  }
  if (engines.empty()) {
    std::fprintf(stderr, "usage: %s [--seconds=30] [--latency=100,300] ENGINE...\n", argv[0]);
    return 2;
  }
  const auto root =
      std::filesystem::temp_directory_path() / ("pexora-busy-bench-" + std::to_string(getpid()));
  std::printf(
      "| engine | lockdown latency | sets | answered busy | other errors | set reply p50 / max "
      "|\n|---|---|---|---|---|---|\n");
  int n = 0;
  for (const auto& engine : engines) {
    for (int latency : latencies) {
      auto t = pexora::bench::run(engine, root / std::to_string(n++), latency, seconds);
      std::sort(t.ms.begin(), t.ms.end());
      std::printf(
          "| %s | %d ms | %ld | %ld (%.1f %%) | %ld | %.0f ms / %.0f ms |\n", engine.c_str(),
          latency, t.requests, t.busy,
          t.requests ? 100.0 * static_cast<double>(t.busy) / static_cast<double>(t.requests) : 0.0,
          t.other, t.ms.empty() ? 0.0 : t.ms[t.ms.size() / 2], t.ms.empty() ? 0.0 : t.ms.back());
      std::fflush(stdout);
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
