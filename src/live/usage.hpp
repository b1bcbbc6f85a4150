#pragma once

#include "records/usage_records.hpp"
#include "util/brief_mutex.hpp"
#include "util/clock.hpp"
#include "util/json_members.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace korvane {

// Distinct labels a connection may have in one hour before the rest count as "other".
inline constexpr std::size_t labels_per_connection_hour = 50;
inline constexpr std::size_t usage_label_characters = 64;

// "tool:{name}" for a tool call, the method otherwise, "response" without one; only
// [A-Za-z0-9_./:-], at most 64 characters.
std::string usage_label(const boost::json::value& message);

// One finished MCP request, as usage counts it.
struct UsageEvent {
  std::string_view connection;
  std::string_view label;
  WallTime finished;
  std::uint64_t latency_ms = 0;
  std::size_t bytes_in = 0;
  std::size_t bytes_out = 0;
  bool error = false;
};

// The usage counters of the current flush period: per connection, label and clock hour.
class UsageCounters {
 public:
  void record(const UsageEvent& event);
  // Takes every counter out, as rows. The labels a connection used in an hour are kept until the
  // hour is over, so that a flush does not start its fifty labels again.
  std::vector<UsageRow> take_rows();

 private:
  using Counters = std::unordered_map<UsageKey, UsageAcc, UsageKeyHash>;

  BriefMutex mutex_;
  Counters counters_;
  // The labels each (connection, hour) has used, keyed with an empty label; "other" among them
  // once the limit was reached.
  std::unordered_map<UsageKey, std::set<std::string>, UsageKeyHash> labels_;
  // The latest hour recorded: the label sets of the hours before the one before it are dropped.
  std::uint64_t newest_hour_ = 0;
};

// Whether a reply counts as an error: a JSON-RPC error, or the offline answer to a tool call.
bool is_error_reply(const boost::json::value& reply);

// The same, read from a reply's text (`check_json`) as it would be from its parsed value: where in
// the text that is decided, and the decision from what the check found there.
inline constexpr std::string_view error_reply_path[] = {"error"};
inline constexpr std::string_view offline_status_path[] = {"result", "structuredContent", "status"};
bool is_error_reply(const JsonPathFinding& error, const JsonPathFinding& offline_status);

}  // namespace korvane
