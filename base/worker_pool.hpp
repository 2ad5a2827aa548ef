// A small pool of threads for blocking device calls. Handlers on the io thread await
// pool.run(f): f runs on a worker and the coroutine resumes on its own executor, so the
// io thread never blocks and module state stays on the io thread.
//
// Threads exist only while there is work: a job that finds no idle thread starts one (up to the
// pool's size), and a thread that has waited a while without a job ends. An engine without a
// phone therefore holds no worker threads at all between its rare blocking calls.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

namespace pexora {

class WorkerPool {
 public:
  // How long a thread without work waits for the next job before it ends: long enough for a
  // burst of calls (a drive, a web app's polling) to keep its threads, short enough that an
  // idle engine soon holds none.
  static constexpr std::chrono::milliseconds kIdleLinger{2000};

  explicit WorkerPool(std::size_t threads = 4, std::chrono::milliseconds idle_linger = kIdleLinger)
      : max_threads_(threads == 0 ? 1 : threads), linger_(idle_linger) {}
  ~WorkerPool() {
    stop();
    // Jobs that never ran (posted after stop) go with the pool, as a stopped thread pool's do.
    std::lock_guard lock(mutex_);
    queue_.clear();
  }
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

  // Ends every thread once its current job is done and waits for them; jobs still queued, and
  // any posted from now on, never run.
  void stop() {
    std::list<std::thread> ended;
    {
      std::unique_lock lock(mutex_);
      stopped_ = true;
      wake_.notify_all();
      ended_.wait(lock, [this] { return threads_.empty(); });
      ended.swap(finished_);
    }
    for (auto& t : ended) t.join();
  }

  // The threads alive now.
  std::size_t thread_count() const {
    std::lock_guard lock(mutex_);
    return threads_.size();
  }

 private:
  struct Task {
    virtual ~Task() = default;
    virtual void run() = 0;
  };
  template <class Fn>
  struct TaskOf final : Task {
    explicit TaskOf(Fn fn) : fn(std::move(fn)) {}
    void run() override { fn(); }
    Fn fn;
  };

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
      using J = Job<Handler, F>;
      self->post(std::make_unique<TaskOf<J>>(J{std::move(handler), std::move(f), std::move(work)}));
    }
  };

  // Queues a job and, when no thread is free to take it, starts one.
  void post(std::unique_ptr<Task> task) {
    std::list<std::thread> ended;
    {
      std::lock_guard lock(mutex_);
      ended.swap(finished_);
      queue_.push_back(std::move(task));
      if (stopped_) {
        // Never run, as on a stopped pool; destroyed with the pool.
      } else if (queue_.size() > waiting_ && threads_.size() < max_threads_) {
        start_thread();
      } else {
        wake_.notify_one();
      }
    }
    for (auto& t : ended) t.join();  // threads that ended on their own, long done or nearly
  }

  // Under the lock. A thread that cannot start leaves its job to the others; with none, the
  // caller learns why.
  void start_thread() {
    auto self = threads_.emplace(threads_.end());
    ++waiting_;
    try {
      *self = std::thread([this, self] { work(self); });
    } catch (...) {
      --waiting_;
      threads_.erase(self);
      if (!threads_.empty()) return;
      queue_.pop_back();
      throw;
    }
  }

  void work(std::list<std::thread>::iterator self) {
    std::unique_lock lock(mutex_);
    --waiting_;  // counted from its start, so that jobs posted meanwhile do not start more
    for (;;) {
      if (stopped_) break;
      if (!queue_.empty()) {
        std::unique_ptr<Task> task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        task->run();
        task.reset();
        lock.lock();
        continue;
      }
      ++waiting_;
      const bool woken =
          wake_.wait_for(lock, linger_, [this] { return stopped_ || !queue_.empty(); });
      --waiting_;
      if (!woken) break;  // idle for the whole linger: end
    }
    // Joined by the next post or by stop.
    finished_.splice(finished_.end(), threads_, self);
    ended_.notify_all();
  }

  const std::size_t max_threads_;
  const std::chrono::milliseconds linger_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;   // a job was queued, or the pool stops
  std::condition_variable ended_;  // a thread ended
  std::deque<std::unique_ptr<Task>> queue_;
  std::list<std::thread> threads_;   // alive
  std::list<std::thread> finished_;  // ended, not yet joined
  std::size_t waiting_ = 0;          // threads that will take a job without being started
  bool stopped_ = false;
};

}  // namespace pexora
