#pragma once

#include "config/config.hpp"
#include "http/runtimes.hpp"

namespace korvane {

// The startup sequence: configuration, state, startup lines, router, listener; then serves on
// the runtimes until the process is killed. Returns only the error of a refused start.
StartupError run_relay(http::Runtimes& runtimes);

}  // namespace korvane
