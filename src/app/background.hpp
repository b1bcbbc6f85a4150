#pragma once

#include "live/relay_state.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>

namespace korvane {

// Starts the background task that hands the usage counters to the back end every `period`, the
// first time at once; missed ticks fire at once.
void spawn_background(std::shared_ptr<const RelayState> state, boost::asio::any_io_executor executor,
                      std::chrono::seconds period);

}  // namespace korvane
