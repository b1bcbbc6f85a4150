#include "live/usage.hpp"

#include <algorithm>
#include <mutex>

namespace korvane {
namespace {

bool is_label_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.' || c == '/' || c == ':';
}

std::uint64_t hour_of(WallTime at) {
  const auto hours = std::chrono::duration_cast<std::chrono::hours>(at.time_since_epoch()).count();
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
    boost::system::error_code missing;
    const boost::json::value* name = message.find_pointer("/params/name", missing);
    raw = "tool:" + std::string(name != nullptr && name->is_string() ? std::string_view(name->get_string())
                                                                        : std::string_view("unknown"));
  } else {
    raw = method->get_string();
  }
  std::string label;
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

void UsageCounters::record(const UsageEvent& event) {
  const std::uint64_t hour = hour_of(event.finished);
  std::lock_guard lock(mutex_);
  newest_hour_ = std::max(newest_hour_, hour);
  auto labels_used = labels_.find(Viewed{event.connection, {}, hour});
  if (labels_used == labels_.end()) labels_used = labels_.try_emplace(Key{std::string(event.connection), {}, hour}).first;
  std::set<std::string, std::less<>>& labels = labels_used->second;
  std::string_view label = event.label;
  if (!labels.contains(label)) {
    if (labels.size() >= labels_per_connection_hour) label = "other";
    labels.emplace(label);
  }
  auto counter = counters_.find(Viewed{event.connection, label, hour});
  if (counter == counters_.end()) {
    counter = counters_.try_emplace(Key{std::string(event.connection), std::string(label), hour}).first;
  }
  Counts& counters = counter->second;
  counters.calls += 1;
  counters.errors += event.error ? 1 : 0;
  counters.bytes_in += event.bytes_in;
  counters.bytes_out += event.bytes_out;
  counters.latency_ms += event.latency_ms;
}

std::vector<UsageRow> UsageCounters::take_rows() {
  Counters taken;
  {
    std::lock_guard lock(mutex_);
    taken.swap(counters_);
    std::erase_if(labels_, [this](const auto& entry) { return entry.first.hour + 1 < newest_hour_; });
  }
  std::vector<UsageRow> rows;
  rows.reserve(taken.size());
  for (const auto& [key, counters] : taken) {
    rows.push_back(UsageRow{.grant_id = key.connection,
                            .method = key.label,
                            .hour = key.hour * 3600,
                            .calls = counters.calls,
                            .errors = counters.errors,
                            .bytes_in = counters.bytes_in,
                            .bytes_out = counters.bytes_out,
                            .latency_ms = counters.latency_ms});
  }
  return rows;
}

}  // namespace korvane
