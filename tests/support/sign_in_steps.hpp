#pragma once

#include "support/http_client.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace korvane::testing {

// The steps of a client's sign-in against a relay process, each one request on a fresh connection
// from the given forwarded address, so that a test decides what each answer means.
inline constexpr std::string_view sign_in_redirect = "http://127.0.0.1:9/cb";
inline constexpr std::string_view sign_in_verifier = "test-verifier-test-verifier-test-verifier-0";

Reply register_client(unsigned short port, std::string_view address);
Reply consent(unsigned short port, std::string_view client_id, std::string_view pairing_code,
              std::string_view address);
Reply redeem_code(unsigned short port, std::string_view client_id, std::string_view code, std::string_view address);
// GET /authorize for the client, as its user's browser would open it.
Reply open_consent_page(unsigned short port, std::string_view client_id);
// "initialize" on /mcp with the access token.
Reply initialize_with(unsigned short port, std::string_view access_token);

// What a step's answer carried, when it was the success of that step.
std::optional<std::string> client_id_of(const Reply& registered);
std::optional<std::string> code_of(const Reply& consented);
std::optional<std::string> access_token_of(const Reply& redeemed);

}  // namespace korvane::testing
