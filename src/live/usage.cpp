/*
 * Turns finished requests into counts per connection, label and clock hour, and hands them out as
 * rows. The free functions derive a label and an error flag from JSON; record adds an event to its
 * hour, and take_rows empties the counts while keeping the labels of recent hours. Both methods
 * take the same lock, so an event falls wholly into one flush or the next.
 */
#include "live/usage.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

namespace korvane {
namespace {

bool is_label_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.' || c == '/' || c == ':';
}

std::uint64_t hour_of(WallTime at) {
  const auto hours = std::chrono::duration_cast<std::chrono::hours>(at.time_since_epoch()).count();
  // A time before the epoch counts as hour 0. Converted unclamped it would wrap to a huge hour,
  // and newest_hour_ would then make take_rows drop every real one.
  return hours < 0 ? 0 : static_cast<std::uint64_t>(hours);
}

}  // namespace

std::string usage_label(const boost::json::value& message) {
  const boost::json::object* object = message.if_object();
  const boost::json::value* method = object ? object->if_contains("method") : nullptr;
  std::string raw;
  if (method == nullptr || !method->is_string()) {
    raw = "response";
  } else if (method->get_string() == "tools/call") {
    // With an error code, an absent path gives null instead of throwing, so a call without params
    // becomes "tool:unknown".
    boost::system::error_code missing;
    const boost::json::value* name = message.find_pointer("/params/name", missing);
    raw = "tool:" + std::string(name != nullptr && name->is_string() ? std::string_view(name->get_string())
                                                                        : std::string_view("unknown"));
  } else {
    raw = method->get_string();
  }
  std::string label;
  // Dropped characters do not use up the limit, but the "tool:" prefix does, leaving 59 for the
  // name: "tool:my tool" becomes "tool:mytool".
  for (char c : raw) {
    if (label.size() == usage_label_characters) break;
    if (is_label_character(c)) label.push_back(c);
  }
  return label;
}

bool is_error_reply(const boost::json::value& reply) {
  const boost::json::object* object = reply.if_object();
  if (object == nullptr) return false;
  if (object->contains("error")) return true;
  boost::system::error_code missing;
  const auto* status = reply.find_pointer("/result/structuredContent/status", missing);
  return status != nullptr && status->is_string() && status->get_string() == "device_offline";
}

bool is_error_reply(const JsonPathFinding& error, const JsonPathFinding& offline_status) {
  return error.members != 0 || offline_status.string == "device_offline";
}

// The caller must hold the lock and use the reference at once: adding another label may move the
// vector's elements.
UsageCounters::Counts& UsageCounters::counts_of(ConnectionHour& hour, std::string_view label) {
  const auto used = [&hour](std::string_view name) {
    return std::ranges::find(hour.labels, name, &LabelCounts::label);
  };
  auto found = used(label);
  if (found != hour.labels.end()) return found->unflushed;
  // With fifty labels present, a new one is counted under "other", which may itself be added as
  // the fifty-first entry.
  if (hour.labels.size() >= labels_per_connection_hour) {
    label = "other";
    found = used(label);
    if (found != hour.labels.end()) return found->unflushed;
  }
  return hour.labels.emplace_back(LabelCounts{std::string(label), {}}).unflushed;
}

void UsageCounters::record(const UsageEvent& event) {
  const std::uint64_t hour = hour_of(event.finished);
  std::lock_guard lock(mutex_);
  // Taking the maximum keeps a late event from moving the mark back.
  newest_hour_ = std::max(newest_hour_, hour);
  auto connection_hour = hours_.find(Viewed{event.connection, hour});
  if (connection_hour == hours_.end()) {
    connection_hour = hours_.try_emplace(Key{std::string(event.connection), hour}).first;
  }
  Counts& counts = counts_of(connection_hour->second, event.label);
  counts.calls += 1;
  counts.errors += event.error ? 1 : 0;
  counts.bytes_in += event.bytes_in;
  counts.bytes_out += event.bytes_out;
  counts.latency_ms += event.latency_ms;
}

std::vector<UsageRow> UsageCounters::take_rows() {
  std::vector<UsageRow> rows;
  std::lock_guard lock(mutex_);
  for (auto& [key, connection_hour] : hours_) {
    for (LabelCounts& label : connection_hour.labels) {
      // Only the counts are reset; the label keeps its place among the fifty. A label unused since
      // the last flush yields no row.
      const Counts counts = std::exchange(label.unflushed, Counts{});
      if (counts.calls == 0) continue;
      rows.push_back(UsageRow{.grant_id = key.connection,
                              .method = label.label,
                              .hour = key.hour * 3600,
                              .calls = counts.calls,
                              .errors = counts.errors,
                              .bytes_in = counts.bytes_in,
                              .bytes_out = counts.bytes_out,
                              .latency_ms = counts.latency_ms});
    }
  }
  // Runs after the rows are taken, so no dropped hour loses counts. With newest hour 100, hours 99
  // and 100 stay and 98 goes. Adding on the left avoids the unsigned wrap that `newest_hour_ - 1`
  // would have at 0.
  erase_if(hours_, [this](const auto& entry) { return entry.first.hour + 1 < newest_hour_; });
  return rows;
}

}  // namespace korvane
