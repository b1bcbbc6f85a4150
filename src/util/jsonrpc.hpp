#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

namespace korvane {

// JSON-RPC's own error codes that the relay answers with itself.
inline constexpr std::int64_t jsonrpc_method_not_found = -32601;
inline constexpr std::int64_t jsonrpc_invalid_params = -32602;

// The relay's own JSON-RPC error: {"jsonrpc":"2.0","id":…,"error":{"code":…,"message":…,
// "data":{"status":…}}}, members in that order.
boost::json::value jsonrpc_error(boost::json::value id, std::int64_t code, std::string_view message,
                                 std::string_view status);

// A tool entry's (or a tool call's parameters') "name" when it is a string.
std::optional<std::string_view> tool_name(const boost::json::value& tool);

}  // namespace korvane
