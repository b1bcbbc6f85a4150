// Measures the relay against its floor in one run and prints one table (rows; bench/run adds the
// header): forwarded tools/call throughput and latency through the relay against a minimal
// two-hop forwarder to the same kind of echo device, the invalid-token path against discovery
// documents, and offline tools/list answers.
//   bench_relay [DEVICES]   (default 1500; each device carries 18 calls, under its burst window)
#include "echo_devices.hpp"
#include "load.hpp"
#include "relay_process.hpp"

#include "support/http_client.hpp"
#include "util/base64url.hpp"
#include "util/crypto.hpp"

#include <boost/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace korvane;
using namespace korvane::bench;
namespace bhttp = boost::beast::http;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr std::size_t unloaded_devices = 20;
constexpr std::size_t calls_per_device = 15;  // stays under the 20-per-10-seconds burst window with the initialize
constexpr std::size_t loaded_connections = 64;
constexpr std::chrono::seconds phase_limit{60};
constexpr std::string_view redirect_uri = "http://127.0.0.1:9/callback";
constexpr std::string_view verifier = "bench-verifier-bench-verifier-bench-verifier";
constexpr std::string_view initialize =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},)"
    R"("clientInfo":{"name":"bench","version":"1"}}})";
constexpr std::string_view tool_call =
    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"recall","arguments":{"query":"bench"}}})";
constexpr std::string_view tool_list = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})";

struct Connected {
  std::string token;
  std::string session;
};

testing::Reply send(testing::Connection& connection, bhttp::verb method, std::string_view target, const Headers& headers,
                    std::string body, std::string_view content_type) {
  bhttp::request<bhttp::string_body> request{method, target, 11};
  request.set(bhttp::field::host, "127.0.0.1");
  for (const auto& [name, value] : headers) request.set(name, value);
  if (!content_type.empty()) request.set(bhttp::field::content_type, content_type);
  request.body() = std::move(body);
  request.prepare_payload();
  connection.send(request);
  return connection.read_reply();
}

// A hosted client's whole sign-in for one device, each from its own forwarded address.
std::string sign_in(testing::Connection& connection, const std::string& pairing_code, std::size_t index) {
  const Headers from{{"X-Forwarded-For", "bench-client-" + std::to_string(index)}};
  const auto registered = send(connection, bhttp::verb::post, "/register", from,
                               R"({"redirect_uris":[")" + std::string(redirect_uri) + R"("]})", "application/json");
  const std::string client_id = boost::json::value_to<std::string>(boost::json::parse(registered.body()).at("client_id"));
  const std::string challenge = base64url_encode(sha256(verifier));
  const auto redirected =
      send(connection, bhttp::verb::post, "/authorize", from,
           "pairing_code=" + pairing_code + "&client_id=" + client_id + "&redirect_uri=http%3A%2F%2F127.0.0.1%3A9%2Fcallback" +
               "&code_challenge=" + challenge,
           "application/x-www-form-urlencoded");
  const std::string location(redirected[bhttp::field::location]);
  const std::string code = location.substr(location.find("code=") + 5);
  const auto issued = send(connection, bhttp::verb::post, "/token", from,
                           "grant_type=authorization_code&code=" + code + "&client_id=" + client_id +
                               "&redirect_uri=http%3A%2F%2F127.0.0.1%3A9%2Fcallback&code_verifier=" + std::string(verifier),
                           "application/x-www-form-urlencoded");
  return boost::json::value_to<std::string>(boost::json::parse(issued.body()).at("access_token"));
}

std::string start_session(testing::Connection& connection, const std::string& token) {
  const auto reply = send(connection, bhttp::verb::post, "/mcp", {{"Authorization", "Bearer " + token}},
                          std::string(initialize), "application/json");
  return std::string(reply["mcp-session-id"]);
}

std::vector<Connected> sign_in_all(unsigned short port, const std::vector<std::string>& codes, std::size_t first_index,
                                   bool with_session) {
  testing::Connection connection(port);
  std::vector<Connected> clients;
  for (std::size_t i = 0; i < codes.size(); ++i) {
    Connected client{sign_in(connection, codes[i], first_index + i), ""};
    if (with_session) client.session = start_session(connection, client.token);
    clients.push_back(std::move(client));
  }
  return clients;
}

RequestMaker mcp_calls(const std::vector<Connected>& clients, std::size_t first, std::size_t count, std::string_view body) {
  return [&clients, first, count, body](std::size_t k) {
    const Connected& client = clients[first + k % count];
    return post_request("/mcp", {{"Authorization", "Bearer " + client.token}, {"Mcp-Session-Id", client.session}}, body);
  };
}

void row(const char* figure, double relay, double baseline, const char* baseline_name) {
  std::printf("| %s | %.1f | %.1f (%s) | %.2f |\n", figure, relay, baseline, baseline_name, relay / baseline);
}

void check(const LoadResult& result, const char* phase) {
  if (result.failures != 0) std::fprintf(stderr, "%s: %zu of %zu answers were not as expected\n", phase, result.failures, result.requests);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t loaded_devices = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1500;
  const std::size_t offline_devices = loaded_devices / 3;
  const auto relay = ServerProcess::relay(RELAY_SERVER_BINARY);
  const auto floor = ServerProcess::with_port_argument(FLOOR_SERVER_BINARY);

  EchoDevices online(relay.port(), "online", unloaded_devices + loaded_devices, true);
  EchoDevices away(relay.port(), "away", offline_devices, true);
  EchoDevices floor_device(floor.port(), "floor", 1, false);
  const auto clients = sign_in_all(relay.port(), online.pairing_codes(), 0, true);
  auto absent = sign_in_all(relay.port(), away.pairing_codes(), clients.size(), false);
  away.disconnect();
  {
    testing::Connection connection(relay.port());
    for (auto& client : absent) client.session = start_session(connection, client.token);
  }

  const auto floor_call = [](std::size_t) { return post_request("/mcp", {}, tool_call); };
  const std::size_t unloaded_calls = unloaded_devices * calls_per_device;
  const std::size_t loaded_calls = loaded_devices * calls_per_device;

  const auto relay_unloaded = run_load(relay.port(), 1, unloaded_calls, mcp_calls(clients, 0, unloaded_devices, tool_call), 200, phase_limit);
  const auto floor_unloaded = run_load(floor.port(), 1, unloaded_calls, floor_call, 200, phase_limit);
  const auto relay_loaded = run_load(relay.port(), loaded_connections, loaded_calls,
                                     mcp_calls(clients, unloaded_devices, loaded_devices, tool_call), 200, phase_limit);
  const auto floor_loaded = run_load(floor.port(), loaded_connections, loaded_calls, floor_call, 200, phase_limit);
  const auto offline = run_load(relay.port(), loaded_connections, offline_devices * calls_per_device,
                                mcp_calls(absent, 0, absent.size(), tool_list), 200, phase_limit);
  const auto invalid = run_load(relay.port(), loaded_connections, 1'000'000, [](std::size_t k) {
    return post_request("/mcp", {{"Authorization", "Bearer kvat_invalid"}, {"X-Forwarded-For", "abuse-" + std::to_string(k)}}, tool_call);
  }, 401, std::chrono::seconds(3));
  const auto discovery = run_load(relay.port(), loaded_connections, 1'000'000, [](std::size_t) {
    return std::string("GET /.well-known/oauth-authorization-server HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  }, 200, std::chrono::seconds(3));

  for (const auto& [result, phase] : {std::pair{&relay_unloaded, "relay unloaded"}, {&floor_unloaded, "floor unloaded"},
                                      {&relay_loaded, "relay loaded"}, {&floor_loaded, "floor loaded"},
                                      {&offline, "offline tools/list"}, {&invalid, "invalid tokens"}, {&discovery, "discovery"}}) {
    check(*result, phase);
  }
  row("forwarded tools/call, requests/s (64 connections)", relay_loaded.per_second(), floor_loaded.per_second(), "floor");
  row("forwarded tools/call p50 under load, ms", relay_loaded.percentile_ms(0.5), floor_loaded.percentile_ms(0.5), "floor");
  row("forwarded tools/call p99 under load, ms", relay_loaded.percentile_ms(0.99), floor_loaded.percentile_ms(0.99), "floor");
  row("forwarded tools/call p50 unloaded (1 connection), ms", relay_unloaded.percentile_ms(0.5), floor_unloaded.percentile_ms(0.5), "floor");
  row("invalid-token 401 answers, requests/s", invalid.per_second(), discovery.per_second(), "discovery document");
  std::printf("| offline tools/list answers (14-tool snapshot), requests/s | %.1f | — | — |\n", offline.per_second());
  return 0;
}
