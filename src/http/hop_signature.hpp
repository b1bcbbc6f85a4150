#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace korvane::http {

// Carried by a request that one relay of an address passes on to another.
inline constexpr std::string_view hop_header = "x-korvane-relay-hop";
// How far a signature's time may lie from the receiver's clock, either way.
inline constexpr std::chrono::seconds hop_freshness_window{30};

// The value of the hop header: "v1;t=<unix seconds>;s=<lower-case hex HMAC-SHA-256>", the MAC
// taken over "v1\n<t>\n<client address>\n<body>".
std::string sign_hop(std::span<const unsigned char> key, std::int64_t unix_seconds, std::string_view client_address,
                     std::string_view body);

// Whether the value is exactly what sign_hop makes for this address and body, with a time within
// the freshness window of now. Anything else, however slightly off, is false.
bool hop_verified(std::span<const unsigned char> key, std::string_view header_value, std::string_view client_address,
                  std::string_view body, std::int64_t now_unix_seconds);

}  // namespace korvane::http
