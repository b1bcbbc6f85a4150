#pragma once

#include "records/relay_scope.hpp"
#include "util/clock.hpp"
#include "util/crypto.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvane {

// Who an authenticated device is; copied into its pairings, codes and grants.
struct DeviceIdent {
  std::string account;
  std::string device_id;
  std::string device_name;
};

// What an access token grants.
struct Grant {
  std::string connection;
  std::string account;
  std::string device_id;
  std::string device_name;
  std::string client_name;
  RelayScope scope;
  bool approved = false;
  bool live = false;
  bool blocked = false;
};

struct ClientRecord {
  std::string client_name;
  std::vector<std::string> redirect_uris;
  std::uint64_t last_used = 0;
  std::uint8_t family = 255;
  // Whether a token was ever issued to it: registrations that never led to one are evicted first.
  bool obtained_token = false;
};

struct PairingRecord {
  DeviceIdent ident;
  Instant expires;
};

struct AuthCodeRecord {
  std::string client_id;
  DeviceIdent ident;
  std::string redirect_uri;
  std::string code_challenge;
  Instant expires;
  // Once redeemed, the token it gave, remembered so that a replay of the code revokes it.
  std::optional<Sha256Digest> issued_token;
};

struct TokenRecord {
  Grant grant;
  Instant expires;
};

// A client as registration hands it to the store: its name already cut to length, its family
// already worked out from its first redirect URI.
struct NewClient {
  std::string client_name;
  std::vector<std::string> redirect_uris;
  std::uint8_t family = 255;
};

struct ClientInfo {
  std::string client_name;
  std::vector<std::string> redirect_uris;
};

// What a consent hands over for a new authorization code.
struct CodeRequest {
  std::string typed_pairing_code;
  std::string client_id;
  std::string redirect_uri;
  std::string code_challenge;
};

// What a token request presents, and the access token (by digest) to issue if it holds.
struct CodeExchange {
  std::string code;
  std::optional<std::string> client_id;
  std::optional<std::string> redirect_uri;
  // base64url of the SHA-256 of the code verifier; nothing when the verifier is not one
  std::optional<std::string> verifier_challenge;
  Sha256Digest token_digest{};
  std::string connection;  // the id of the new grant
};

enum class TokenRefusal { invalid_grant, verifier_mismatch };

// What binding a device id to a secret found.
enum class DeviceBinding {
  known,         // the id was bound to this secret before
  bound_now,     // the id was free and is now bound to this secret
  other_secret,  // the id is bound to another secret
  not_bound,     // the id was free, but binding a new id was not allowed
};

// A device's last "initialize" and full "tools/list" results, kept for when it is away: the JSON
// texts, parsed only when one is served.
struct SavedAnswers {
  std::optional<std::string> initialize_result;
  std::optional<std::string> tools_result;
};

}  // namespace korvane
