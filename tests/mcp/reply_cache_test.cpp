/*
 * Checks which device answers are handed on to be saved for the time the device is offline.
 * answers_to_save works with two memories: a digest table that outlasts links, and notes that
 * belong to one link. An answer within the cap comes back for saving when it has changed or is new
 * to the link. The tests therefore turn on which of the two objects is kept between calls and
 * which is made anew.
 */
#include "mcp/reply_cache.hpp"

#include "records/saved_answer_cache.hpp"
#include "util/json_writer.hpp"

#include "support/captured_log.hpp"
#include "support/json.hpp"

#include <gtest/gtest.h>

namespace korvane {
namespace {

using testing::parse;

Grant grant_for_device(bool read_only) {
  Grant grant;
  grant.device_id = "d";
  grant.scope.read_only = read_only;
  return grant;
}

// An "initialize" answer whose result's text is `result_bytes` long.
boost::json::value initialize_of_size(std::size_t result_bytes) {
  // The empty result takes 19 bytes, so 65,536 asks for 65,517 letters. result_bytes must be at
  // least 19, or the unsigned subtraction wraps round.
  const std::string empty_result = R"({"instructions":""})";
  boost::json::object result;
  result["instructions"] = std::string(result_bytes - empty_result.size(), 'x');
  return boost::json::object{{"jsonrpc", "2.0"}, {"id", 1}, {"result", std::move(result)}};
}

std::size_t count_of(const std::string& text, std::string_view part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST(AnswersToSave, OnlyChangedInitializeAndFullToolListResults) {
  ReplyDigestTable digests;
  LinkAnswerNotes link;
  const auto initialize = parse(R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"x"}})");
  const auto tools = parse(R"({"jsonrpc":"2.0","id":2,"result":{"tools":[]}})");

  const auto first = answers_to_save(digests, link, grant_for_device(false), "initialize", initialize);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->initialize_result, R"({"protocolVersion":"x"})");
  EXPECT_FALSE(first->tools_result);
  EXPECT_FALSE(answers_to_save(digests, link, grant_for_device(false), "initialize", initialize)) << "unchanged";

  // The refused read-only list must leave no trace in the digests: the same answer is offered
  // again just below with full scope, and has to be saved.
  EXPECT_FALSE(answers_to_save(digests, link, grant_for_device(true), "tools/list", tools)) << "a read-only list";
  const auto listed = answers_to_save(digests, link, grant_for_device(false), "tools/list", tools);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->tools_result, R"({"tools":[]})");

  // Another method, an error and a result that is no object, in that order.
  const std::pair<std::string_view, std::string_view> never_saved[] = {
      {"tools/call", R"({"jsonrpc":"2.0","id":3,"result":{"content":[]}})"},
      {"initialize", R"({"jsonrpc":"2.0","id":4,"error":{"code":1}})"},
      {"initialize", R"({"jsonrpc":"2.0","id":5,"result":[1]})"},
  };
  for (const auto& [method, answer] : never_saved) {
    EXPECT_FALSE(answers_to_save(digests, link, grant_for_device(false), method, parse(answer))) << answer;
  }
}

// Saving the same answer again on a new link marks the stored copy as recent, so that it outlives
// the retention period for as long as the device comes back.
TEST(AnswersToSave, AnUnchangedAnswerIsSavedOnceMoreOnEachNewLink) {
  ReplyDigestTable digests;
  const auto initialize = parse(R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"x"}})");
  for (int link_number = 0; link_number < 3; ++link_number) {
    // Only the notes are new in each round; judged by the digests alone, the second round would
    // find the answer unchanged and save nothing.
    LinkAnswerNotes link;
    EXPECT_TRUE(answers_to_save(digests, link, grant_for_device(false), "initialize", initialize)) << link_number;
    EXPECT_FALSE(answers_to_save(digests, link, grant_for_device(false), "initialize", initialize)) << link_number;
  }
}

TEST(AnswersToSave, AnAnswerOverTheCapIsNotSavedAndLoggedOncePerLink) {
  // The cap is inclusive: a result of exactly saved_answer_max_bytes is saved, one byte more is
  // not.
  const struct {
    std::size_t result_bytes;
    std::size_t other_result_bytes;  // a different answer on the same side of the cap
    bool saved;
  } cases[] = {{saved_answer_max_bytes, 100, true},
               {saved_answer_max_bytes + 1, saved_answer_max_bytes + 2, false},
               {4 * 1024 * 1024, 5 * 1024 * 1024, false}};
  for (const auto& c : cases) {
    ReplyDigestTable digests;
    testing::capture_log();
    for (int link_number = 0; link_number < 2; ++link_number) {
      LinkAnswerNotes link;
      const auto saved = answers_to_save(digests, link, grant_for_device(false), "initialize",
                                         initialize_of_size(c.result_bytes));
      EXPECT_EQ(saved.has_value(), c.saved) << c.result_bytes;
      if (saved) {
        EXPECT_EQ(saved->initialize_result->size(), c.result_bytes);
      }
      // The same answer again, and a different one, on the same link.
      answers_to_save(digests, link, grant_for_device(false), "initialize", initialize_of_size(c.result_bytes));
      // Within the cap a changed answer is saved at once, though the same link has already saved
      // another.
      EXPECT_EQ(answers_to_save(digests, link, grant_for_device(false), "initialize",
                                initialize_of_size(c.other_result_bytes))
                    .has_value(),
                c.saved);
    }
    const std::string log = testing::captured_log();
    const std::string line = "[relay] device d answered initialize with " + std::to_string(c.result_bytes) +
                             " bytes, more than the 65536 a saved answer may take; not saved, its offline answers "
                             "stay as they were\n";
    // Three oversized answers on each of two links leave two lines, one per link. Both counts
    // being 2 shows that the line kept is that of the first size and that the other size added
    // none.
    EXPECT_EQ(count_of(log, "[relay] device d answered initialize with "), c.saved ? 0u : 2u) << log;
    EXPECT_EQ(count_of(log, line), c.saved ? 0u : 2u) << log;
  }
}

}  // namespace
}  // namespace korvane
