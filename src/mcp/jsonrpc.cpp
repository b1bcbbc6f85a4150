/*
 * Builds a JSON-RPC 2.0 error reply that returns the request's id and puts a short status under
 * "data", so a client need not parse the message.
 */
#include "mcp/jsonrpc.hpp"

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

}  // namespace korvane
