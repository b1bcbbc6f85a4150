#pragma once

#include <boost/asio/awaitable.hpp>

namespace korvane::device_bridge {

class Bridge;

// Keeps a WebSocket link to the relay's /device: connects, asks for a pairing code the first
// time, pings every 25 s so proxies keep a quiet link open, and reconnects with capped
// exponential backoff and jitter whenever the link drops.
boost::asio::awaitable<void> keep_linked(Bridge* bridge);

}  // namespace korvane::device_bridge
