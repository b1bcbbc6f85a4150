#pragma once

#include "http/router.hpp"
#include "http/runtimes.hpp"
#include "http/serving.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>

namespace korvane::http {

inline constexpr std::size_t max_header_bytes = 16 * 1024;
inline constexpr std::uint64_t max_body_bytes = 2'097'152;
// A new connection, and each request once its first byte has come, must send its headers this fast.
inline constexpr std::chrono::milliseconds header_time_limit{10'000};
// How long a kept-alive connection may wait for its next request.
inline constexpr std::chrono::milliseconds idle_time_limit{75'000};
inline constexpr std::chrono::milliseconds body_time_limit{60'000};
inline constexpr std::chrono::milliseconds write_time_limit{30'000};

struct ServerLimits {
  std::size_t header_bytes = max_header_bytes;
  std::uint64_t body_bytes = max_body_bytes;
  std::chrono::milliseconds header_time = header_time_limit;
  std::chrono::milliseconds idle_time = idle_time_limit;
  std::chrono::milliseconds body_time = body_time_limit;
  std::chrono::milliseconds write_time = write_time_limit;
};

// Accepts connections until `serving` stops, each served on the next of the runtimes.
net::awaitable<void> accept_connections(std::shared_ptr<net::ip::tcp::acceptor> acceptor,
                                        std::shared_ptr<const Router> router, ServerLimits limits, Runtimes& runtimes,
                                        std::shared_ptr<Serving> serving);

}  // namespace korvane::http
