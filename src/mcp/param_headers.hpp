#pragma once

#include "http/types.hpp"
#include "mcp/modern_ladder.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvane {

// A request's Mcp-Param-* headers: the part of each name after the prefix, and the value as sent.
using ParamHeaders = std::vector<std::pair<std::string, std::string>>;

ParamHeaders param_headers(const http::Request& request);

// The first way a "tools/call" fails the arguments its tool's input schema marks with
// "x-mcp-header" (reached from the root through "properties" alone): a marked argument with a value
// and no Mcp-Param header, a header for a marked argument without one, a header value with
// characters no header carries, or a value that differs from the argument (after decoding; an
// integer compared as a number). Headers for names the schema does not mark are not the relay's.
std::optional<LadderRefusal> check_param_headers(const boost::json::object& input_schema,
                                                 const boost::json::value* arguments, const ParamHeaders& headers);

}  // namespace korvane
