/*
 * Lets ordinary blocking test code call a coroutine. The task runs on the calling thread, and an
 * exception it throws comes out of await.
 */
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <memory>
#include <optional>
#include <type_traits>

namespace korvane::testing {
namespace await_detail {

// The optional starts empty, so T needs no default constructor.
template <typename T>
boost::asio::awaitable<void> keep_result(boost::asio::awaitable<T> task, std::shared_ptr<std::optional<T>> result) {
  result->emplace(co_await std::move(task));
}

}  // namespace await_detail

// Runs the task to its end on a private runtime and gives back its result.
template <typename T>
T await(boost::asio::awaitable<T> task) {
  boost::asio::io_context runtime;
  if constexpr (std::is_void_v<T>) {
    auto done = boost::asio::co_spawn(runtime, std::move(task), boost::asio::use_future);
    runtime.run();
    done.get();
  } else {
    auto result = std::make_shared<std::optional<T>>();
    auto done = boost::asio::co_spawn(runtime, await_detail::keep_result(std::move(task), result),
                                      boost::asio::use_future);
    runtime.run();
    // get() rethrows what the task threw, so the optional is read only once it has been filled.
    done.get();
    return std::move(**result);
  }
}

}  // namespace korvane::testing
