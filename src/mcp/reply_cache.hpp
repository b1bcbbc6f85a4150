#pragma once

#include "oauth/records.hpp"
#include "relay/state.hpp"

#include <boost/json/value.hpp>

#include <string_view>

namespace korvane {

// Remembers the device's "initialize" result, and its "tools/list" result for a connection that
// is not read-only, for the offline fallback; an unchanged result writes nothing.
void maybe_cache(const RelayState& state, const Grant& grant, std::string_view method,
                 const boost::json::value& answer);

}  // namespace korvane
