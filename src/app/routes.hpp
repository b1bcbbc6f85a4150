#pragma once

#include "http/router.hpp"
#include "live/relay_state.hpp"

#include <memory>

namespace korvane {

// The relay's whole HTTP surface; every handler shares `state`.
std::shared_ptr<const http::Router> build_router(std::shared_ptr<const RelayState> state);

// The private listener where the other relays of this address pass on requests for the devices
// this relay holds.
std::shared_ptr<const http::Router> build_hop_router(std::shared_ptr<const RelayState> state);

}  // namespace korvane
