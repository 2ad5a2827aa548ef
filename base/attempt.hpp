// Running an awaited step and keeping what it threw. A coroutine cannot co_await inside a
// catch block, so an operation whose failure handling awaits (a status read, a close) awaits
// the step through attempt() and handles the failure afterwards.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace pexora::device {

template <class T>
using Task = boost::asio::awaitable<T>;

// A step's value, or the exception it threw.
template <class T>
struct Outcome {
  std::optional<T> value;
  std::exception_ptr failure;
};

template <>
struct Outcome<void> {
  std::exception_ptr failure;
};

template <class T>
Task<Outcome<T>> attempt(Task<T> step) {
  Outcome<T> out;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(step);
    } else {
      out.value.emplace(co_await std::move(step));
    }
  } catch (...) {
    out.failure = std::current_exception();
  }
  co_return out;
}

}  // namespace pexora::device
