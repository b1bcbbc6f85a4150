#include "support/http_client.hpp"
#include "support/metrics_page.hpp"
#include "support/relay_process.hpp"
#include "support/test_device.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace korvane {
namespace {

namespace bhttp = boost::beast::http;

// More links than the relay has runtimes, one after the other, so that every runtime logs.
constexpr int flooding_links = 4;
// Each logs a line of some 60 bytes: far more than the pipe and the relay's log buffer hold.
constexpr int frames_per_link = 10'000;

TEST(UnreadLog, ARelayWhoseStandardErrorNobodyReadsKeepsAnswering) {
  testing::RelayProcess relay({"KORVANE_RELAY_BASE_URL=http://127.0.0.1", "KORVANE_RELAY_HTTP_BIND=127.0.0.1:0",
                               "KORVANE_RELAY_ADMIN_BIND=127.0.0.1:0"});
  const unsigned short port = relay.port();
  const unsigned short admin = relay.admin_port();
  ASSERT_NE(admin, 0) << relay.output();
  relay.stop_reading();

  std::vector<std::unique_ptr<testing::TestDevice>> devices;
  for (int i = 0; i < flooding_links; ++i) {
    devices.push_back(std::make_unique<testing::TestDevice>(port, "unread-log-" + std::to_string(i), "secret"));
  }
  // A frame that is not JSON is logged and ignored.
  for (int frame = 0; frame < frames_per_link; ++frame) {
    for (auto& device : devices) device->send("not json");
  }
  // Every frame before it was handled.
  for (auto& device : devices) EXPECT_FALSE(device->pair().empty());

  const auto asked = std::chrono::steady_clock::now();
  const testing::Reply health = testing::fetch(admin, bhttp::verb::get, "/healthz");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
  EXPECT_EQ(health.result(), bhttp::status::ok);
  EXPECT_EQ(health.body(), "ok");
  EXPECT_GT(testing::scrape(admin).at("korvane_relay_log_lines_dropped_total"), 0);
}

}  // namespace
}  // namespace korvane
