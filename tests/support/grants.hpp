#pragma once

#include "oauth/records.hpp"
#include "relay/state.hpp"

#include <string>

namespace korvane::testing {

// An access token for the device, got the way a client gets one: pairing code, consent, exchange.
std::string connect_client(const RelayState& state, const std::string& device_id);

// An access token for exactly this grant, stored as the token endpoint stores tokens.
std::string token_for_grant(const RelayState& state, const Grant& grant);

}  // namespace korvane::testing
