/*
 * Filters a device's answer on its way to being saved for offline use. The method, the presence of
 * an object under "result" and the size of its JSON text are checked first; after that the digest
 * table and the link's own flags tell whether saving it again would add anything.
 */
#include "mcp/reply_cache.hpp"

#include "records/saved_answer_cache.hpp"
#include "util/crypto.hpp"
#include "util/json_writer.hpp"
#include "util/log.hpp"

#include <boost/json/object.hpp>

namespace korvane {

// Digests are keyed by device and kind, not by scope, so a read-only connection's tool list would
// otherwise displace the digest of the full one.
bool answer_may_be_saved(const Grant& grant, std::string_view method) {
  return method == "initialize" || (method == "tools/list" && !grant.scope.read_only);
}

std::optional<SavedAnswers> answers_to_save(ReplyDigestTable& digests, LinkAnswerNotes& link, const Grant& grant,
                                            std::string_view method, const boost::json::value& answer) {
  const bool is_initialize = method == "initialize";
  const boost::json::object* reply = answer.if_object();
  const boost::json::value* result = reply ? reply->if_contains("result") : nullptr;
  if (result == nullptr || !result->is_object() || !answer_may_be_saved(grant, method)) return std::nullopt;

  std::string text = write_json(*result);
  if (text.size() > saved_answer_max_bytes) {
    // The exchange lets the first oversized answer on a link write the log line; later ones, of
    // either method, stay silent.
    if (!link.oversized_logged.exchange(true)) {
      log_line("device ", outside(grant.device_id), " answered ", method, " with ", text.size(),
               " bytes, more than the ", saved_answer_max_bytes,
               " a saved answer may take; not saved, its offline answers stay as they were");
    }
    return std::nullopt;
  }
  const SavedAnswer kind = is_initialize ? SavedAnswer::initialize : SavedAnswer::tools;
  // Both the digest and the link's flag are updated before either is tested. An unchanged answer
  // is thus returned once on each link and then dropped until it changes.
  const bool changed = digests.replace(grant.device_id, kind, sha256(text));
  const bool first_on_link = !(is_initialize ? link.initialize_saved : link.tools_saved).exchange(true);
  if (!changed && !first_on_link) return std::nullopt;
  SavedAnswers saved;
  (is_initialize ? saved.initialize_result : saved.tools_result) = std::move(text);
  return saved;
}

}  // namespace korvane
