#pragma once

#include "support/http_client.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::testing {

// The steps of a client's sign-in, each sent from the given forwarded address so that a test picks
// which per-address limits it meets.
inline constexpr std::string_view sign_in_redirect = "http://127.0.0.1:9/cb";
inline constexpr std::string_view sign_in_verifier = "test-verifier-test-verifier-test-verifier-0";

using ClientRequest = bhttp::request<bhttp::string_body>;

ClientRequest registration(std::string_view address);
ClientRequest consent_form(std::string_view client_id, std::string_view pairing_code, std::string_view address);
ClientRequest code_redemption(std::string_view client_id, std::string_view code, std::string_view address);
// GET /authorize for the client, as its user's browser would open it.
ClientRequest consent_page(std::string_view client_id);
// "initialize" on /mcp with the access token.
ClientRequest initialize_request(std::string_view access_token);

// Each step as one request on a fresh connection, so that a test decides what each answer means.
Reply register_client(unsigned short port, std::string_view address);
Reply consent(unsigned short port, std::string_view client_id, std::string_view pairing_code,
              std::string_view address);
Reply redeem_code(unsigned short port, std::string_view client_id, std::string_view code, std::string_view address);
Reply open_consent_page(unsigned short port, std::string_view client_id);
Reply initialize_with(unsigned short port, std::string_view access_token);

// What a step's answer carried, when it was the success of that step.
std::optional<std::string> client_id_of(const Reply& registered);
std::optional<std::string> code_of(const Reply& consented);
std::optional<std::string> access_token_of(const Reply& redeemed);

// Sign-ins over a keep-alive connection, as the benchmarks set up their clients; client number
// `index` comes from a forwarded address of its own, so that the per-address limits never stop a
// set-up. Each throws when a step is refused.

// The registration; the client's id.
std::string register_client(Connection& connection, std::size_t index);
// Consent for the registered client, then the token exchange; the access token.
std::string consent_and_exchange(Connection& connection, std::string_view client_id, std::string_view pairing_code,
                                 std::size_t index);
// The whole sign-in; the access token.
std::string sign_in(Connection& connection, std::string_view pairing_code, std::size_t index);
// An answered "initialize"; the new session's id.
std::string start_session(Connection& connection, std::string_view access_token);

// A hosted client that went through the whole sign-in for one device.
struct Connected {
  std::string token;
  std::string session;
};

// Signs in one client per pairing code (client k as number first_index + k).
std::vector<Connected> sign_in_all(unsigned short port, const std::vector<std::string>& codes, std::size_t first_index,
                                   bool with_session);

}  // namespace korvane::testing
