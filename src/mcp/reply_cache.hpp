#pragma once

#include "live/relay_state.hpp"

#include <boost/json/value.hpp>

#include <optional>
#include <string_view>

namespace korvane {

// What of the device's answer to keep for the offline fallback: its "initialize" result, and its
// "tools/list" result for a connection that is not read-only, when it changed since last kept or
// was not yet kept on this link, and fits in `saved_answer_max_bytes`.
// Whether the answer to `method` is one that `answers_to_save` may keep for the grant.
bool answer_may_be_saved(const Grant& grant, std::string_view method);

std::optional<SavedAnswers> answers_to_save(ReplyDigestTable& digests, LinkAnswerNotes& link, const Grant& grant,
                                            std::string_view method, const boost::json::value& answer);

}  // namespace korvane
