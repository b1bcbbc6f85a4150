/*
 * Checks how plan_reconnect turns the way a link ended, together with the back-off counts so far,
 * into a delay range, a pace and the next counts. Two helpers build the ends: a link that was up
 * and then closed, and a handshake answered with an HTTP status. A table covers single decisions,
 * while the second test feeds the counts of one plan into the next call, which is how the delays
 * grow.
 */
#include "korvane_device/reconnect_policy.hpp"

#include <gtest/gtest.h>

namespace korvane::device_bridge {
namespace {

using std::chrono::milliseconds;

LinkEnd closed_with(int close_code) {
  LinkEnd end;
  end.linked = true;
  end.close_code = close_code;
  return end;
}

// Leaves `linked` as LinkEnd sets it, since a device that got only an HTTP status never had a
// link.
LinkEnd answered(int status, std::string retry_after = "") {
  LinkEnd end;
  end.refused_status = status;
  end.retry_after = std::move(retry_after);
  return end;
}

struct ReconnectCase {
  const char* what;
  LinkEnd end;
  // Both count pairs are written as {doublings, quick_retries}.
  BackoffCounts before;
  long shortest_ms;
  long longest_ms;
  Pace pace;
  BackoffCounts after;
};

// In the back-off rows the longest delay is 1000 ms doubled once for each earlier doubling: {2, 5}
// gives 4000 ms and {5, 0} gives 32000 ms. Six doublings would give 64000 ms, so the limit of
// 60000 ms applies and the count stays at 6.
TEST(ReconnectPolicy, TheWayALinkEndedSetsTheDelayAndTheCounts) {
  const ReconnectCase cases[] = {
      {"going away", closed_with(1001), {4, 2}, 0, 250, Pace::relay_moving, {0, 0}},
      {"service restart", closed_with(1012), {0, 0}, 0, 250, Pace::relay_moving, {0, 0}},
      {"a normal close after a link that worked", closed_with(1000), {4, 3}, 500, 1000, Pace::backoff, {1, 0}},
      {"a dropped link", closed_with(0), {2, 0}, 500, 1000, Pace::backoff, {1, 0}},
      {"503 with Retry-After", answered(503, "2"), {1, 0}, 2000, 2000, Pace::quick_retry, {1, 1}},
      {"Retry-After 0", answered(503, "0"), {0, 0}, 0, 0, Pace::quick_retry, {0, 1}},
      {"Retry-After over 30 s", answered(503, "120"), {0, 0}, 30000, 30000, Pace::quick_retry, {0, 1}},
      {"Retry-After too long to count", answered(502, "99999999999999999999"), {0, 0}, 30000, 30000,
       Pace::quick_retry, {0, 1}},
      {"Retry-After as a date", answered(503, "Wed, 21 Oct 2015 07:28:00 GMT"), {0, 0}, 250, 500, Pace::quick_retry,
       {0, 1}},
      {"Retry-After not whole", answered(503, "1.5"), {0, 0}, 250, 500, Pace::quick_retry, {0, 1}},
      {"Retry-After negative", answered(503, "-1"), {0, 0}, 250, 500, Pace::quick_retry, {0, 1}},
      {"502 without Retry-After", answered(502), {3, 4}, 250, 500, Pace::quick_retry, {3, 5}},
      {"503 after five quick retries", answered(503, "1"), {0, 5}, 500, 1000, Pace::backoff, {1, 5}},
      {"502 deeper in the back-off", answered(502), {2, 5}, 500, 4000, Pace::backoff, {3, 5}},
      {"another status ends the quick run", answered(401), {0, 3}, 500, 1000, Pace::backoff, {1, 0}},
      {"500 is not a restart", answered(500, "1"), {1, 0}, 500, 2000, Pace::backoff, {2, 0}},
      {"no answer at all", LinkEnd{}, {5, 0}, 500, 32000, Pace::backoff, {6, 0}},
      {"the longest back-off", LinkEnd{}, {6, 0}, 500, 60000, Pace::backoff, {6, 0}},
  };
  for (const ReconnectCase& c : cases) {
    const ReconnectPlan plan = plan_reconnect(c.end, c.before);
    // The rows share these checks, so the name of the case is what tells a failing row from the
    // others.
    EXPECT_EQ(plan.shortest, milliseconds(c.shortest_ms)) << c.what;
    EXPECT_EQ(plan.longest, milliseconds(c.longest_ms)) << c.what;
    EXPECT_EQ(plan.pace, c.pace) << c.what;
    EXPECT_EQ(plan.counts.doublings, c.after.doublings) << c.what;
    EXPECT_EQ(plan.counts.quick_retries, c.after.quick_retries) << c.what;
  }
}

TEST(ReconnectPolicy, FiveQuickRetriesInARowThenTheDoublingUntilALinkWorks) {
  BackoffCounts counts;
  std::vector<long> longest_ms;
  for (int attempt = 0; attempt < 8; ++attempt) {
    // The first five rounds take quick_retries from 0 to 5 at 500 ms each; the next three back off
    // with 0, 1 and 2 doublings, hence 1000, 2000 and 4000 ms.
    const ReconnectPlan plan = plan_reconnect(answered(503), counts);
    longest_ms.push_back(plan.longest.count());
    counts = plan.counts;
  }
  EXPECT_EQ(longest_ms, (std::vector<long>{500, 500, 500, 500, 500, 1000, 2000, 4000}));
  // The counts are now {3, 5}, so another 503 would wait up to 8000 ms. A link that worked clears
  // both, which brings the delay back to 1000 ms and allows quick retries again.
  const ReconnectPlan after_a_link = plan_reconnect(closed_with(1006), counts);
  EXPECT_EQ(after_a_link.longest, milliseconds(1000));
  EXPECT_EQ(plan_reconnect(answered(503), after_a_link.counts).pace, Pace::quick_retry);
}

}  // namespace
}  // namespace korvane::device_bridge
