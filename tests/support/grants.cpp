/*
 * Gets access tokens for tests by calling the state's back end directly, with no HTTP involved,
 * and looks up what the back end holds for them. Tokens are stored and looked up by their SHA-256
 * digest, so the text a function returns is the caller's only copy.
 */
#include "support/grants.hpp"

#include "support/await.hpp"
#include "util/base64url.hpp"
#include "util/crypto.hpp"
#include "util/ulid.hpp"

#include <stdexcept>

namespace korvane::testing {

std::string pairing_code_for(const RelayState& state, const std::string& device_id) {
  return await(state.backend->create_pairing(DeviceIdent{device_id, device_id, "Your computer"}, state.clock->now()));
}

std::string connect_client(const RelayState& state, const std::string& device_id) {
  const std::string verifier = "verifier-" + new_ulid();
  const std::string client_id = "client", redirect = "http://127.0.0.1/cb";
  const Instant now = state.clock->now();
  // The challenge sent here is the encoded digest of the verifier. The exchange below repeats it
  // along with the same client id and redirect address, so both steps describe one client.
  const auto code = await(state.backend->authorize(
      CodeRequest{pairing_code_for(state, device_id), client_id, redirect, base64url_encode(sha256(verifier))}, now));
  // Throwing ends the test here, as there is no token to return.
  if (!code) throw std::runtime_error("no code");
  const std::string access_token = std::string(access_token_prefix) + new_ulid();
  const auto grant = await(state.backend->exchange_code(CodeExchange{.code = *code,
                                                                     .client_id = client_id,
                                                                     .redirect_uri = redirect,
                                                                     .verifier_challenge = base64url_encode(sha256(verifier)),
                                                                     .token_digest = sha256(access_token),
                                                                     .connection = new_ulid()},
                                                        now));
  if (!grant.ok()) throw std::runtime_error("no token");
  return access_token;
}

std::string BackendWithGrants::token_for(Grant grant) {
  std::string access_token = std::string(access_token_prefix) + new_ulid();
  std::lock_guard lock(mutex_);
  // Keyed by digest because that is what introspect receives.
  grants_.insert_or_assign(sha256(access_token), std::move(grant));
  return access_token;
}

boost::asio::awaitable<std::optional<Grant>> BackendWithGrants::introspect(Sha256Digest token_digest, Instant now) {
  {
    // The lock ends with this block, before the co_await below, so the mutex is never held while
    // the coroutine is suspended. A grant added by token_for is found first and returned whatever
    // the time; other tokens go to the in-memory records.
    std::lock_guard lock(mutex_);
    if (const auto found = grants_.find(token_digest); found != grants_.end()) co_return found->second;
  }
  co_return co_await MemoryBackend::introspect(token_digest, now);
}

MemoryBackend::Counts record_counts(const RelayState& state) {
  // A BackendWithGrants passes this cast too; a back end of another kind makes it throw
  // std::bad_cast.
  return dynamic_cast<const MemoryBackend&>(*state.backend).counts();
}

Grant grant_of(const RelayState& state, const std::string& access_token) {
  // The call is virtual, so tokens from token_for are found as well.
  auto grant = await(state.backend->introspect(sha256(access_token), state.clock->now()));
  if (!grant) throw std::runtime_error("unknown token");
  return std::move(*grant);
}

}  // namespace korvane::testing
