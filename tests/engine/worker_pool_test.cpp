// The worker pool as its callers use it: jobs awaited from an io thread, their results and
// failures back on that thread, threads only while there is work, and stop.
#include "base/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <latch>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/eventually.hpp"

namespace pexora::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs the coroutine on a fresh io context until it ends; rethrows its failure.
void on_io(const std::function<asio::awaitable<void>()>& body) {
  asio::io_context io;
  std::exception_ptr failure;
  asio::co_spawn(io, body(), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

TEST(WorkerPool, ResultsAndFailuresComeBackOnTheCallersThread) {
  WorkerPool pool(2);
  on_io([&]() -> asio::awaitable<void> {
    const auto io_thread = std::this_thread::get_id();
    std::thread::id worker;
    const int answer = co_await pool.run([&] {
      worker = std::this_thread::get_id();
      return 42;
    });
    EXPECT_EQ(answer, 42);
    EXPECT_NE(worker, io_thread);
    EXPECT_EQ(std::this_thread::get_id(), io_thread);

    bool ran = false;
    co_await pool.run([&] { ran = true; });
    EXPECT_TRUE(ran);

    std::string failure;
    try {
      co_await pool.run([]() -> std::string { throw std::runtime_error("device gone"); });
    } catch (const std::runtime_error& e) {
      failure = e.what();
    }
    EXPECT_EQ(failure, "device gone");
    EXPECT_EQ(std::this_thread::get_id(), io_thread);
  });
}

// Blocking jobs at once: as many threads as the pool's size run them side by side, and no more.
TEST(WorkerPool, StartsThreadsOnDemandUpToItsSize) {
  constexpr int pool_size = 3;
  WorkerPool pool(pool_size, 50ms);
  EXPECT_EQ(pool.thread_count(), 0u);  // none before the first job

  std::latch all_running(pool_size);
  std::atomic<bool> release{false};
  std::atomic<int> done{0};
  std::mutex m;
  std::set<std::thread::id> threads;
  asio::io_context io;
  for (int i = 0; i < pool_size + 2; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          co_await pool.run([&, i] {
            {
              std::lock_guard g(m);
              threads.insert(std::this_thread::get_id());
            }
            if (i < pool_size) {
              all_running.count_down();
              while (!release) std::this_thread::sleep_for(1ms);
            }
          });
          ++done;
        },
        asio::detached);
  }
  std::thread io_thread([&] { io.run(); });
  all_running.wait();  // would hang if fewer than pool_size threads took the first jobs
  EXPECT_EQ(pool.thread_count(), static_cast<std::size_t>(pool_size));
  release = true;
  io_thread.join();
  EXPECT_EQ(done, pool_size + 2);
  EXPECT_EQ(threads.size(), static_cast<std::size_t>(pool_size));  // the last two reused a thread
}

TEST(WorkerPool, IdleThreadsEndAndComeBackOnDemand) {
  WorkerPool pool(2, 20ms);
  for (int round = 0; round < 2; ++round) {
    int value = 0;
    on_io([&]() -> asio::awaitable<void> { value = co_await pool.run([] { return 7; }); });
    EXPECT_EQ(value, 7) << "round " << round;
    EXPECT_TRUE(eventually([&] { return pool.thread_count() == 0; })) << "round " << round;
  }
}

// Stop waits for the job under way, then nothing more runs; later jobs never start a thread.
TEST(WorkerPool, StopJoinsEveryThreadAndRunsNothingMore) {
  WorkerPool pool(2);
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  std::thread caller([&] {
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await pool.run([&] {
            started = true;
            std::this_thread::sleep_for(50ms);
            finished = true;
          });
        },
        asio::detached);
    io.run();
  });
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  pool.stop();
  EXPECT_TRUE(finished);
  EXPECT_EQ(pool.thread_count(), 0u);
  caller.join();

  // A job queued on a stopped pool holds the io context's work until the pool goes, so the pool
  // here lives inside the context's lifetime.
  bool ran = false;
  asio::io_context io;
  {
    WorkerPool stopped(1);
    stopped.stop();
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { co_await stopped.run([&] { ran = true; }); },
        asio::detached);
    io.run_for(100ms);
    EXPECT_EQ(stopped.thread_count(), 0u);
  }
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace pexora::testing
