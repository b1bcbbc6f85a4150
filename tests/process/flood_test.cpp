#include "support/eventually.hpp"
#include "support/http_client.hpp"
#include "support/relay_process.hpp"
#include "support/test_device.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korvane {
namespace {

namespace bhttp = boost::beast::http;
using testing::RelayProcess;

// Resident memory may grow by this much during a flood: far less than any of them took unbounded.
constexpr long flood_growth_kib = 8 * 1024;

bhttp::request<bhttp::string_body> device_handshake(const std::string& device_id, std::string_view address) {
  bhttp::request<bhttp::string_body> request{bhttp::verb::get, "/device", 11};
  request.set(bhttp::field::host, "127.0.0.1");
  request.set(bhttp::field::connection, "Upgrade");
  request.set(bhttp::field::upgrade, "websocket");
  request.set(bhttp::field::sec_websocket_version, "13");
  request.set(bhttp::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  request.set("X-Korvane-Device-Id", device_id);
  request.set(bhttp::field::authorization, "Bearer secret");
  request.set("X-Forwarded-For", address);
  return request;
}

class Floods : public ::testing::Test {
 protected:
  // Whether the relay's resident memory stayed within the bound since `before`.
  void expect_bounded_growth(long before) {
#ifdef KORVANE_SANITIZED
    (void)before;
    GTEST_SKIP() << "resident memory says nothing under a sanitizer";
#else
    EXPECT_LT(relay_.resident_kib() - before, flood_growth_kib);
#endif
  }

  RelayProcess relay_{{"KORVANE_RELAY_BASE_URL=http://relay.example", "KORVANE_RELAY_HTTP_BIND=127.0.0.1:0"}};
  unsigned short port_ = relay_.port();
};

TEST_F(Floods, PairingRequestsOnOneLink) {
  ASSERT_NE(port_, 0u);
  testing::TestDevice device(port_, "flooder", "secret");
  device.pair();
  const long before = relay_.resident_kib();
  for (int i = 0; i < 300'000; ++i) device.send(R"({"korvane_relay_control":"pair_start"})");
  device.close();
  // The link's end is logged once every frame before it was handled.
  ASSERT_TRUE(testing::eventually(
      [&] { return relay_.output().find("[relay] device flooder connection closed\n") != std::string::npos; },
      std::chrono::seconds(60)));
  expect_bounded_growth(before);
}

TEST_F(Floods, HandshakesWithLongDeviceIdsAreRefusedBeforeAnythingIsKept) {
  ASSERT_NE(port_, 0u);
  const long before = relay_.resident_kib();
  testing::Connection connection(port_);
  for (int i = 0; i < 5'000; ++i) {
    connection.send(device_handshake(std::to_string(i) + std::string(7'000, 'd'), "203.0.113.9"));
    const testing::Reply refused = connection.read_reply();
    ASSERT_EQ(refused.result_int(), 401u) << i;
    ASSERT_EQ(refused.body(), "X-Korvane-Device-Id is longer than 256 bytes");
  }
  expect_bounded_growth(before);
  // Nothing about them reached the log.
  EXPECT_EQ(relay_.output().find("ddd"), std::string::npos);
}

TEST_F(Floods, AnAddressBindsSixtyNewDeviceIdsAnHour) {
  ASSERT_NE(port_, 0u);
  const auto handshake = [&](const std::string& device_id, std::string_view address) {
    return testing::exchange(port_, device_handshake(device_id, address)).result_int();
  };
  for (int i = 0; i < 60; ++i) ASSERT_EQ(handshake("device-" + std::to_string(i), "2001:db8::1"), 101u) << i;
  const long before = relay_.resident_kib();
  for (int i = 60; i < 2'000; ++i) {
    ASSERT_EQ(handshake("device-" + std::to_string(i), i % 2 ? "2001:DB8::1" : "2001:0db8:0:0:0:0:0:1"), 429u) << i;
  }
  expect_bounded_growth(before);
  // A device already bound is never held back, and other addresses have their own count.
  EXPECT_EQ(handshake("device-0", "2001:db8::1"), 101u);
  EXPECT_EQ(handshake("device-new", "2001:db8::2"), 101u);
}

}  // namespace
}  // namespace korvane
