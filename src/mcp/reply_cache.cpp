/*
 * Picks out the device answers worth keeping: an object result for "initialize", or for
 * "tools/list" under a grant that is not read-only, and then only if the digest table accepts its
 * digest as new for that device and kind.
 */
#include "mcp/reply_cache.hpp"

#include "util/crypto.hpp"
#include "util/json_writer.hpp"

#include <boost/json/object.hpp>

namespace korvane {

std::optional<SavedAnswers> answers_to_save(ReplyDigestTable& digests, const Grant& grant, std::string_view method,
                                            const boost::json::value& answer) {
  const bool is_initialize = method == "initialize";
  const bool is_full_tool_list = method == "tools/list" && !grant.scope.read_only;
  const boost::json::object* reply = answer.if_object();
  const boost::json::value* result = reply ? reply->if_contains("result") : nullptr;
  if (result == nullptr || !result->is_object() || !(is_initialize || is_full_tool_list)) return std::nullopt;

  const SavedAnswer kind = is_initialize ? SavedAnswer::initialize : SavedAnswer::tools;
  // The digest covers the result alone, so a JSON-RPC id that differs between calls does not make
  // an unchanged answer look new.
  if (!digests.replace(grant.device_id, kind, sha256(write_json(*result)))) return std::nullopt;
  SavedAnswers saved;
  (is_initialize ? saved.initialize_result : saved.tools_result) = *result;
  return saved;
}

}  // namespace korvane
