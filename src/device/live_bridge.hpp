#pragma once

#include "live/relay_state.hpp"

#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace korvane {

// The connection's Live credential. The in-memory back end issues none, so only an unexpired
// cached one could be returned, and none is ever cached.
std::optional<std::string> live_token(const RelayState& state, std::string_view connection, bool force_fresh);

// The answer to a request of a web-only connection, which reaches only the Live service.
boost::json::value web_reply(const boost::json::value& id, const RelayState& state, const Grant& grant);

}  // namespace korvane
