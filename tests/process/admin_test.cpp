/*
 * Starts real relay processes with a separate admin listener and checks over HTTP what each
 * listener answers. One test asks each port for the other's routes. The other scrapes the metrics
 * page before, during and after one device link, with exact counts that hold because each process
 * is fresh and sees just the traffic the test sends. Ports are read back from the running process,
 * so nothing can be asked before they are known.
 */
#include "support/http_client.hpp"
#include "support/metrics_page.hpp"
#include "support/relay_process.hpp"
#include "support/sign_in_steps.hpp"
#include "support/test_device.hpp"

#include <gtest/gtest.h>

#include <map>
#include <thread>

namespace korvane {
namespace {

using testing::RelayProcess;
namespace bhttp = boost::beast::http;

// Counters and the parts of histograms never fall from one scrape to the next.
void expect_no_counter_fell(const std::map<std::string, double>& earlier, const std::map<std::string, double>& later) {
  // The walk follows the earlier scrape: a series that first appears later is not compared, while
  // a counter that vanished makes `at` throw and fails the test.
  for (const auto& [series, value] : earlier) {
    // The match is on the whole key, labels included. korvane_relay_device_links matches no part
    // and may drop from 1 to 0; korvane_relay_device_links_opened_total is held to its old value
    // or more.
    const bool counts = series.find("_total") != std::string::npos || series.find("_bucket") != std::string::npos ||
                        series.find("_count") != std::string::npos || series.find("_sum") != std::string::npos;
    if (counts) {
      EXPECT_GE(later.at(series), value) << series;
    }
  }
}

// Port 0 has the system pick free ports, so relays running side by side do not collide.
const std::vector<std::string> with_admin_listener{"KORVANE_RELAY_BASE_URL=http://127.0.0.1",
                                                   "KORVANE_RELAY_HTTP_BIND=127.0.0.1:0",
                                                   "KORVANE_RELAY_ADMIN_BIND=127.0.0.1:0"};

TEST(Admin, TheOperatorsRoutesAreOnTheirOwnListenerOnly) {
  RelayProcess relay(with_admin_listener);
  const unsigned short port = relay.port();
  const unsigned short admin = relay.admin_port();
  ASSERT_NE(port, 0) << relay.output();
  // A zero port means no listener to talk to, so the test stops here and prints what the process
  // wrote.
  ASSERT_NE(admin, 0) << relay.output();
  for (const std::string_view path : {"/metrics", "/healthz", "/readyz"}) {
    EXPECT_EQ(testing::fetch(port, bhttp::verb::get, path).result(), bhttp::status::not_found) << path;
  }
  EXPECT_EQ(testing::fetch(admin, bhttp::verb::get, "/mcp").result(), bhttp::status::not_found);
  const auto health = testing::fetch(admin, bhttp::verb::get, "/healthz");
  EXPECT_EQ(health.result(), bhttp::status::ok);
  EXPECT_EQ(health.body(), "ok");
  const auto ready = testing::fetch(admin, bhttp::verb::get, "/readyz");
  EXPECT_EQ(ready.result(), bhttp::status::ok);
  const auto metrics = testing::fetch(admin, bhttp::verb::get, "/metrics");
  EXPECT_EQ(metrics.result(), bhttp::status::ok);
  EXPECT_EQ(metrics[bhttp::field::content_type], "text/plain; version=0.0.4; charset=utf-8");
}

TEST(Admin, MetricsFollowWhatHappensAndCountersNeverFall) {
  RelayProcess relay(with_admin_listener);
  const unsigned short port = relay.port();
  const unsigned short admin = relay.admin_port();
  ASSERT_NE(admin, 0) << relay.output();
  const auto scrape = [&] { return testing::scrape(admin); };
  const auto before = scrape();

  // This post without a token accounts for both the single auth challenge and the single 4xx on
  // /mcp expected below; another refused call here would change those numbers.
  EXPECT_EQ(testing::fetch(port, bhttp::verb::post, "/mcp").result(), bhttp::status::unauthorized);
  ASSERT_TRUE(testing::client_id_of(testing::register_client(port, "metrics-1")));
  // Held by pointer so that the device can be destroyed midway, while the relay keeps running.
  auto device = std::make_unique<testing::TestDevice>(port, "metrics-device", "secret");
  device->pair();
  const auto linked = scrape();
  EXPECT_EQ(linked.at("korvane_relay_device_links"), 1);
  EXPECT_EQ(linked.at("korvane_relay_device_links_opened_total"), 1);
  EXPECT_EQ(linked.at("korvane_relay_pairing_codes_issued_total"), 1);
  EXPECT_EQ(linked.at("korvane_relay_auth_challenges_total"), 1);
  EXPECT_EQ(linked.at("korvane_relay_registrations_total{result=\"accepted\"}"), 1);
  EXPECT_EQ(linked.at("korvane_relay_registered_clients{family=\"other\"}"), 1);
  EXPECT_EQ(linked.at("korvane_relay_http_requests_total{route=\"/mcp\",status_class=\"4xx\"}"), 1);
  EXPECT_EQ(linked.at("korvane_relay_http_requests_total{route=\"/device\",status_class=\"1xx\"}"), 1);
  EXPECT_EQ(linked.at("korvane_relay_build_info{version=\"0.1.0\"}"), 1);
  EXPECT_GT(linked.at("korvane_relay_resident_memory_bytes"), 0);
  EXPECT_GT(linked.at("korvane_relay_open_fds"), 0);
  EXPECT_EQ(linked.at("korvane_relay_log_lines_dropped_total"), 0);

  device->close();
  device.reset();
  std::map<std::string, double> after;
  // The relay learns of the closing on its own time, hence the polling: up to 100 scrapes with 20
  // ms pauses, about two seconds. If the link count stays up, the last scrape fails the check
  // after the loop.
  for (int attempt = 0; attempt < 100; ++attempt) {
    after = scrape();
    if (after.at("korvane_relay_device_links") == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(after.at("korvane_relay_device_links"), 0);
  EXPECT_EQ(after.at("korvane_relay_device_links_closed_total{reason=\"device_closed\"}"), 1);

  expect_no_counter_fell(before, linked);
  expect_no_counter_fell(linked, after);
}

}  // namespace
}  // namespace korvane
