#include "support/grants.hpp"

#include "oauth/store.hpp"
#include "util/base64url.hpp"
#include "util/crypto.hpp"
#include "util/ulid.hpp"

#include <stdexcept>

namespace korvane::testing {

std::string connect_client(const RelayState& state, const std::string& device_id) {
  const std::string verifier = "verifier-" + new_ulid();
  const std::string client_id = "client", redirect = "http://127.0.0.1/cb";
  const std::string pairing = create_pairing(state, DeviceIdent{device_id, device_id, "Your computer"});
  const auto code = authorize(state, pairing, client_id, redirect, base64url_encode(sha256(verifier)));
  const auto issued = token(state, *code, &client_id, &redirect, verifier);
  if (!std::holds_alternative<IssuedToken>(issued)) throw std::runtime_error("no token");
  return std::get<IssuedToken>(issued).access_token;
}

std::string token_for_grant(const RelayState& state, const Grant& grant) {
  const std::string access_token = std::string(access_token_prefix) + new_ulid();
  const Instant expires = state.clock->now() + access_token_lifetime;
  std::lock_guard lock(state.backend->mem.mutex);
  state.backend->mem.tokens.insert_or_assign(sha256(access_token), MemToken{grant, expires});
  return access_token;
}

}  // namespace korvane::testing
