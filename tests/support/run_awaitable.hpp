// Running a coroutine to its end from a test, on an io_context of the test's own.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>

namespace testing_support {

// Runs `task` on `io` until it has finished, or throws once `limit` has passed. Rethrows what the
// task threw. Other work on `io` (such as background reaping) runs alongside and may outlive it.
template <class T>
T RunAwaitable(boost::asio::io_context& io, boost::asio::awaitable<T> task,
               std::chrono::steady_clock::duration limit = std::chrono::seconds(30)) {
  std::exception_ptr error;
  bool done = false;
  std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> result{};
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
      error = e;
      done = true;
    });
  } else {
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
      error = e;
      if (!e) result.emplace(std::move(value));
      done = true;
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  io.restart();
  while (!done) {
    if (io.run_one_until(deadline) == 0) break;  // out of time
  }
  if (!done) throw std::runtime_error("RunAwaitable: the task did not finish in time");
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace testing_support
