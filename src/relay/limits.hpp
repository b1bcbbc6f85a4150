#pragma once

#include "http/response.hpp"
#include "relay/state.hpp"

#include <chrono>
#include <cstdint>
#include <span>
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

struct WindowCheck {
  std::string_view key;
  std::uint64_t maximum;
  std::chrono::seconds window;
};

// `limit` for each window in turn, each only while the ones before it allowed the hit, under one
// hold of the lock; whether all of them allowed it.
bool limits_in_turn(const RelayState& state, std::span<const WindowCheck> checks, bool record);

// 429 with the message as plain text and a Retry-After of the given seconds.
http::Response too_many(std::string message, std::chrono::seconds retry_after);

}  // namespace korvane
