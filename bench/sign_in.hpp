#pragma once

#include "support/http_client.hpp"

#include <string>
#include <utility>
#include <vector>

namespace korvane::bench {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A hosted client that went through the whole OAuth flow for one device.
struct Connected {
  std::string token;
  std::string session;
};

testing::Reply send(testing::Connection& connection, boost::beast::http::verb method, std::string_view target,
                    const Headers& headers, std::string body, std::string_view content_type);

// Registration, consent with the device's pairing code and the token exchange, each flow from its
// own forwarded address (number `index`) so that the per-address limits never stop a set-up.
std::string sign_in(testing::Connection& connection, const std::string& pairing_code, std::size_t index);
// The first step of a sign-in: the client's registration; its id.
std::string register_client(testing::Connection& connection, std::size_t index);
// The rest of a sign-in: consent for the registered client, then the token exchange; the access token.
std::string consent_and_exchange(testing::Connection& connection, const std::string& client_id,
                                 const std::string& pairing_code, std::size_t index);

// An answered "initialize"; the new session's id.
std::string start_session(testing::Connection& connection, const std::string& token);

// Signs in one client per pairing code (client k from address first_index + k).
std::vector<Connected> sign_in_all(unsigned short port, const std::vector<std::string>& codes, std::size_t first_index,
                                   bool with_session);

}  // namespace korvane::bench
