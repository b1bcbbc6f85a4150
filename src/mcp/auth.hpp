#pragma once

#include "http/response.hpp"
#include "live/relay_state.hpp"
#include "util/result.hpp"

namespace korvane {

inline constexpr std::uint64_t failed_sign_ins_per_address = 3'000;
inline constexpr std::uint64_t sign_ins_per_address_while_failing = 30'000;
inline constexpr std::chrono::seconds sign_in_window{60};

// Who sent a request: anyone, or another relay of this address that signed it over the hop.
enum class Caller { outside, trusted_hop };

// The bearer check of every /mcp request: the token's grant, or the answer to send instead (403
// for browsers, the 401 challenge, or 429 for an address that fails too often, which is let in only
// with a token the records hold in memory and costs no database lookup). The handler that
// awaits it owns the state and the request for as long as it runs. A trusted hop is checked like
// anyone, but is neither held back by its address's failed sign-ins nor counted in them: the relay
// that passed it on has done both.
http::net::awaitable<Result<Grant, http::Response>> authenticate(const RelayState& state,
                                                                 const http::Request& request,
                                                                 Caller caller = Caller::outside);

// 401 with the challenge that leads an MCP client to the relay's authorization server.
http::Response unauthorized_mcp_response(const RelayState& state);

}  // namespace korvane
