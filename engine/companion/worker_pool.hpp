// A small pool of threads for blocking device calls. Handlers on the io thread await
// pool.run(f): f runs on a worker and the coroutine resumes on its own executor, so the
// io thread never blocks and module state stays on the io thread.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace pexora {

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t threads = 4) : pool_(threads) {}
  ~WorkerPool() { stop(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs f on a worker thread and resumes the caller with its result (or its exception).
  // One trip each way: f is posted to a worker, and its outcome is posted back to the
  // caller's executor, which resumes the coroutine there.
  template <class F>
  auto run(F f) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
    // f is a parameter of this coroutine, so the frame owns it until the initiation takes
    // it; the operation is a named object (g++ 12 mishandles temporaries inside co_await).
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
      auto op = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                            void(std::exception_ptr)>(
          Start{this}, boost::asio::use_awaitable, std::move(f));
      co_await std::move(op);
    } else {
      auto op = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                            void(std::exception_ptr, std::optional<R>)>(
          Start{this}, boost::asio::use_awaitable, std::move(f));
      std::optional<R> result = co_await std::move(op);
      co_return std::move(*result);
    }
  }

  boost::asio::thread_pool::executor_type executor() { return pool_.get_executor(); }

  void stop() {
    pool_.stop();
    pool_.join();
  }

 private:
  // Runs on the caller's executor: hands the outcome to the waiting coroutine.
  template <class Handler, class Outcome>
  struct Finish {
    Handler handler;
    std::exception_ptr failure;
    Outcome outcome;
    void operator()() {
      if constexpr (std::is_same_v<Outcome, std::monostate>) {
        std::move(handler)(failure);
      } else {
        std::move(handler)(failure, std::move(outcome));
      }
    }
  };

  // Runs on a worker: calls f, then posts the outcome back to the caller's executor.
  template <class Handler, class F>
  struct Job {
    using R = std::invoke_result_t<F&>;
    using Outcome = std::conditional_t<std::is_void_v<R>, std::monostate, std::optional<R>>;
    using Work = boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>>;

    Handler handler;
    F f;
    Work work;

    void operator()() {
      std::exception_ptr failure;
      Outcome outcome;
      try {
        if constexpr (std::is_void_v<R>) {
          f();
        } else {
          outcome.emplace(f());
        }
      } catch (...) {
        failure = std::current_exception();
      }
      auto ex = work.get_executor();
      boost::asio::post(
          ex, Finish<Handler, Outcome>{std::move(handler), std::move(failure), std::move(outcome)});
      work.reset();
    }
  };

  struct Start {
    WorkerPool* self;
    template <class Handler, class F>
    void operator()(Handler handler, F f) const {
      auto ex = boost::asio::get_associated_executor(handler);
      auto work = boost::asio::make_work_guard(ex);
      boost::asio::post(self->pool_,
                        Job<Handler, F>{std::move(handler), std::move(f), std::move(work)});
    }
  };

  boost::asio::thread_pool pool_;
};

}  // namespace pexora
