#include "mcp/policy.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <array>

namespace korvane {
namespace {

constexpr std::array<std::string_view, 11> allowed_methods{
    "initialize",   "ping",           "tools/list",     "tools/call",
    "logging/setLevel", "completion/complete", "prompts/list", "prompts/get",
    "resources/list", "resources/read", "resources/templates/list",
};

// The member's object, made an empty object first when it is missing or not an object.
boost::json::object& object_member(boost::json::object& parent, std::string_view name) {
  boost::json::value& member = parent[name];
  if (!member.is_object()) member = boost::json::object{};
  return member.get_object();
}

}  // namespace

bool method_allowed(std::string_view method) {
  return method.starts_with("notifications/") ||
         std::find(allowed_methods.begin(), allowed_methods.end(), method) != allowed_methods.end();
}

void stamp_scope(boost::json::value& message, const Grant& grant) {
  boost::json::object* request = message.if_object();
  if (request == nullptr) return;
  const boost::json::value* method = request->if_contains("method");
  if (method == nullptr || !method->is_string() ||
      (method->get_string() != "tools/call" && method->get_string() != "tools/list")) {
    return;
  }
  boost::json::object& meta = object_member(object_member(*request, "params"), "_meta");
  // Built in the message's own storage, so that moving them in below does not copy them.
  boost::json::array partitions(meta.storage());
  for (const std::string& partition : grant.scope.partitions) partitions.emplace_back(partition);
  boost::json::object scope(meta.storage());
  scope["grant_id"] = grant.connection;
  scope["read_only"] = grant.scope.read_only;
  scope["partitions"] = std::move(partitions);
  meta["io.korvane/relay_scope"] = std::move(scope);
}

}  // namespace korvane
