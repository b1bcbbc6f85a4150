#pragma once

#include "http/response.hpp"
#include "relay/state.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvane {

// Above this many keys, a `limit` call first drops the keys idle for an hour; if that is not
// enough, every counter starts again from zero.
inline constexpr std::size_t window_prune_threshold = 10'000;
inline constexpr std::chrono::seconds window_stale_after{3'600};

// Sliding-window counter: whether one more hit under `key` stays within `maximum` hits per
// `window`. With `record`, an allowed hit is counted; a refused hit never is.
bool limit(const RelayState& state, std::string_view key, std::uint64_t maximum,
           std::chrono::seconds window, bool record);

// 429 with the message as plain text and a Retry-After of the given seconds.
http::Response too_many(std::string message, std::chrono::seconds retry_after);

}  // namespace korvane
