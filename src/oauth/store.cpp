/*
 * Keeps clients, pairings, authorization codes and access tokens in memory, under one mutex that
 * each operation on the maps holds. Credentials form a chain: create_pairing makes a code for a
 * device, authorize trades it for an authorization code, token trades that for an access token,
 * and introspect looks the token up. The device identity is copied along the chain into the final
 * grant. Clients are limited by number and evicted by recency, whereas credentials are limited by
 * expiry times.
 */
#include "oauth/store.hpp"

#include "oauth/redirect_policy.hpp"
#include "util/base64url.hpp"
#include "util/crypto.hpp"
#include "util/ulid.hpp"
#include "util/utf8.hpp"

#include <algorithm>
#include <atomic>

namespace korvane {
namespace {

std::atomic<std::uint64_t> tick_counter{0};

// Drops expired records once the map's sweep time has come, so credentials that nobody
// presents cannot pile up.
template <typename Map>
void sweep_expired(Map& records, Instant& next_sweep, Instant now) {
  // The sweep walks the whole map, so the time check spares most insertions that cost. Callers
  // must hold the mutex and still test expiry themselves, as expired records can remain until the
  // next sweep.
  if (now < next_sweep) return;
  std::erase_if(records, [now](const auto& entry) { return entry.second.expires <= now; });
  next_sweep = now + expired_credential_sweep_interval;
}

// Removes the least recently used client among those that `in_scope` selects.
template <typename Predicate>
void evict_least_recent(KeyedMap<std::string, MemClient>& clients, Predicate in_scope) {
  // A linear scan for the smallest last_used; when the predicate selects no client, nothing is
  // removed.
  auto oldest = clients.end();
  for (auto entry = clients.begin(); entry != clients.end(); ++entry) {
    if (in_scope(entry->second) && (oldest == clients.end() || entry->second.last_used < oldest->second.last_used)) {
      oldest = entry;
    }
  }
  if (oldest != clients.end()) clients.erase(oldest);
}

}  // namespace

std::string generate_pairing_code() {
  // A ULID has 26 characters, of which the first ten encode the time. Starting at 16 takes ten
  // characters from the random part.
  const std::string random_part = new_ulid().substr(16);
  return random_part.substr(0, 5) + "-" + random_part.substr(5);
}

// Makes the lookup indifferent to case, spaces and hyphens: " abcde-fghjk" becomes "ABCDEFGHJK".
// Text with no letters or digits gives an empty key.
std::string normalize_pairing_code(std::string_view typed) {
  std::string key;
  for (char c : typed) {
    if (c >= 'a' && c <= 'z') {
      key.push_back(static_cast<char>(c - 'a' + 'A'));
    } else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      key.push_back(c);
    }
  }
  return key;
}

std::uint64_t next_tick() { return tick_counter.fetch_add(1); }

std::string register_client(const RelayState& state, const std::optional<std::string>& client_name,
                            std::vector<std::string> redirect_uris) {
  // front() on an empty vector is undefined, so a client without redirect URIs goes straight to
  // no_family.
  const std::uint8_t family =
      redirect_uris.empty() ? static_cast<std::uint8_t>(no_family) : client_family(redirect_uris.front());
  std::string client_id = new_ulid();
  MemClient record{
      .client_name = client_name ? std::string(utf8_prefix(*client_name, client_name_characters))
                                 : std::string(default_client_name),
      .redirect_uris = std::move(redirect_uris),
      .last_used = 0,
      .family = family,
  };

  Mem& mem = state.backend->mem;
  std::lock_guard lock(mem.mutex);
  const auto of_family = [family](const MemClient& c) { return c.family == family; };
  // Makes room before inserting: with 1,500 clients of the family present, one is evicted and the
  // new one brings the count back to 1,500. The loop ends because a count at the limit means there
  // is a client to evict. Filling one family therefore pushes out its own members before the
  // overall limit affects others.
  while (static_cast<std::size_t>(std::count_if(mem.clients.begin(), mem.clients.end(), [&](const auto& entry) {
           return of_family(entry.second);
         })) >= clients_per_family) {
    evict_least_recent(mem.clients, of_family);
  }
  while (mem.clients.size() >= clients_in_all) evict_least_recent(mem.clients, [](const MemClient&) { return true; });
  // The tick is taken under the lock, just before insertion, so the new client ranks as the most
  // recent.
  record.last_used = next_tick();
  mem.clients.emplace(client_id, std::move(record));
  return client_id;
}

std::optional<ClientInfo> client(const RelayState& state, std::string_view client_id) {
  Mem& mem = state.backend->mem;
  std::lock_guard lock(mem.mutex);
  const auto found = mem.clients.find(client_id);
  if (found == mem.clients.end()) return std::nullopt;
  found->second.last_used = next_tick();
  // Returns copies, which stay valid if the client is evicted once the lock is released.
  return ClientInfo{found->second.client_name, found->second.redirect_uris};
}

std::string create_pairing(const RelayState& state, const DeviceIdent& ident) {
  std::string display_code = generate_pairing_code();
  const Instant now = state.clock->now();
  Mem& mem = state.backend->mem;
  std::lock_guard lock(mem.mutex);
  sweep_expired(mem.pairings, mem.next_pairing_sweep, now);
  // Stored under the normalized form, without the hyphen, so that authorize can find it from
  // whatever spelling the user types.
  mem.pairings.insert_or_assign(normalize_pairing_code(display_code), MemPairing{ident, now + pairing_lifetime});
  return display_code;
}

std::optional<std::string> authorize(const RelayState& state, std::string_view typed_code, std::string client_id,
                                     std::string redirect_uri, std::string code_challenge) {
  const std::string key = normalize_pairing_code(typed_code);
  const Instant now = state.clock->now();
  Mem& mem = state.backend->mem;
  std::lock_guard lock(mem.mutex);
  const auto pairing = mem.pairings.find(key);
  if (pairing == mem.pairings.end()) return std::nullopt;
  // Moved out and erased before the expiry test, so an expired code is used up too. Lookup and
  // removal share one lock, which lets just one of two simultaneous attempts succeed. A pairing
  // made at second 0 is already expired at second 600, because equality counts as expired.
  const MemPairing redeemed = std::move(pairing->second);
  mem.pairings.erase(pairing);
  if (redeemed.expires <= now) return std::nullopt;

  sweep_expired(mem.codes, mem.next_code_sweep, now);
  std::string code = new_ulid();
  mem.codes.insert_or_assign(code, MemAuthCode{
                                       .client_id = std::move(client_id),
                                       .ident = redeemed.ident,
                                       .redirect_uri = std::move(redirect_uri),
                                       .code_challenge = std::move(code_challenge),
                                       .expires = now + authorization_code_lifetime,
                                   });
  return code;
}

std::variant<IssuedToken, TokenRefusal> token(const RelayState& state, std::string_view code,
                                              const std::string* client_id, const std::string* redirect_uri,
                                              std::string_view code_verifier) {
  const Instant now = state.clock->now();
  Mem& mem = state.backend->mem;
  std::lock_guard lock(mem.mutex);
  const auto found = mem.codes.find(code);
  // An unknown code gets the same refusal as an expired code or a wrong client or redirect URI, so
  // the answer does not tell these cases apart.
  if (found == mem.codes.end()) return TokenRefusal::invalid_grant;
  const MemAuthCode exchanged = std::move(found->second);
  mem.codes.erase(found);

  if (exchanged.expires <= now) return TokenRefusal::invalid_grant;
  // A null pointer is refused just like a mismatch. The redirect URI must equal the one given to
  // authorize byte for byte.
  if (client_id == nullptr || *client_id != exchanged.client_id) return TokenRefusal::invalid_grant;
  if (redirect_uri == nullptr || *redirect_uri != exchanged.redirect_uri) return TokenRefusal::invalid_grant;
  // This is the S256 check of PKCE: the base64url form of the verifier's SHA-256 must equal the
  // stored challenge. The comparison takes constant time, so its duration does not reveal how much
  // matched.
  if (!constant_time_equal(base64url_encode(sha256(code_verifier)), exchanged.code_challenge)) {
    return TokenRefusal::verifier_mismatch;
  }

  IssuedToken issued{std::string(access_token_prefix) + new_ulid()};
  Grant grant{
      .connection = new_ulid(),
      .account = exchanged.ident.account,
      .device_id = exchanged.ident.device_id,
      .device_name = exchanged.ident.device_name,
      .client_name = std::string(default_client_name),
      .scope = RelayScope{},
      .approved = true,
      .live = false,
      .blocked = false,
  };
  // The map is keyed by the token's digest and the token itself goes back to the caller alone, so
  // it cannot be read out of the store later. introspect has to hash in the same way to find it.
  mem.tokens.insert_or_assign(sha256(issued.access_token), MemToken{std::move(grant), now + access_token_lifetime});
  return issued;
}

std::optional<Grant> introspect(const RelayState& state, std::string_view access_token) {
  const Sha256Digest digest = sha256(access_token);
  const Instant now = state.clock->now();
  Mem& mem = state.backend->mem;
  std::lock_guard lock(mem.mutex);
  const auto found = mem.tokens.find(digest);
  // An expired token gets the same answer as an unknown one, so callers need not check the
  // lifetime.
  if (found == mem.tokens.end() || found->second.expires <= now) return std::nullopt;
  return found->second.grant;
}

}  // namespace korvane
