// An asynchronous, non-re-entrant mutual-exclusion lock for coroutines on one executor.
// try_lock() tests and takes the lock in one step; lock() waits, and unlock() hands the
// lock directly to the first waiter, so waiters are served in the order they came.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <deque>
#include <memory>

namespace pexora {

class AsyncLock {
 public:
  explicit AsyncLock(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}

  bool locked() const { return locked_; }

  bool try_lock() {
    if (locked_) return false;
    locked_ = true;
    return true;
  }

  boost::asio::awaitable<void> lock() {
    if (try_lock()) co_return;
    auto waiter = std::make_shared<Waiter>(ex_);
    waiters_.push_back(waiter);
    while (!waiter->granted) {
      co_await waiter->timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
  }

  void unlock() {
    while (!waiters_.empty()) {
      auto next = waiters_.front();
      waiters_.pop_front();
      next->granted = true;  // the lock passes to it without being released
      next->timer.cancel();
      return;
    }
    locked_ = false;
  }

  // Releases the lock at the end of a scope.
  class Guard {
   public:
    explicit Guard(AsyncLock& l) : lock_(&l) {}
    Guard(Guard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (lock_) lock_->unlock();
    }

   private:
    AsyncLock* lock_;
  };

 private:
  struct Waiter {
    explicit Waiter(const boost::asio::any_io_executor& ex)
        : timer(ex, boost::asio::steady_timer::time_point::max()) {}
    boost::asio::steady_timer timer;
    bool granted = false;
  };

  boost::asio::any_io_executor ex_;
  bool locked_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace pexora
