// The thread a developer tunnel lives on: its own event loop, so that the tunnel's stream, its
// TCP/IP stack and the connections over it never run on, or block, the engine's event loop.
// Blocking callers (the engine's device workers) hand it a coroutine and wait for the result.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace pexora::devtunnel {

// Thrown by TunnelThread::run when the coroutine did not finish in time.
class TunnelTimeout : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TunnelThread {
 public:
  TunnelThread()
      : work_(ctx_.get_executor()), thread_([this] {
          ctx_.run();
          std::lock_guard lock(mutex_);
          finished_ = true;
          done_.notify_all();
        }) {}
  ~TunnelThread() { stop(); }
  TunnelThread(const TunnelThread&) = delete;
  TunnelThread& operator=(const TunnelThread&) = delete;

  boost::asio::io_context::executor_type executor() { return ctx_.get_executor(); }
  bool on_thread() const { return std::this_thread::get_id() == thread_.get_id(); }

  // Runs `make()`'s coroutine on the tunnel's thread and waits for it. Its exception is
  // rethrown here; when it takes longer than `limit`, TunnelTimeout is thrown and the coroutine
  // keeps running (the caller closes what it waits on). Never call it on the tunnel's thread.
  template <class T>
  T run(std::function<boost::asio::awaitable<T>()> make, std::chrono::milliseconds limit,
        const char* what) {
    std::future<T> result = boost::asio::co_spawn(
        ctx_, [make = std::move(make)]() { return make(); }, boost::asio::use_future);
    if (result.wait_for(limit) != std::future_status::ready) {
      throw TunnelTimeout(std::string(what) + " took too long.");
    }
    return result.get();
  }

  // Lets what still runs finish for up to `grace` (a closing tunnel sends its last packets),
  // then stops the loop and joins the thread; what is left is destroyed unfinished.
  void stop(std::chrono::milliseconds grace = std::chrono::seconds(2)) {
    if (!thread_.joinable()) return;
    work_.reset();
    if (on_thread()) {
      ctx_.stop();
      thread_.detach();  // cannot join itself; the loop has been told to stop
      return;
    }
    {
      std::unique_lock lock(mutex_);
      done_.wait_for(lock, grace, [this] { return finished_; });
    }
    ctx_.stop();
    thread_.join();
  }

 private:
  boost::asio::io_context ctx_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::mutex mutex_;
  std::condition_variable done_;
  bool finished_ = false;
  std::thread thread_;
};

}  // namespace pexora::devtunnel
