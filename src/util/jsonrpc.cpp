/*
 * Builds JSON-RPC error replies and reads tool names without throwing on values of the wrong
 * shape.
 */
#include "util/jsonrpc.hpp"

#include <boost/json/object.hpp>

namespace korvane {

boost::json::value jsonrpc_error(boost::json::value id, std::int64_t code, std::string_view message,
                                 std::string_view status) {
  boost::json::object error;
  error["code"] = code;
  error["message"] = message;
  error["data"] = boost::json::object{{"status", status}};
  boost::json::object reply;
  reply["jsonrpc"] = "2.0";
  reply["id"] = std::move(id);
  reply["error"] = std::move(error);
  return reply;
}

std::optional<std::string_view> tool_name(const boost::json::value& tool) {
  // Null when the tool is not an object, which skips the lookup below.
  const boost::json::object* entry = tool.if_object();
  const boost::json::value* name = entry ? entry->if_contains("name") : nullptr;
  if (name == nullptr || !name->is_string()) return std::nullopt;
  // The view points into the tool's own string, so it must not outlive or survive a change to it.
  return std::string_view(name->get_string());
}

}  // namespace korvane
