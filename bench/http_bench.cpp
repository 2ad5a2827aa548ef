// Measures the engine over loopback beside the floor server (bench/floor_server.cpp, started with
// the body sizes and header lines the engine's replies have in this run), both loaded the same
// way by the same client code, in turns: requests per second and latency percentiles of
// GET /status (a ready virtual phone) and of a not-found path with 64 keep-alive clients, a drive
// point on the quick path against the floor's not-found round trip with one client, the resident
// memory idle and under load, and the time from exec to the first answer. One table: each figure
// for both, engine/floor, and the target it is held to. Then the same GET /status load and the web
// app's first request on a fresh connection, alone and while another local process holds 1,000
// slowloris or 5,000 idle connections open, and the engine's memory before, during and after each.
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine_process.hpp"

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

using pexora::bench::Engine;
using pexora::bench::get;
using pexora::bench::post;
using pexora::bench::read_reply;
using pexora::bench::ReplyShape;
using pexora::bench::shape_of;
using pexora::bench::start_engine;
using pexora::bench::start_floor;
using pexora::bench::status_ok;
using pexora::bench::stop_engine;
using pexora::bench::token_of;

namespace {

// The open-file limit this program was started with: the engine gets it back, while the
// benchmark itself raises its own to hold the attack's connections.
rlimit g_start_limit{};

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
  std::vector<double> latencies_ms;  // every round trip, sorted
  double seconds = 0;

  // Folds in another run of the same load: a side measured in slices between the other side's.
  void add(const LoadResult& more) {
    latencies_ms.insert(latencies_ms.end(), more.latencies_ms.begin(), more.latencies_ms.end());
    seconds += more.seconds;
    errors += more.errors;
    summarize();
  }

  void summarize() {
    std::sort(latencies_ms.begin(), latencies_ms.end());
    requests = static_cast<long>(latencies_ms.size());
    rps = static_cast<double>(requests) / seconds;
    if (!latencies_ms.empty()) {
      p50_ms = latencies_ms[latencies_ms.size() / 2];
      p99_ms = latencies_ms[std::min(latencies_ms.size() - 1, latencies_ms.size() * 99 / 100)];
    }
  }
};

// `clients` keep-alive connections, each sending `request` back to back for `seconds`.
LoadResult load(int port, const std::string& request, int clients, double seconds,
                long* peak_rss = nullptr, pid_t pid = 0) {
  asio::io_context io;
  std::vector<double> latencies;
  latencies.reserve(1 << 20);
  long errors = 0;
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(seconds));
  auto client = [&]() -> asio::awaitable<void> {
    // A connection the server closes (an eviction under attack) counts as an error and is
    // replaced, so the load stays at `clients` connections.
    while (Clock::now() < end) {
      try {
        Tcp::socket s(io);
        co_await s.async_connect(
            Tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)),
            asio::use_awaitable);
        s.set_option(Tcp::no_delay(true));
        std::string buf;
        while (Clock::now() < end) {
          auto t0 = Clock::now();
          co_await asio::async_write(s, asio::buffer(request), asio::use_awaitable);
          const auto reply = co_await read_reply(s, buf);
          if (reply.first.compare(0, 9, "HTTP/1.1 ") != 0) ++errors;
          latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
      } catch (const std::exception&) {
        ++errors;
      }
    }
  };
  for (int i = 0; i < clients; ++i) {
    asio::co_spawn(io, client(), asio::detached);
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
  r.latencies_ms = std::move(latencies);
  r.errors = errors;
  r.seconds = elapsed;
  r.summarize();
  return r;
}

enum class Attack { none, slowloris, idle };

// A local process holding `count` connections to the engine until it is killed: idle ones send
// nothing; slowloris ones send a request line, then one header byte about once a second. A
// connection the engine closes is opened again at once, as an attacker would. The parent reads
// one byte from the returned pipe when every connection has been open once.
pid_t start_attack(int port, Attack kind, int count, int* ready_fd) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid != 0) {
    close(fds[1]);
    *ready_fd = fds[0];
    return pid;
  }
  close(fds[0]);
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io(1);
  const Tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  int opened = 0;
  std::mt19937 rng(1);
  auto hold = [&](unsigned seed) -> asio::awaitable<void> {
    std::mt19937 jitter(seed);
    bool counted = false;
    for (;;) {
      Tcp::socket s(io);
      auto [ec] = co_await s.async_connect(ep, asio::as_tuple(asio::use_awaitable));
      if (!ec && !counted) {
        counted = true;
        if (++opened == count) (void)!write(fds[1], "r", 1);
      }
      if (ec) {
        asio::steady_timer pause(io, std::chrono::milliseconds(10));
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      char c;
      if (kind == Attack::idle) {
        co_await s.async_read_some(asio::buffer(&c, 1), asio::as_tuple(asio::use_awaitable));
        continue;  // closed by the engine: open another
      }
      std::string line = "GET /status HTTP/1.1\r\nX-Slow: ";
      for (;;) {
        auto [wec, n] =
            co_await asio::async_write(s, asio::buffer(line), asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (wec) break;
        line = "a";
        asio::steady_timer gap(io, std::chrono::milliseconds(500 + jitter() % 1000));
        auto done =
            co_await (s.async_read_some(asio::buffer(&c, 1), asio::as_tuple(asio::use_awaitable)) ||
                      gap.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (done.index() == 0) break;  // the engine answered or closed
      }
    }
  };
  for (int i = 0; i < count; ++i)
    asio::co_spawn(io, hold(static_cast<unsigned>(rng())), asio::detached);
  io.run();
  _exit(0);
}

void stop_attack(pid_t pid, int ready_fd) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(ready_fd);
}

// The web app's first request on a fresh connection: connect, GET /auth/session with its
// origin, whole reply read; in milliseconds, or -1 when no 200 arrived.
double first_request_ms(int port) {
  auto t0 = Clock::now();
  try {
    asio::io_context io;
    Tcp::socket s(io);
    s.connect(
        Tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    std::string req =
        "GET /auth/session HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://127.0.0.1:3000\r\n"
        "Connection: close\r\n\r\n";
    asio::write(s, asio::buffer(req));
    std::string out;
    boost::system::error_code ec;
    asio::read(s, asio::dynamic_buffer(out), ec);
    if (out.rfind("HTTP/1.1 200", 0) != 0) return -1;
  } catch (...) {
    return -1;
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

struct UnderAttack {
  const char* name;
  LoadResult status;
  double first_p50_ms = 0, first_max_ms = 0;
  int first_failed = 0;
  long rss_kib = 0;  // the engine's, once the attack's connections are open
  // The engine's before the attack, the most seen while it lasted, and once it had ended and the
  // engine had had the time to give back what it freed.
  long rss_before_kib = 0, rss_peak_kib = 0, rss_after_kib = 0;
};

// How long after a burst of connections has ended the engine gives its memory back (its calm
// wait), with a margin.
constexpr auto kAfterBurst = std::chrono::seconds(4);

UnderAttack measure_under(const char* name, const Engine& e, Attack kind, int count) {
  const int port = e.port;
  UnderAttack r{name, {}};
  r.rss_before_kib = rss_kib(e.pid);
  int ready = -1;
  pid_t attacker = kind == Attack::none ? -1 : start_attack(port, kind, count, &ready);
  if (attacker > 0) {
    pollfd p{ready, POLLIN, 0};
    if (poll(&p, 1, 30000) <= 0)
      std::fprintf(stderr, "%s: not every connection opened in 30 s\n", name);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  r.rss_kib = rss_kib(e.pid);
  std::vector<double> firsts;
  for (int i = 0; i < 20; ++i) {
    double ms = first_request_ms(port);
    if (ms < 0)
      ++r.first_failed;
    else
      firsts.push_back(ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::sort(firsts.begin(), firsts.end());
  if (!firsts.empty()) {
    r.first_p50_ms = firsts[firsts.size() / 2];
    r.first_max_ms = firsts.back();
  }
  r.rss_peak_kib = r.rss_kib;
  r.status = load(port, get("/status"), 64, 3.0, &r.rss_peak_kib, e.pid);
  stop_attack(attacker, ready);
  std::this_thread::sleep_for(kAfterBurst);
  r.rss_after_kib = rss_kib(e.pid);
  return r;
}

// One row of the table: the same figure for the engine and the floor, and what it is held to.
struct Row {
  std::string measure;
  double engine = 0, floor = 0;
  const char* format = "%.0f";
  std::string target;  // empty when the row is only shown
  bool met = true;
};

// Runs `measure` for the engine and for the floor in turns, `slices` times each, so a change in the
// machine's load in the middle of the run falls on both sides alike.
template <typename Measure>
std::pair<LoadResult, LoadResult> side_by_side(int slices, Measure measure) {
  std::pair<LoadResult, LoadResult> both;
  for (int i = 0; i < slices; ++i) {
    both.first.add(measure(true));
    both.second.add(measure(false));
  }
  return both;
}

void print_rows(const std::vector<Row>& rows) {
  std::printf(
      "| measure | engine | floor | engine / floor (throughput: higher is better; times and "
      "memory: lower is better) | target | met |\n|---|---|---|---|---|---|\n");
  for (const auto& r : rows) {
    std::string engine(32, '\0'), floor(32, '\0');
    engine.resize(
        static_cast<std::size_t>(std::snprintf(engine.data(), engine.size(), r.format, r.engine)));
    floor.resize(
        static_cast<std::size_t>(std::snprintf(floor.data(), floor.size(), r.format, r.floor)));
    std::printf("| %s | %s | %s | %.2f | %s | %s |\n", r.measure.c_str(), engine.c_str(),
                floor.c_str(), r.engine / r.floor, r.target.c_str(),
                r.target.empty() ? "" : (r.met ? "yes" : "NO"));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s path/to/pexora-engine [path/to/pexora_floor_server]\n",
                 argv[0]);
    return 2;
  }
  const std::string binary = argv[1];
  const std::string floor_binary =
      argc > 2 ? argv[2]
               : (std::filesystem::path(argv[0]).parent_path() / "pexora_floor_server").string();
  getrlimit(RLIMIT_NOFILE, &g_start_limit);
  {
    rlimit raised = g_start_limit;
    raised.rlim_cur = raised.rlim_max;  // the attacks below hold up to 5,000 connections
    setrlimit(RLIMIT_NOFILE, &raised);
  }
  const auto root =
      std::filesystem::temp_directory_path() / ("pexora-bench-" + std::to_string(getpid()));
  const std::string ready_phone =
      R"({"phones": [{"serial": "00008110-001A2B3C4D5E801E", "name": "Bench iPhone", "iosVersion": "17.5",
          "productType": "iPhone15,2", "paired": true, "developerMode": true, "imageMounted": true}]})";
  const auto settle = std::chrono::milliseconds(500);

  // The engine first: its idle memory once settled after its first answer, then the shape of its
  // replies, which the floor is started with.
  Engine e = start_engine(binary, root / "load", ready_phone, &g_start_limit);
  while (!status_ok(e.port)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(settle);
  const long idle_rss = rss_kib(e.pid);
  const ReplyShape shape = shape_of(e.port);
  Engine f = start_floor(floor_binary, shape);
  while (!status_ok(f.port)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(settle);
  const long floor_idle_rss = rss_kib(f.pid);

  // Exec to the first answered GET /status, best and median of five, each side in turn.
  std::vector<double> startups, floor_startups;
  for (int i = 0; i < 5; ++i) {
    auto t0 = Clock::now();
    Engine fresh =
        start_engine(binary, root / ("start" + std::to_string(i)), ready_phone, &g_start_limit);
    while (!status_ok(fresh.port)) std::this_thread::sleep_for(std::chrono::microseconds(500));
    startups.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    stop_engine(fresh);
    t0 = Clock::now();
    Engine fresh_floor = start_floor(floor_binary, shape);
    while (!status_ok(fresh_floor.port))
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    floor_startups.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    stop_engine(fresh_floor);
  }
  std::sort(startups.begin(), startups.end());
  std::sort(floor_startups.begin(), floor_startups.end());

  // 64 keep-alive clients, GET /status then a not-found path, each side in two slices.
  load(e.port, get("/status"), 64, 0.5);  // warm-up
  load(f.port, get("/status"), 64, 0.5);
  long peak = 0, floor_peak = 0;
  const auto [status, floor_status] = side_by_side(2, [&](bool engine) {
    return engine ? load(e.port, get("/status"), 64, 2.5, &peak, e.pid)
                  : load(f.port, get("/status"), 64, 2.5, &floor_peak, f.pid);
  });
  const auto [not_found, floor_not_found] = side_by_side(
      2, [&](bool engine) { return load(engine ? e.port : f.port, get("/not-found"), 64, 2.5); });

  // Drive points on an iOS 17 phone, one client: the first point claims the phone, the rest take
  // the quick path. Held against one client's not-found round trip on the floor (and, shown, on
  // the engine).
  const std::string token = token_of(e);
  const std::string drive_token = "bench-drive-token";
  load(e.port,
       post("/drive/location", token,
            R"({"latitude": 48.85, "longitude": 2.29, "token": ")" + drive_token +
                R"(", "reopen": true})"),
       1, 0.2);
  const std::string point =
      post("/drive/location", token,
           R"({"latitude": 48.86, "longitude": 2.30, "token": ")" + drive_token + R"("})");
  const auto [drive, floor_one] = side_by_side(2, [&](bool engine) {
    return engine ? load(e.port, point, 1, 1.5) : load(f.port, get("/not-found"), 1, 1.5);
  });
  const LoadResult engine_one = load(e.port, get("/not-found"), 1, 1.5);
  stop_engine(f);

  const std::vector<UnderAttack> attacks = {
      measure_under("alone", e, Attack::none, 0),
      measure_under("1,000 slowloris connections", e, Attack::slowloris, 1000),
      measure_under("5,000 idle connections", e, Attack::idle, 5000),
  };
  stop_engine(e);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);

  const double status_ratio = status.rps / floor_status.rps;
  const double drive_ratio = drive.p50_ms / floor_one.p50_ms;
  const std::vector<Row> rows = {
      {"GET /status, ready iOS 17 phone, 64 keep-alive clients: req/s", status.rps,
       floor_status.rps, "%.0f", ">= 0.6 of the floor", status_ratio >= 0.6},
      {"GET /status, 64 clients: p50 ms", status.p50_ms, floor_status.p50_ms, "%.2f", "", true},
      {"GET /status, 64 clients: p99 ms", status.p99_ms, floor_status.p99_ms, "%.2f",
       "engine < 5 ms", status.p99_ms < 5.0},
      {"not-found path, 64 clients: req/s", not_found.rps, floor_not_found.rps, "%.0f",
       ">= 0.8 of the floor", not_found.rps / floor_not_found.rps >= 0.8},
      {"not-found path, 64 clients: p99 ms", not_found.p99_ms, floor_not_found.p99_ms, "%.2f", "",
       true},
      {"drive point (quick path) / the floor's not-found, one client: p50 ms", drive.p50_ms,
       floor_one.p50_ms, "%.3f", "<= 1.5", drive_ratio <= 1.5},
      {"not-found path, one client: p50 ms", engine_one.p50_ms, floor_one.p50_ms, "%.3f", "", true},
      {"resident memory idle (settled after start): MB", idle_rss / 1024.0, floor_idle_rss / 1024.0,
       "%.1f", "engine < 7 MB", idle_rss < 7 * 1024},
      {"resident memory under the GET /status load (peak): MB", peak / 1024.0, floor_peak / 1024.0,
       "%.1f", "", true},
      {"exec to first answered GET /status, best of 5: ms", startups.front(),
       floor_startups.front(), "%.1f", "", true},
      {"exec to first answered GET /status, median of 5: ms", startups[2], floor_startups[2],
       "%.1f", "", true},
  };
  print_rows(rows);
  const long errors = status.errors + floor_status.errors + not_found.errors +
                      floor_not_found.errors + drive.errors + floor_one.errors;
  if (errors > 0) std::printf("\n%ld requests failed during the loads above.\n", errors);

  std::printf(
      "\n| attack (another local process) | GET /status, 64 clients | p99 "
      "| web app's first request, fresh connection, p50 / max of 20 | engine memory |\n"
      "|---|---|---|---|---|\n");
  for (const auto& a : attacks) {
    std::printf("| %s | %.0f req/s (%ld errors) | %.2f ms | %.1f ms / %.1f ms%s | %.1f MB |\n",
                a.name, a.status.rps, a.status.errors, a.status.p99_ms, a.first_p50_ms,
                a.first_max_ms, a.first_failed ? " (some unanswered)" : "", a.rss_kib / 1024.0);
  }
  for (std::size_t i = 1; i < attacks.size(); ++i) {
    std::printf("| %s / alone | throughput %.2f | p99 %.2f | first request max %.2f | |\n",
                attacks[i].name, attacks[i].status.rps / attacks[0].status.rps,
                attacks[i].status.p99_ms / attacks[0].status.p99_ms,
                attacks[i].first_max_ms / attacks[0].first_max_ms);
  }

  std::printf(
      "\n| engine memory around the attack | before | peak | %lld s after it ended "
      "| peak / before | after / before |\n|---|---|---|---|---|---|\n",
      static_cast<long long>(kAfterBurst.count()));
  for (std::size_t i = 1; i < attacks.size(); ++i) {
    const auto& a = attacks[i];
    std::printf("| %s | %.1f MB | %.1f MB | %.1f MB | %.2f | %.2f |\n", a.name,
                a.rss_before_kib / 1024.0, a.rss_peak_kib / 1024.0, a.rss_after_kib / 1024.0,
                static_cast<double>(a.rss_peak_kib) / static_cast<double>(a.rss_before_kib),
                static_cast<double>(a.rss_after_kib) / static_cast<double>(a.rss_before_kib));
  }
  return 0;
}
