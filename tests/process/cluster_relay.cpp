#include "process/cluster_relay.hpp"

#include "support/eventually.hpp"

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
  eventually([&] { return (hop = listening_port(process.output(), hop_listener_line)) != 0; }, settle_time);
}

bhttp::request<bhttp::string_body> mcp_post(std::string_view body, std::string_view token, std::string_view session) {
  bhttp::request<bhttp::string_body> request{bhttp::verb::post, "/mcp", 11};
  request.set(bhttp::field::content_type, "application/json");
  request.set(bhttp::field::authorization, "Bearer " + std::string(token));
  if (!session.empty()) request.set("Mcp-Session-Id", session);
  request.body() = std::string(body);
  request.prepare_payload();
  return request;
}

}  // namespace korvane::testing
