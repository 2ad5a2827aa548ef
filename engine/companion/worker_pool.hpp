// A small pool of threads for blocking device calls. Handlers on the io thread await
// pool.run(f): f runs on a worker and the coroutine resumes on its own executor, so the
// io thread never blocks and module state stays on the io thread.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/awaitable.hpp>
#include <type_traits>
#include <utility>

namespace pexora {

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t threads = 4) : pool_(threads) {}
  ~WorkerPool() { stop(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs f on a worker thread and resumes the caller with its result (or its exception).
  template <class F>
  auto run(F f) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
    // f travels as a coroutine parameter, which the frame owns, rather than as a capture
    // of a lambda coroutine, whose closure GCC 12 may destroy too early.
    return boost::asio::co_spawn(pool_.get_executor(), invoke(std::move(f)),
                                 boost::asio::use_awaitable);
  }

  boost::asio::thread_pool::executor_type executor() { return pool_.get_executor(); }

  void stop() {
    pool_.stop();
    pool_.join();
  }

 private:
  template <class F>
  static auto invoke(F f) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
    co_return f();
  }

  boost::asio::thread_pool pool_;
};

}  // namespace pexora
