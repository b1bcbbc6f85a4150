#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>

namespace korvane::http {

// Looks every `period` whether `done` holds, for a state that nobody signals, until it does or
// `deadline` passes; whether it holds.
boost::asio::awaitable<bool> poll_until(
    std::function<bool()> done, std::chrono::milliseconds period,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

}  // namespace korvane::http
