/*
 * Decides by name whether a connection may call a tool: a read-only one is refused the names in a
 * fixed list, any other is refused none.
 */
#include "records/relay_scope.hpp"

#include <algorithm>
#include <array>

namespace korvane {
namespace {

// A name missing here is allowed on read-only connections, so a new tool that changes data has to
// be added.
constexpr std::array<std::string_view, 20> tools_that_change_data{
    "remember",          "forget",           "launch",           "partition_use",     "partition_create",
    "partition_rename",  "partition_archive", "partition_restore", "storage_list",      "storage_save",
    "storage_fetch",     "live_sites",       "live_inbox",       "live_domain",       "live_domain_search",
    "live_site_stats",   "live_site_publish", "live_site_preview", "live_site_rollback", "live_site_delete",
};

}  // namespace

bool RelayScope::refuses_tool(std::string_view tool) const {
  return read_only && std::find(tools_that_change_data.begin(), tools_that_change_data.end(), tool) !=
                          tools_that_change_data.end();
}

}  // namespace korvane
