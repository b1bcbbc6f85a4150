#include "reconnect_policy.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

namespace korvane::device_bridge {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int going_away = 1001;
constexpr int service_restart = 1012;
constexpr int most_quick_retries = 5;
constexpr int longest_retry_after_seconds = 30;
constexpr int most_doublings = 6;
constexpr int longest_doubled_delay_seconds = 60;

// Retry-After in whole seconds, capped; nothing for a date or anything else.
std::optional<seconds> retry_after_seconds(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int value = 0;
  for (const char digit : text) {
    if (digit < '0' || digit > '9') return std::nullopt;
    value = std::min(longest_retry_after_seconds, value * 10 + (digit - '0'));
  }
  return seconds(value);
}

}  // namespace

ReconnectPlan plan_reconnect(const LinkEnd& end, BackoffCounts counts) {
  if (end.linked) counts = {};
  if (end.linked && (end.close_code == going_away || end.close_code == service_restart)) {
    return {milliseconds(0), milliseconds(250), Pace::relay_moving, counts};
  }
  // What a proxy answers while the relays behind it restart.
  const bool relays_restarting = !end.linked && (end.refused_status == 502 || end.refused_status == 503);
  if (relays_restarting && counts.quick_retries < most_quick_retries) {
    ++counts.quick_retries;
    if (const auto asked = retry_after_seconds(end.retry_after)) return {*asked, *asked, Pace::quick_retry, counts};
    return {milliseconds(250), milliseconds(500), Pace::quick_retry, counts};
  }
  if (!relays_restarting) counts.quick_retries = 0;
  // Full jitter over a doubling, capped delay, so devices do not all come back at once.
  const seconds ceiling(std::min(longest_doubled_delay_seconds, 1 << counts.doublings));
  counts.doublings = std::min(most_doublings, counts.doublings + 1);
  return {milliseconds(500), ceiling, Pace::backoff, counts};
}

}  // namespace korvane::device_bridge
