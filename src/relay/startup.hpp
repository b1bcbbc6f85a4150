#pragma once

#include "relay/config.hpp"

#include <boost/asio/io_context.hpp>

namespace korvane {

// The startup sequence: configuration, state, startup lines, router, listener; then serves on
// `threads` threads until the process is killed. Returns only the error of a refused start.
StartupError run_relay(boost::asio::io_context& runtime, unsigned threads);

}  // namespace korvane
