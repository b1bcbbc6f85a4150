#include "process/cluster_relay.hpp"
#include "support/echo_devices.hpp"
#include "support/eventually.hpp"
#include "support/http_client.hpp"
#include "support/postgres_server.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <future>
#include <memory>

namespace korvane {
namespace {

using namespace std::chrono_literals;
using testing::ClusterRelay;
namespace bhttp = boost::beast::http;

constexpr std::string_view moving_call =
    R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"recall","arguments":{"q":"moved"}}})";
constexpr std::string_view bridge_process = "bridge-process-1";
// Longer than a lookup of the registry takes, and well within the time a call waits for a device
// that moves.
constexpr auto device_away = 500ms;

enum class HolderEnd { drained, crashed };

// A device held by relay A, whose client calls through relay B. A goes away, the call reaches B
// while the device has no link anywhere, and the device links to B a moment later: the call waits
// for it and is answered by the device, in the session the client had.
void expect_the_call_to_wait_for_the_device(HolderEnd end) {
  const std::string database = testing::shared_postgres().new_database();
  auto holder = std::make_unique<ClusterRelay>(database);
  ClusterRelay front(database);
  const std::string device_id = end == HolderEnd::drained ? "drained-holder-device" : "crashed-holder-device";
  const std::string token = testing::token_for_device(front.port, holder->port, device_id);
  ASSERT_FALSE(token.empty());
  auto device = std::make_unique<testing::EchoDevices>(holder->port, device_id, std::string(bridge_process));
  ASSERT_TRUE(testing::eventually([&] { return testing::holds_one_claimed_link(holder->admin); }, testing::settle_time));
  const auto initialized = testing::initialize_with(front.port, token);
  ASSERT_EQ(initialized.result(), bhttp::status::ok) << initialized.body();
  const std::string session(initialized["mcp-session-id"]);

  if (end == HolderEnd::drained) {
    holder->process.signal(SIGTERM);
    ASSERT_EQ(holder->process.exit_status(), 0) << holder->process.output();
  } else {
    holder->process.kill();
  }
  device.reset();
  const auto called_at = std::chrono::steady_clock::now();
  auto answer = std::async(std::launch::async, [&] {
    return testing::exchange(front.port, testing::mcp_post(moving_call, token, session));
  });
  std::this_thread::sleep_for(device_away);
  device = std::make_unique<testing::EchoDevices>(front.port, device_id, std::string(bridge_process));

  const testing::Reply reply = answer.get();
  ASSERT_EQ(reply.result(), bhttp::status::ok) << reply.body();
  const auto body = boost::json::parse(reply.body());
  EXPECT_EQ(body.at("result").at("echo").at("arguments").at("q"), "moved") << reply.body();
  EXPECT_GE(std::chrono::steady_clock::now() - called_at, device_away);
  const auto frames = device->frames();
  EXPECT_EQ(std::count_if(frames.begin(), frames.end(),
                          [](const std::string& frame) { return frame.find(R"("tools/call")") != std::string::npos; }),
            1);
}

TEST(Cluster, ACallForADeviceWhoseRelayDrainedWaitsForItsNextLink) {
  expect_the_call_to_wait_for_the_device(HolderEnd::drained);
}

TEST(Cluster, ACallForADeviceWhoseRelayCrashedWaitsForItsNextLinkAndIsSentOnce) {
  expect_the_call_to_wait_for_the_device(HolderEnd::crashed);
}

}  // namespace
}  // namespace korvane
