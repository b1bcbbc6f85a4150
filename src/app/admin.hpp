#pragma once

#include "http/router.hpp"
#include "live/relay_state.hpp"

#include <memory>

namespace korvane {

// The operator's routes, served on a listener of their own: /healthz, /readyz and /metrics (the
// public routes' answers counted by `public_router`).
std::shared_ptr<const http::Router> build_admin_router(std::shared_ptr<const RelayState> state,
                                                       std::shared_ptr<const http::Router> public_router);

}  // namespace korvane
