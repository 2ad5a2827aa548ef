// Measures the engine over loopback: requests per second and latency percentiles of
// GET /status (a ready virtual phone) against a not-found path (the floor of the HTTP frame)
// with 64 keep-alive clients, a drive point against the same floor with one client, the
// resident memory idle and under load, and the time from exec to the first answer.
#include <algorithm>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "engine_process.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using pexora::bench::Engine;
using pexora::bench::get;
using pexora::bench::post;
using pexora::bench::read_reply;
using pexora::bench::start_engine;
using pexora::bench::status_ok;
using pexora::bench::stop_engine;
using pexora::bench::token_of;
using Clock = std::chrono::steady_clock;

namespace {

long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

struct LoadResult {
  double rps = 0;
  double p50_ms = 0, p99_ms = 0;
  long requests = 0;
  long errors = 0;
};

// `clients` keep-alive connections, each sending `request` back to back for `seconds`.
LoadResult load(int port, const std::string& request, int clients, double seconds, long* peak_rss = nullptr,
                pid_t pid = 0) {
  asio::io_context io;
  std::vector<double> latencies;
  latencies.reserve(1 << 20);
  long errors = 0;
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  auto client = [&]() -> asio::awaitable<void> {
    tcp::socket s(io);
    co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)),
                             asio::use_awaitable);
    s.set_option(tcp::no_delay(true));
    std::string buf;
    while (Clock::now() < end) {
      auto t0 = Clock::now();
      co_await asio::async_write(s, asio::buffer(request), asio::use_awaitable);
      const auto reply = co_await read_reply(s, buf);
      if (reply.first.compare(0, 9, "HTTP/1.1 ") != 0) ++errors;
      latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
  };
  for (int i = 0; i < clients; ++i) {
    asio::co_spawn(io, client(), [&](std::exception_ptr e) {
      if (e) ++errors;
    });
  }
  std::thread sampler;
  std::atomic<bool> done{false};
  if (peak_rss) {
    sampler = std::thread([&] {
      while (!done) {
        *peak_rss = std::max(*peak_rss, rss_kib(pid));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }
  auto t0 = Clock::now();
  io.run();
  double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  done = true;
  if (sampler.joinable()) sampler.join();
  LoadResult r;
  r.requests = static_cast<long>(latencies.size());
  r.errors = errors;
  r.rps = static_cast<double>(latencies.size()) / elapsed;
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) {
    r.p50_ms = latencies[latencies.size() / 2];
    r.p99_ms = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s path/to/pexora-engine\n", argv[0]);
    return 2;
  }
  const std::string binary = argv[1];
  const auto root = std::filesystem::temp_directory_path() / ("pexora-bench-" + std::to_string(getpid()));
  const std::string ready_phone =
      R"({"phones": [{"serial": "00008110-001A2B3C4D5E801E", "name": "Bench iPhone", "iosVersion": "17.5",
          "productType": "iPhone15,2", "paired": true, "developerMode": true, "imageMounted": true}]})";

  // Start-up: exec to the first answered GET /status, best of five.
  std::vector<double> startups;
  for (int i = 0; i < 5; ++i) {
    auto dir = root / ("start" + std::to_string(i));
    auto t0 = Clock::now();
    Engine e = start_engine(binary, dir, ready_phone);
    while (!status_ok(e.port)) std::this_thread::sleep_for(std::chrono::microseconds(500));
    startups.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    stop_engine(e);
  }
  std::sort(startups.begin(), startups.end());

  Engine e = start_engine(binary, root / "load", ready_phone);
  while (!status_ok(e.port)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long idle_rss = rss_kib(e.pid);

  load(e.port, get("/status"), 64, 1.0);  // warm-up
  long peak = 0;
  LoadResult status = load(e.port, get("/status"), 64, 5.0, &peak, e.pid);
  LoadResult floor = load(e.port, get("/not-found"), 64, 5.0);

  // Drive points on an iOS 17 phone: the first point claims the phone, the rest take the quick path.
  const std::string token = token_of(e);
  const std::string drive_token = "bench-drive-token";
  load(e.port, post("/drive/location", token,
                    R"({"latitude": 48.85, "longitude": 2.29, "token": ")" + drive_token + R"(", "reopen": true})"),
       1, 0.2);
  LoadResult drive1 = load(e.port, get("/not-found"), 1, 3.0);
  LoadResult drive = load(e.port,
                          post("/drive/location", token,
                               R"({"latitude": 48.86, "longitude": 2.30, "token": ")" + drive_token + R"("})"),
                          1, 3.0);
  stop_engine(e);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);

  std::printf("| measure | value |\n|---|---|\n");
  std::printf("| GET /status, 64 keep-alive clients | %.0f req/s, p50 %.2f ms, p99 %.2f ms (%ld errors) |\n",
              status.rps, status.p50_ms, status.p99_ms, status.errors);
  std::printf("| not-found path (the frame's floor), 64 clients | %.0f req/s, p50 %.2f ms, p99 %.2f ms |\n", floor.rps,
              floor.p50_ms, floor.p99_ms);
  std::printf("| GET /status throughput / floor | %.2f |\n", status.rps / floor.rps);
  std::printf("| resident memory idle / under load (peak) | %.1f MB / %.1f MB |\n", idle_rss / 1024.0, peak / 1024.0);
  std::printf("| exec to first answered GET /status (best / median of 5) | %.1f ms / %.1f ms |\n", startups.front(),
              startups[2]);
  std::printf("| drive point, iOS 17 virtual phone, one client | %.0f points/s, p50 %.3f ms |\n", drive.rps,
              drive.p50_ms);
  std::printf("| not-found round trip, same client (floor) | p50 %.3f ms |\n", drive1.p50_ms);
  std::printf("| drive point / floor (p50) | %.2f |\n", drive.p50_ms / drive1.p50_ms);
  return 0;
}
