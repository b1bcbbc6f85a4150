#include "http/hop_signature.hpp"
#include "support/echo_devices.hpp"
#include "support/eventually.hpp"
#include "support/http_client.hpp"
#include "support/metrics_page.hpp"
#include "support/postgres_server.hpp"
#include "support/relay_process.hpp"
#include "support/scratch_directory.hpp"
#include "support/sign_in_steps.hpp"
#include "support/test_device.hpp"
#include "util/cluster_keys.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

namespace korvane {
namespace {

namespace bhttp = boost::beast::http;
using testing::RelayProcess;

// Three relay processes and a database share the machine with the rest of the suite, sanitizers
// included: what they do in the background is given time.
constexpr std::chrono::seconds settle_time{15};
const std::string cluster_secret = "the secret every relay of this address shares";
constexpr std::string_view hop_listener_line = "[relay] hop listening on http://127.0.0.1:";
constexpr std::string_view initialize_call =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},)"
    R"("clientInfo":{"name":"test","version":"1"}}})";
constexpr std::string_view never_answers_call =
    R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"never_answers"}})";

std::vector<std::string> cluster_environment(const std::string& database_uri) {
  return {"KORVANE_RELAY_BASE_URL=http://127.0.0.1", "KORVANE_RELAY_HTTP_BIND=127.0.0.1:0",
          "KORVANE_RELAY_ADMIN_BIND=127.0.0.1:0",    "KORVANE_RELAY_STORE=" + database_uri,
          "KORVANE_RELAY_CLUSTER_SECRET=" + cluster_secret, "KORVANE_RELAY_HOP_BIND=127.0.0.1:0"};
}

// A relay of the address whose listeners are all up.
struct ClusterRelay {
  explicit ClusterRelay(const std::string& database_uri) : process(cluster_environment(database_uri)) {
    port = process.port();
    admin = process.admin_port();
    testing::eventually([&] { return (hop = testing::listening_port(process.output(), hop_listener_line)) != 0; },
                        settle_time);
  }

  RelayProcess process;
  unsigned short port = 0;
  unsigned short admin = 0;
  unsigned short hop = 0;
};

bhttp::request<bhttp::string_body> mcp_post(std::string_view body, std::string_view token,
                                            std::string_view session = {}) {
  bhttp::request<bhttp::string_body> request{bhttp::verb::post, "/mcp", 11};
  request.set(bhttp::field::content_type, "application/json");
  request.set(bhttp::field::authorization, "Bearer " + std::string(token));
  if (!session.empty()) request.set("Mcp-Session-Id", session);
  request.body() = std::string(body);
  request.prepare_payload();
  return request;
}

// The token of a client that signs in through one relay for a device paired through another.
std::string token_for(unsigned short client_port, unsigned short device_port, std::string_view device_id) {
  std::string pairing_code;
  {
    testing::TestDevice pairing(device_port, device_id, testing::echo_device_secret);
    pairing_code = pairing.pair();
  }
  const auto client = testing::client_id_of(testing::register_client(client_port, "cluster-client"));
  if (!client) return {};
  const auto code = testing::code_of(testing::consent(client_port, *client, pairing_code, "cluster-client"));
  if (!code) return {};
  return testing::access_token_of(testing::redeem_code(client_port, *client, *code, "cluster-client")).value_or("");
}

double sample(unsigned short admin, const std::string& series) {
  const auto samples = testing::scrape(admin);
  const auto found = samples.find(series);
  return found == samples.end() ? -1 : found->second;
}

// Once the relay holds one device's link and has told the others so, which follows the link.
bool claimed(unsigned short admin) {
  const auto samples = testing::scrape(admin);
  return samples.at("korvane_relay_device_links") == 1 &&
         samples.at(R"(korvane_relay_store_operations_total{operation="claim_device",result="ok"})") ==
             samples.at("korvane_relay_device_links_opened_total");
}

TEST(Cluster, ACallThroughAnyRelayIsCarriedOutByTheRelayThatHoldsTheDevice) {
  const std::string database = testing::shared_postgres().new_database();
  ClusterRelay holder(database);
  ClusterRelay front(database);
  ASSERT_NE(holder.hop, 0) << holder.process.output();
  ASSERT_NE(front.hop, 0) << front.process.output();

  const std::string token = token_for(front.port, holder.port, "cluster-device");
  ASSERT_FALSE(token.empty());
  testing::EchoDevices device(holder.port, "cluster-device");
  ASSERT_TRUE(testing::eventually([&] { return claimed(holder.admin); }, settle_time));

  const auto initialized = testing::initialize_with(front.port, token);
  ASSERT_EQ(initialized.result(), bhttp::status::ok) << initialized.body();
  const std::string session(initialized["mcp-session-id"]);
  EXPECT_NE(initialized.body().find("echo-device"), std::string::npos) << initialized.body();
  const auto called = testing::exchange(
      front.port, mcp_post(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"recall"}})", token,
                           session));
  ASSERT_EQ(called.result(), bhttp::status::ok);
  EXPECT_EQ(boost::json::parse(called.body()).at("result").at("echo").at("name"), "recall");

  EXPECT_EQ(sample(holder.admin, "korvane_relay_device_links"), 1);
  EXPECT_EQ(sample(front.admin, "korvane_relay_device_links"), 0);
  EXPECT_EQ(sample(front.admin, R"(korvane_relay_hop_requests_sent_total{result="answered"})"), 2);
  EXPECT_EQ(sample(holder.admin, R"(korvane_relay_hop_requests_received_total{result="trusted"})"), 2);
  EXPECT_EQ(sample(holder.admin, R"(korvane_relay_mcp_calls_total{outcome="device",method_group="tools"})"), 1);
  EXPECT_EQ(sample(front.admin, R"(korvane_relay_mcp_calls_total{outcome="device",method_group="tools"})"), 0);
}

TEST(Cluster, AHolderThatDiesDuringACallLeavesTheMayHaveRunAnswerAndNoSecondSend) {
  const std::string database = testing::shared_postgres().new_database();
  auto holder = std::make_unique<ClusterRelay>(database);
  ClusterRelay front(database);
  const std::string token = token_for(front.port, holder->port, "dying-holder-device");
  ASSERT_FALSE(token.empty());
  testing::EchoDevices device(holder->port, "dying-holder-device");
  ASSERT_TRUE(testing::eventually([&] { return claimed(holder->admin); }, settle_time));
  const auto initialized = testing::initialize_with(front.port, token);
  ASSERT_EQ(initialized.result(), bhttp::status::ok) << initialized.body();

  auto answer = std::async(std::launch::async, [&] {
    return testing::exchange(front.port, mcp_post(never_answers_call, token, initialized["mcp-session-id"]));
  });
  ASSERT_TRUE(testing::eventually([&] { return device.frames().size() == 2; }, settle_time))
      << device.frames().size() << " frames after " << initialized.body();
  holder->process.kill();
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto reply = answer.get();
  ASSERT_EQ(reply.result(), bhttp::status::ok);
  const auto body = boost::json::parse(reply.body());
  EXPECT_EQ(body.at("id"), 7);
  EXPECT_TRUE(std::string_view(body.at("result").at("structuredContent").at("hint").as_string())
                  .ends_with(" This call may already have run on that computer, so check before trying it again."))
      << reply.body();
  EXPECT_EQ(sample(front.admin, R"(korvane_relay_hop_requests_sent_total{result="lost"})"), 1);
  EXPECT_EQ(device.frames().size(), 2u);
}

// Sends `failures` requests with tokens nobody issued, each with the hop header `signed_by` gives,
// to the hop listener from one address; the status of the request after them.
unsigned hop_status_after_failures(unsigned short hop_port, std::string_view address, int failures,
                                   const std::function<std::string(const std::string& body)>& signed_by) {
  testing::Connection connection(hop_port);
  const auto attempt = [&](int i) {
    auto request = mcp_post(initialize_call, "kvat_guess" + std::to_string(i));
    request.set("X-Forwarded-For", address);
    request.set(http::hop_header, signed_by(request.body()));
    connection.send(request);
    return connection.read_reply().result_int();
  };
  for (int i = 0; i < failures; ++i) {
    if (attempt(i) != 401) return 0;
  }
  return attempt(failures);
}

TEST(Cluster, AHopSignatureThatDoesNotHoldHasNoEffect) {
  const std::string database = testing::shared_postgres().new_database();
  ClusterRelay relay(database);
  ASSERT_NE(relay.hop, 0) << relay.process.output();
  const ClusterKey hop_key = derive_cluster_key(cluster_secret, hop_key_label);
  const auto now = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const ClusterKey other_key = derive_cluster_key(std::string(32, 'x'), hop_key_label);

  const struct {
    std::string_view address;
    std::function<std::string(const std::string&)> signature;
    unsigned status_after_3000_failures;
  } cases[] = {
      {"203.0.113.10", [&](const std::string& body) { return http::sign_hop(hop_key, now(), "203.0.113.10", body); },
       401},
      {"203.0.113.11",
       [&](const std::string& body) { return http::sign_hop(hop_key, now() - 31, "203.0.113.11", body); }, 429},
      {"203.0.113.12", [&](const std::string& body) { return http::sign_hop(other_key, now(), "203.0.113.12", body); },
       429},
      {"203.0.113.14", [](const std::string&) { return std::string("v1;t=0;s=") + std::string(64, '0'); }, 429},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hop_status_after_failures(relay.hop, c.address, 3'000, c.signature), c.status_after_3000_failures)
        << c.address;
  }
  EXPECT_EQ(sample(relay.admin, R"(korvane_relay_hop_requests_received_total{result="trusted"})"), 3'001);
  EXPECT_EQ(sample(relay.admin, R"(korvane_relay_hop_requests_received_total{result="untrusted"})"), 3 * 3'001);
}

TEST(Cluster, ADatabaseThatCannotBeReachedRefusesTheStartWithOneLine) {
  testing::ScratchDirectory scratch;
  const std::string uri = "postgresql:///korvane?host=" + scratch.path().string() + "&user=relay&password=hunter2";
  RelayProcess relay(cluster_environment(uri));
  EXPECT_EQ(relay.exit_status(), 1);
  const std::string output = relay.all_output();
  EXPECT_TRUE(output.starts_with("Error: \"the PostgreSQL database cannot be used: the database is unreachable: "))
      << output;
  EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
  EXPECT_EQ(output.find("hunter2"), std::string::npos) << output;
}

}  // namespace
}  // namespace korvane
