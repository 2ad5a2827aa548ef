/*
 * A pause suspends only the calling coroutine: its thread stays free for other work, and
 * wall-clock changes do not shift the wake-up.
 */
#include "core/clock.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pexora::shell {

boost::asio::awaitable<void> SteadyClock::sleep(std::chrono::milliseconds duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace pexora::shell
