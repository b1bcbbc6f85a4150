#pragma once

#include "live/relay_state.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>

namespace korvane {

// Starts the background tasks: one hands the usage counters to the back end every `period`, the
// first time at once, missed ticks firing at once; the other has the back end drop the records
// past `retention`, at once and then hourly.
void spawn_background(std::shared_ptr<const RelayState> state, boost::asio::any_io_executor executor,
                      std::chrono::seconds period, Retention retention);

}  // namespace korvane
