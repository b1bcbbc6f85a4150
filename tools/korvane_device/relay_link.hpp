#pragma once

#include "reconnect_policy.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace korvane::device_bridge {

class Links;

// One link of `generation`: connects, makes the WebSocket handshake, then carries messages
// between the relay and the bridge, pinging every 25 s so proxies keep a quiet link open, until
// the link ends. How it ended.
boost::asio::awaitable<LinkEnd> run_link(std::shared_ptr<Links> links, int generation);

}  // namespace korvane::device_bridge
