#pragma once

#include "oauth/records.hpp"
#include "relay/state.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <functional>
#include <string>
#include <vector>

namespace korvane {

// Distinct labels a connection may have in one hour before the rest count as "other".
inline constexpr std::size_t labels_per_connection_hour = 50;
inline constexpr std::size_t usage_label_characters = 64;

// "tool:{name}" for a tool call, the method otherwise, "response" without one; only
// [A-Za-z0-9_./:-], at most 64 characters.
std::string usage_label(const boost::json::value& message);

// Counts one finished MCP request. `reply_bytes` is the length of the reply as sent.
void record_usage(const RelayState& state, const Grant& grant, const std::string& label, Instant started,
                  std::size_t bytes_in, const boost::json::value* reply, std::size_t reply_bytes);

// Takes every counter out of the state, as rows: {"grant_id","method","hour","calls","errors",
// "bytes_in","bytes_out","latency_ms"}.
std::vector<boost::json::object> take_usage_rows(const RelayState& state);

using UsageFlush = std::function<void(std::vector<boost::json::object>)>;

// What the in-memory back end does with usage rows: nothing is kept.
void flush_usage(std::vector<boost::json::object> rows);

// Starts the background task that hands the counters to `flush` every
// KORVANE_RELAY_FLUSH_SECS seconds, the first time at once; missed ticks fire at once.
void spawn_background(RelayState state, boost::asio::any_io_executor executor, UsageFlush flush = flush_usage);

}  // namespace korvane
