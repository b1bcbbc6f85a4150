#pragma once

#include "support/http_client.hpp"
#include "support/relay_process.hpp"

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::testing {

// Three relay processes and a database share the machine with the rest of the suite, sanitizers
// included: what they do in the background is given time.
inline constexpr std::chrono::seconds settle_time{15};
inline const std::string cluster_secret = "the secret every relay of this address shares";
inline constexpr std::string_view initialize_call =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},)"
    R"("clientInfo":{"name":"test","version":"1"}}})";

// The environment of a relay of the address whose records are in the database at `database_uri`.
std::vector<std::string> cluster_environment(const std::string& database_uri);

// A relay of the address whose listeners are all up.
struct ClusterRelay {
  explicit ClusterRelay(const std::string& database_uri);

  RelayProcess process;
  unsigned short port = 0;
  unsigned short admin = 0;
  unsigned short hop = 0;
};

// The token of a client that signs in through one relay for a device paired through another.
std::string token_for_device(unsigned short client_port, unsigned short device_port, std::string_view device_id);

// Once the relay holds one device's link and has told the others so, which follows the link.
bool holds_one_claimed_link(unsigned short admin);

// A POST to /mcp with the bearer token, and the session when one is given.
bhttp::request<bhttp::string_body> mcp_post(std::string_view body, std::string_view token,
                                            std::string_view session = {});

// A series of the relay's metrics, or -1 when its page has none of that name.
double sample(unsigned short admin, const std::string& series);

}  // namespace korvane::testing
