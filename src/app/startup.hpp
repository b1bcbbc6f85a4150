#pragma once

#include "config/config.hpp"
#include "http/runtimes.hpp"

#include <optional>

namespace korvane {

// How the relay's run ended: the exit status, with the error of a refused start.
struct RelayExit {
  int status;
  std::optional<StartupError> refusal;
};

// The startup sequence: configuration, state, startup lines, router, listener; then serves on
// the runtimes. In memory mode it serves until the process is killed; with durable records it
// returns once a termination signal's drain has ended, and its state is finished when the last
// task lets go of it.
RelayExit run_relay(http::Runtimes& runtimes);

}  // namespace korvane
