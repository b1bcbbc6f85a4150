#pragma once

#include "http/types.hpp"
#include "util/brief_mutex.hpp"
#include "util/keyed_hash.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

namespace korvane::http {

// Carried by a request that one relay of an address passes on to another.
inline constexpr std::string_view hop_header = "x-korvane-relay-hop";
// How far a signature's time may lie from the receiver's clock, either way.
inline constexpr std::chrono::seconds hop_freshness_window{30};

// What a hop signature covers besides its time and nonce: everything of the request that the
// holder acts on. A header field is covered by its first instance, or by its absence.
struct HopSigned {
  std::string_view method;
  std::string_view target;
  std::optional<std::string_view> authorization;
  std::optional<std::string_view> session_id;
  std::optional<std::string_view> cf_connecting_ip;
  std::optional<std::string_view> x_forwarded_for;
  std::string_view body;
};
HopSigned hop_signed_parts(const Request& request);

// A new nonce for a signature: 32 lower-case hexadecimal digits.
std::string new_hop_nonce();

// The value of the hop header: "v2;t=<unix seconds>;n=<nonce>;s=<lower-case hex HMAC-SHA-256>", the
// MAC taken over "v2", the time, the nonce, the method, the target, each covered header field
// ("-" when absent, "+" and its value when present) and the body, each followed by a line feed
// but the body.
std::string sign_hop(std::span<const unsigned char> key, std::int64_t unix_seconds, std::string_view nonce,
                     const HopSigned& request);

// The nonce of a value that is exactly what sign_hop makes for this request, with a time within the
// freshness window of now; none for anything else, however slightly off.
std::optional<std::string_view> hop_verified(std::span<const unsigned char> key, std::string_view header_value,
                                             const HopSigned& request, std::int64_t now_unix_seconds);

// The nonces of the signatures accepted while they could still be accepted, so that a captured
// request is carried out once. Safe to use from every runtime at once.
class SeenHopNonces {
 public:
  // Whether the nonce is new, remembering it if so.
  bool first_use(std::string_view nonce, std::int64_t now_unix_seconds);

 private:
  using Nonces = std::unordered_set<std::string, KeyedHash, std::equal_to<>>;

  BriefMutex mutex_;
  // A nonce stays in `current` or `previous` for at least one generation, as long as the
  // freshness window is wide from one end to the other.
  std::int64_t generation_start_ = 0;
  Nonces current_;
  Nonces previous_;
};

}  // namespace korvane::http
