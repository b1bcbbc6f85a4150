#pragma once

#include "records/usage_records.hpp"
#include "util/brief_mutex.hpp"
#include "util/clock.hpp"
#include "util/json_members.hpp"
#include "util/keyed_hash.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <functional>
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
  // One counter: a connection's requests of one label in one clock hour. The maps are searched by
  // a Viewed key, so that counting into a counter that exists allocates nothing.
  struct Key {
    std::string connection;
    std::string label;
    std::uint64_t hour = 0;
  };
  struct Viewed {
    std::string_view connection;
    std::string_view label;
    std::uint64_t hour = 0;
    bool operator==(const Viewed&) const = default;
  };
  static Viewed viewed(const Key& key) { return {key.connection, key.label, key.hour}; }
  static Viewed viewed(const Viewed& key) { return key; }
  struct KeyHash {
    using is_transparent = void;
    KeyedHash text_hash;
    std::size_t operator()(const auto& key) const {
      const Viewed view = viewed(key);
      return text_hash(view.connection) ^ (text_hash(view.label) * 0x9E3779B97F4A7C15ull) ^
             (view.hour * 0xC2B2AE3D27D4EB4Full);
    }
  };
  struct KeyEqual {
    using is_transparent = void;
    bool operator()(const auto& a, const auto& b) const { return viewed(a) == viewed(b); }
  };
  struct Counts {
    std::uint64_t calls = 0;
    std::uint64_t errors = 0;
    std::uint64_t bytes_in = 0;
    std::uint64_t bytes_out = 0;
    std::uint64_t latency_ms = 0;
  };
  using Counters = std::unordered_map<Key, Counts, KeyHash, KeyEqual>;

  BriefMutex mutex_;
  Counters counters_;
  // The labels each (connection, hour) has used, keyed with an empty label; "other" among them
  // once the limit was reached.
  std::unordered_map<Key, std::set<std::string, std::less<>>, KeyHash, KeyEqual> labels_;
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
