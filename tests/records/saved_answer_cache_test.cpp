#include "records/saved_answer_cache.hpp"

#include <gtest/gtest.h>

namespace korvane {
namespace {

SavedAnswers initialize_only(std::string text) { return SavedAnswers{std::move(text), std::nullopt}; }

TEST(SavedAnswerCache, TheLeastRecentlyUsedGoFirstOnceOverTheBudget) {
  const std::string answer(10'000, 'x');
  // Room for three entries of this size, not four.
  SavedAnswerCache cache(3 * (answer.size() + 300));
  for (const char* device : {"a", "b", "c"}) cache.merge(device, initialize_only(answer));
  ASSERT_TRUE(cache.find("a"));  // now the most recently used
  cache.merge("d", initialize_only(answer));

  const struct {
    const char* device;
    bool kept;
  } expected[] = {{"a", true}, {"b", false}, {"c", true}, {"d", true}};
  for (const auto& e : expected) EXPECT_EQ(cache.find(e.device).has_value(), e.kept) << e.device;
  EXPECT_LE(cache.bytes(), 3 * (answer.size() + 300));

  // One answer larger than the whole budget is kept alone.
  cache.merge("huge", initialize_only(std::string(100'000, 'y')));
  EXPECT_TRUE(cache.find("huge"));
  EXPECT_FALSE(cache.find("a"));
}

TEST(SavedAnswerCache, MergeReplacesOnlyTheAnswersGiven) {
  SavedAnswerCache cache;
  cache.merge("d", SavedAnswers{"init-1", "tools-1"});
  cache.merge("d", SavedAnswers{std::nullopt, "tools-2"});
  const auto kept = cache.find("d");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->initialize_result, "init-1");
  EXPECT_EQ(kept->tools_result, "tools-2");
  EXPECT_FALSE(cache.find("other"));
}

// A read of the store that began before a save must not put back what the save replaced.
TEST(SavedAnswerCache, WhatWasReadBeforeAChangeIsNotKept) {
  const struct {
    const char* change;
    bool kept;
  } cases[] = {{"none", true}, {"forget", false}, {"merge", false}};
  for (const auto& c : cases) {
    SavedAnswerCache cache;
    const std::uint64_t ticket = cache.ticket();
    if (std::string_view(c.change) == "forget") cache.forget("d");
    if (std::string_view(c.change) == "merge") cache.merge("other", initialize_only("new"));
    cache.keep("d", initialize_only("read"), ticket);
    EXPECT_EQ(cache.find("d").has_value(), c.kept) << c.change;
  }
  SavedAnswerCache cache;
  cache.keep("d", SavedAnswers{}, cache.ticket());
  const auto none = cache.find("d");
  ASSERT_TRUE(none) << "a device known to have no answers is kept too";
  EXPECT_FALSE(none->initialize_result);
  cache.forget("d");
  EXPECT_FALSE(cache.find("d"));
}

}  // namespace
}  // namespace korvane
