// An asynchronous, non-re-entrant mutual-exclusion lock for coroutines on one executor.
// try_lock() tests and takes the lock in one step; lock() waits, and unlock() hands the
// lock directly to the first waiter, so waiters are served in the order they came and no
// later try_lock() can slip in between.
//
// A holder is either exclusive or brief. A brief holder (a short read that nobody waits on
// by hand) lets lock_within() callers queue behind it for a bounded time; an exclusive
// holder turns them away at once. Whoever gets the lock from the queue holds it exclusively,
// so a hand-over turns away the bounded waiters still in the queue.
#pragma once

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <memory>
#include <utility>

namespace pexora {

class AsyncLock {
 public:
  enum class Hold { exclusive, brief };

  explicit AsyncLock(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}

  bool locked() const { return locked_; }

  bool try_lock(Hold hold = Hold::exclusive) {
    if (locked_) return false;
    locked_ = true;
    hold_ = hold;
    return true;
  }

  // Waits however long it takes; holds exclusively.
  boost::asio::awaitable<void> lock() {
    if (try_lock()) co_return;
    auto waiter = std::make_shared<Waiter>(ex_, false);
    waiters_.push_back(waiter);
    while (!waiter->granted) {
      co_await waiter->timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
  }

  // Takes the lock when it is free, or waits in line behind a brief holder for at most
  // `bound`. False at once when an exclusive holder has it; false when the bound passes, when
  // the lock is handed to someone else ahead in line, or when turn_away() is called.
  boost::asio::awaitable<bool> lock_within(boost::asio::steady_timer::duration bound) {
    if (try_lock()) co_return true;
    if (hold_ != Hold::brief) co_return false;
    auto waiter = std::make_shared<Waiter>(ex_, true);
    waiter->timer.expires_after(bound);
    waiters_.push_back(waiter);
    // Woken by the hand-over or the turning away (which cancel the timer), or by the bound.
    co_await waiter->timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (waiter->granted) co_return true;
    std::erase(waiters_, waiter);  // the bound passed; nothing when it was turned away
    co_return false;
  }

  // Every lock_within() caller still waiting gives up; lock() callers keep their place.
  void turn_away() {
    std::erase_if(waiters_, [](const std::shared_ptr<Waiter>& w) {
      if (!w->bounded) return false;
      w->timer.cancel();
      return true;
    });
  }

  void unlock() {
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    auto next = waiters_.front();
    waiters_.pop_front();
    next->granted = true;  // the lock passes to it without being released
    next->timer.cancel();
    hold_ = Hold::exclusive;
    turn_away();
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
    Waiter(const boost::asio::any_io_executor& ex, bool bounded)
        : timer(ex, boost::asio::steady_timer::time_point::max()), bounded(bounded) {}
    boost::asio::steady_timer timer;
    bool bounded;
    bool granted = false;
  };

  boost::asio::any_io_executor ex_;
  bool locked_ = false;
  Hold hold_ = Hold::exclusive;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace pexora
