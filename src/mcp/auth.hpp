#pragma once

#include "http/response.hpp"
#include "store/relay_state.hpp"
#include "util/crypto.hpp"
#include "util/result.hpp"

#include <optional>
#include <string>

namespace korvane {

inline constexpr std::uint64_t failed_sign_ins_per_address = 3'000;
inline constexpr std::uint64_t sign_ins_per_address_while_failing = 30'000;
inline constexpr std::chrono::seconds sign_in_window{60};

// A bearer token presented to /mcp, before the records are asked for its grant.
struct BearerCheck {
  Sha256Digest token_digest{};
  std::string failure_key;  // the caller's failed sign-ins
  bool failing = false;     // the caller is over its failed sign-ins
};

// The first half of the bearer check of every /mcp request: 403 for browsers, the 401 challenge
// without a token, or 429 for an address that fails too often.
Result<BearerCheck, http::Response> begin_bearer_check(const RelayState& state, const http::Request& request);

// The second half, with the grant the records found for the token: the grant, or the 401 challenge
// (the failure is counted) or 429.
Result<Grant, http::Response> end_bearer_check(const RelayState& state, const BearerCheck& check,
                                               std::optional<Grant> grant);

// 401 with the challenge that leads an MCP client to the relay's authorization server.
http::Response unauthorized_mcp_response(const RelayState& state);

}  // namespace korvane
