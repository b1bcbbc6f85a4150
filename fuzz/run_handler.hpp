#pragma once

#include "http/router.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace korvane::fuzzing {

// Runs one handler to completion on a private runtime.
inline void run_to_completion(http::net::awaitable<http::Response> handler) {
  static http::net::io_context runtime;
  http::net::co_spawn(runtime, std::move(handler), http::net::detached);
  runtime.restart();
  runtime.run();
}

}  // namespace korvane::fuzzing
