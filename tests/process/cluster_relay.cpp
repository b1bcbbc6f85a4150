/*
 * Starts relays that share a database and a cluster secret, signs a client in across two of them,
 * and reads their metrics pages. A test builds its ClusterRelay objects first, then passes their
 * ports to the free functions, which hold no state of their own.
 */
#include "process/cluster_relay.hpp"

#include "support/echo_devices.hpp"
#include "support/eventually.hpp"
#include "support/metrics_page.hpp"
#include "support/sign_in_steps.hpp"
#include "support/test_device.hpp"

namespace korvane::testing {
namespace {

constexpr std::string_view hop_listener_line = "[relay] hop listening on http://127.0.0.1:";

}  // namespace

std::vector<std::string> cluster_environment(const std::string& database_uri) {
  return {"KORVANE_RELAY_BASE_URL=http://127.0.0.1", "KORVANE_RELAY_HTTP_BIND=127.0.0.1:0",
          "KORVANE_RELAY_ADMIN_BIND=127.0.0.1:0",    "KORVANE_RELAY_STORE=" + database_uri,
          "KORVANE_RELAY_CLUSTER_SECRET=" + cluster_secret, "KORVANE_RELAY_HOP_BIND=127.0.0.1:0"};
}

ClusterRelay::ClusterRelay(const std::string& database_uri) : process(cluster_environment(database_uri)) {
  port = process.port();
  admin = process.admin_port();
  // The system picks the hop port, so it is read from the line the relay prints. If the line has
  // not come after settle_time, hop stays 0 and construction still completes, so a caller that
  // needs the port has to check it.
  eventually([&] { return (hop = listening_port(process.output(), hop_listener_line)) != 0; }, settle_time);
}

std::string token_for_device(unsigned short client_port, unsigned short device_port, std::string_view device_id) {
  std::string pairing_code;
  {
    TestDevice pairing(device_port, device_id, echo_device_secret);
    pairing_code = pairing.pair();
  }
  const auto client = client_id_of(register_client(client_port, "cluster-client"));
  // Any sign-in step that fails gives an empty token, which callers assert on.
  if (!client) return {};
  const auto code = code_of(consent(client_port, *client, pairing_code, "cluster-client"));
  if (!code) return {};
  return access_token_of(redeem_code(client_port, *client, *code, "cluster-client")).value_or("");
}

bool holds_one_claimed_link(unsigned short admin) {
  const auto samples = scrape(admin);
  // With two links opened but one claim stored, 1 differs from 2 and the wait goes on.
  return samples.at("korvane_relay_device_links") == 1 &&
         samples.at(R"(korvane_relay_store_operations_total{operation="claim_device",result="ok"})") ==
             samples.at("korvane_relay_device_links_opened_total");
}

bhttp::request<bhttp::string_body> mcp_post(std::string_view body, std::string_view token, std::string_view session) {
  bhttp::request<bhttp::string_body> request{bhttp::verb::post, "/mcp", 11};
  request.set(bhttp::field::content_type, "application/json");
  request.set(bhttp::field::authorization, "Bearer " + std::string(token));
  if (!session.empty()) request.set("Mcp-Session-Id", session);
  request.body() = std::string(body);
  // Sets Content-Length from the body, so it comes after the body is assigned.
  request.prepare_payload();
  return request;
}

double sample(unsigned short admin, const std::string& series) {
  const auto samples = scrape(admin);
  const auto found = samples.find(series);
  return found == samples.end() ? -1 : found->second;
}

}  // namespace korvane::testing
