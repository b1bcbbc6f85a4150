#pragma once

#include "config/config.hpp"
#include "live/relay_state.hpp"

#include <optional>
#include <string>

namespace korvane {

// Makes this relay one of the relays of its address: the records and the device registry in the
// shared PostgreSQL database, the session and hop keys from the shared secret. Why it cannot, if
// it cannot.
std::optional<StartupError> join_address(RelayState& state, const ClusterConfig& cluster, std::string relay_id,
                                         std::string hop_url);

}  // namespace korvane
