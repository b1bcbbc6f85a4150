/*
 * Checks that a read-only scope refuses exactly the tools listed as changing data and a full scope
 * refuses none.
 */
#include "records/relay_scope.hpp"

#include <gtest/gtest.h>

namespace korvane {
namespace {

TEST(RefusesTool, OnlyReadOnlyScopesRefuseToolsThatChangeData) {
  const RelayScope read_only{{}, true};
  const RelayScope full{{}, false};
  // Names are matched exactly: "Remember" and "remember " are not the tool "remember", so neither
  // is refused.
  const struct {
    std::string_view tool;
    bool changes_data;
  } cases[] = {
      {"remember", true},     {"forget", true},     {"partition_create", true}, {"storage_save", true},
      {"live_site_delete", true}, {"recall", false}, {"search", false},         {"Remember", false},
      {"remember ", false},   {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_only.refuses_tool(c.tool), c.changes_data) << c.tool;
    EXPECT_FALSE(full.refuses_tool(c.tool)) << c.tool;
  }
}

}  // namespace
}  // namespace korvane
