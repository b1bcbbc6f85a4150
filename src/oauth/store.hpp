#pragma once

#include "oauth/records.hpp"
#include "relay/state.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korvane {

inline constexpr std::string_view access_token_prefix = "kvat_";
inline constexpr std::chrono::seconds pairing_lifetime{600};
inline constexpr std::chrono::seconds authorization_code_lifetime{60};
inline constexpr std::chrono::seconds access_token_lifetime{2'592'000};
inline constexpr std::size_t clients_per_family = 1'500;
inline constexpr std::size_t clients_in_all = 5'000;
inline constexpr std::size_t client_name_characters = 100;
inline constexpr std::string_view default_client_name = "MCP client";
// How often, at most, an insertion also drops the expired pairings or codes of its map.
inline constexpr std::chrono::seconds expired_credential_sweep_interval{60};

// "ABCDE-FGHJK": the last ten characters of a fresh ULID (50 secure random bits), in two groups.
std::string generate_pairing_code();
// The ASCII letters and digits of what the user typed, upper-cased: the key of a pairing.
std::string normalize_pairing_code(std::string_view typed);
// Orders clients by recency; each call returns a new, larger number.
std::uint64_t next_tick();

struct ClientInfo {
  std::string client_name;
  std::vector<std::string> redirect_uris;
};

std::string register_client(const RelayState& state, const std::optional<std::string>& client_name,
                            std::vector<std::string> redirect_uris);
// Finding a client marks it recently used.
std::optional<ClientInfo> client(const RelayState& state, std::string_view client_id);

std::string create_pairing(const RelayState& state, const DeviceIdent& ident);

// Redeems a pairing code (consumed whatever the outcome) for a new authorization code.
std::optional<std::string> authorize(const RelayState& state, std::string_view typed_code, std::string client_id,
                                     std::string redirect_uri, std::string code_challenge);

enum class TokenRefusal { invalid_grant, verifier_mismatch };
struct IssuedToken {
  std::string access_token;
};

// Exchanges an authorization code (consumed whatever the outcome) for an access token.
std::variant<IssuedToken, TokenRefusal> token(const RelayState& state, std::string_view code,
                                              const std::string* client_id, const std::string* redirect_uri,
                                              std::string_view code_verifier);

std::optional<Grant> introspect(const RelayState& state, std::string_view access_token);

}  // namespace korvane
