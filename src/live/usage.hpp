#pragma once

#include "records/usage_records.hpp"
#include "util/brief_mutex.hpp"
#include "util/clock.hpp"
#include "util/json_members.hpp"
#include "util/keyed_hash.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <boost/unordered/unordered_flat_map.hpp>

#include <string>
#include <string_view>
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
  struct Counts {
    std::uint64_t calls = 0;
    std::uint64_t errors = 0;
    std::uint64_t bytes_in = 0;
    std::uint64_t bytes_out = 0;
    std::uint64_t latency_ms = 0;
  };
  struct LabelCounts {
    std::string label;
    Counts unflushed;  // all zero once flushed
  };
  // What one connection did in one clock hour: the labels it used, "other" among them once the limit
  // was reached, each with its counts since the last flush. The labels are few, so they sit in a
  // vector, searched in turn.
  struct ConnectionHour {
    std::vector<LabelCounts> labels;
  };
  // Searched by a Viewed key, so that counting into an hour that exists allocates nothing.
  struct Key {
    std::string connection;
    std::uint64_t hour = 0;
  };
  struct Viewed {
    std::string_view connection;
    std::uint64_t hour = 0;
    bool operator==(const Viewed&) const = default;
  };
  static Viewed viewed(const Key& key) { return {key.connection, key.hour}; }
  static Viewed viewed(const Viewed& key) { return key; }
  struct KeyHash {
    using is_transparent = void;
    using is_avalanching = void;
    KeyedHash text_hash;
    std::size_t operator()(const auto& key) const {
      const Viewed view = viewed(key);
      return text_hash(view.connection) ^ (view.hour * 0xC2B2AE3D27D4EB4Full);
    }
  };
  struct KeyEqual {
    using is_transparent = void;
    bool operator()(const auto& a, const auto& b) const { return viewed(a) == viewed(b); }
  };

  static Counts& counts_of(ConnectionHour& hour, std::string_view label);

  BriefMutex mutex_;
  boost::unordered_flat_map<Key, ConnectionHour, KeyHash, KeyEqual> hours_;
  // The latest hour recorded: the hours before the one before it are dropped at a flush.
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
