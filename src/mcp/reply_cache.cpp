#include "mcp/reply_cache.hpp"

#include "device/offline.hpp"
#include "util/crypto.hpp"
#include "util/json_writer.hpp"

#include <boost/json/object.hpp>

namespace korvane {

void maybe_cache(const RelayState& state, const Grant& grant, std::string_view method,
                 const boost::json::value& answer) {
  const bool is_initialize = method == "initialize";
  const bool is_full_tool_list = method == "tools/list" && !grant.scope.read_only;
  const boost::json::object* reply = answer.if_object();
  const boost::json::value* result = reply ? reply->if_contains("result") : nullptr;
  if (result == nullptr || !result->is_object() || !(is_initialize || is_full_tool_list)) return;

  const Sha256Digest digest = sha256(write_json(*result));
  {
    std::lock_guard lock(state.local->replies_mutex);
    ReplyDigests& digests = state.local->reply_digests[grant.device_id];
    Sha256Digest& slot = is_initialize ? digests.initialize : digests.tools;
    if (slot == digest) return;
    slot = digest;
  }
  std::optional<boost::json::value> cached = *result;
  save_cache(state, grant.device_id, is_initialize ? cached : std::nullopt, is_initialize ? std::nullopt : cached,
             grant.scope);
}

}  // namespace korvane
