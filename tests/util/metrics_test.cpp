/*
 * Checks the metrics page text and the counters behind it. Exposition is compared character by
 * character, since scrapers parse this format, and Histogram reaches the page through a snapshot.
 * The last test has writers and a reader use one Counter and one Histogram at the same time.
 */
#include "util/metrics.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace korvane {
namespace {

using namespace std::chrono_literals;

TEST(Metrics, LabelValuesAreEscapedAndLabelsKeepTheirOrder) {
  Exposition page;
  page.family("korvane_relay_things_total", "Things.", "counter");
  // The quote, backslash and newline in the value must each gain a backslash, or they would end
  // the label or the line early. Without labels the braces disappear too.
  page.sample("korvane_relay_things_total", {{"route", "/a\"b\\c\nd"}, {"code", "2xx"}}, std::uint64_t{3});
  page.sample("korvane_relay_things_total", {}, std::uint64_t{4});
  EXPECT_EQ(page.text(),
            "# HELP korvane_relay_things_total Things.\n"
            "# TYPE korvane_relay_things_total counter\n"
            "korvane_relay_things_total{route=\"/a\\\"b\\\\c\\nd\",code=\"2xx\"} 3\n"
            "korvane_relay_things_total 4\n");
}

TEST(Metrics, HistogramBucketsAreCumulativeAndEndInInfinity) {
  const double bounds[] = {0.001, 0.01, 0.1};
  Histogram histogram(bounds);
  // Upper bounds are inclusive, so 500us and 1000us both fall under 0.001 and the first bucket
  // reads 2. The 2 s value exceeds every bound and appears just in +Inf. The sum is 0.0005 + 0.001
  // + 0.005 + 0.05 + 2 = 2.0565.
  for (const std::chrono::nanoseconds duration : {500us, 1000us, 5000us, 50000us, 2000000us}) histogram.observe(duration);
  Exposition page;
  page.histogram("korvane_relay_wait_seconds", {{"kind", "x"}}, histogram.snapshot());
  EXPECT_EQ(page.text(),
            "korvane_relay_wait_seconds_bucket{kind=\"x\",le=\"0.001\"} 2\n"
            "korvane_relay_wait_seconds_bucket{kind=\"x\",le=\"0.01\"} 3\n"
            "korvane_relay_wait_seconds_bucket{kind=\"x\",le=\"0.1\"} 4\n"
            "korvane_relay_wait_seconds_bucket{kind=\"x\",le=\"+Inf\"} 5\n"
            "korvane_relay_wait_seconds_sum{kind=\"x\"} 2.0565\n"
            "korvane_relay_wait_seconds_count{kind=\"x\"} 5\n");
}

TEST(Metrics, CountsFromManyThreadsAreNeitherLostNorEverSeenToFall) {
  Counter counter;
  Histogram histogram(latency_bounds());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10'000; ++i) {
        counter.add();
        histogram.observe(1ms);
      }
    });
  }
  std::uint64_t last_count = 0;
  std::uint64_t last_observations = 0;
  // These reads can overlap the writers, so no exact value can be expected here, just that neither
  // total goes backwards between scrapes.
  for (int scrape = 0; scrape < 200; ++scrape) {
    const std::uint64_t count = counter.value();
    const std::uint64_t observations = histogram.snapshot().count;
    EXPECT_GE(count, last_count);
    EXPECT_GE(observations, last_observations);
    last_count = count;
    last_observations = observations;
  }
  // Exact totals hold after the joins: 4 threads times 10,000 rounds. The last cumulative bucket
  // has no upper bound and so must equal the full count.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(counter.value(), 40'000u);
  EXPECT_EQ(histogram.snapshot().cumulative.back(), 40'000u);
}

}  // namespace
}  // namespace korvane
