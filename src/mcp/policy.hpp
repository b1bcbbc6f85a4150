#pragma once

#include "records/records.hpp"

#include <boost/json/value.hpp>

#include <string_view>

namespace korvane {

// The MCP methods the relay forwards or answers.
bool method_allowed(std::string_view method);

// Writes the connection's scope into a "tools/call" or "tools/list" request under
// "params"."_meta"."io.korvane/relay_scope"; added members go last, present ones keep their place.
void stamp_scope(boost::json::value& message, const Grant& grant);

}  // namespace korvane
