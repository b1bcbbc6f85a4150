/*
 * Keeps devices, pairings, clients, codes and tokens in maps behind one mutex. A sign-in passes
 * through them in order: `create_pairing` issues a code, `authorize` trades it for an
 * authorization code, `exchange_code` trades that for a token record, and `introspect` looks the
 * token up. The operations are coroutines, but none of them awaits anything while it holds the
 * lock, and this must stay so, because a resumed coroutine may be on another thread than the one
 * that locked the mutex.
 */
#include "store/memory_backend.hpp"

#include "util/ulid.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

namespace korvane {
namespace {

// Orders clients by recency; each call returns a new, larger number.
std::uint64_t next_tick() {
  static std::atomic<std::uint64_t> ticks{0};
  return ticks.fetch_add(1);
}

// Drops expired records once the map's sweep time has come, so credentials that nobody
// presents cannot pile up.
template <typename Map>
void sweep_expired(Map& records, Instant& next_sweep, Instant now) {
  // Between sweeps expired records stay in the map, so the operations that read them check the
  // expiry themselves.
  if (now < next_sweep) return;
  std::erase_if(records, [now](const auto& entry) { return entry.second.expires <= now; });
  next_sweep = now + expired_record_sweep_interval;
}

// Removes the least recently used client among those that `in_scope` selects.
template <typename Predicate>
void evict_least_recent(KeyedMap<std::string, MemClient>& clients, Predicate in_scope) {
  // `end()` stands for no candidate yet. The scan visits every client, and when none is in scope
  // nothing is erased.
  auto oldest = clients.end();
  for (auto entry = clients.begin(); entry != clients.end(); ++entry) {
    if (in_scope(entry->second) && (oldest == clients.end() || entry->second.last_used < oldest->second.last_used)) {
      oldest = entry;
    }
  }
  if (oldest != clients.end()) clients.erase(oldest);
}

// Finds and removes a record in one step. Under the caller's lock, this means that of two requests
// with the same code just one gets the record.
template <typename Map>
std::optional<typename Map::mapped_type> take(Map& records, std::string_view key) {
  const auto found = records.find(key);
  if (found == records.end()) return std::nullopt;
  auto taken = std::move(found->second);
  records.erase(found);
  return taken;
}

}  // namespace

// The arguments are taken by value because the body does not start until the result is awaited,
// when a caller's temporaries could be gone.
boost::asio::awaitable<bool> MemoryBackend::bind_device(std::string device_id, Sha256Digest secret_digest) {
  std::lock_guard lock(mutex_);
  // The first secret seen for a device is bound to it. `try_emplace` leaves an existing digest in
  // place, so later calls are compared with the first one and cannot replace it.
  const auto [bound, first_use] = device_secrets_.try_emplace(std::move(device_id), secret_digest);
  co_return first_use ||
      constant_time_equal({reinterpret_cast<const char*>(bound->second.data()), bound->second.size()},
                          {reinterpret_cast<const char*>(secret_digest.data()), secret_digest.size()});
}

boost::asio::awaitable<std::string> MemoryBackend::create_pairing(DeviceIdent ident, Instant now) {
  std::string display_code = generate_pairing_code();
  std::lock_guard lock(mutex_);
  sweep_expired(pairings_, next_sweep_.pairings, now);
  // Stored under the normalized form, because `authorize` normalizes what the user typed before
  // looking it up. The caller gets the display form.
  pairings_.insert_or_assign(normalize_pairing_code(display_code), MemPairing{std::move(ident), now + pairing_lifetime});
  co_return display_code;
}

boost::asio::awaitable<std::string> MemoryBackend::register_client(NewClient client) {
  std::string client_id = new_ulid();
  const std::uint8_t family = client.family;
  std::lock_guard lock(mutex_);
  const auto of_family = [family](const MemClient& c) { return c.family == family; };
  // Makes room before inserting, so the new client cannot be the one evicted. The family's own
  // limit comes first: a family at its limit loses its own least recently used client, and other
  // families are touched just when the total is also reached.
  while (static_cast<std::size_t>(std::count_if(clients_.begin(), clients_.end(), [&](const auto& entry) {
           return of_family(entry.second);
         })) >= clients_per_family) {
    evict_least_recent(clients_, of_family);
  }
  while (clients_.size() >= clients_in_all) evict_least_recent(clients_, [](const MemClient&) { return true; });
  clients_.emplace(client_id, MemClient{std::move(client.client_name), std::move(client.redirect_uris), next_tick(),
                                        family});
  co_return client_id;
}

boost::asio::awaitable<std::optional<ClientInfo>> MemoryBackend::find_client(std::string client_id) {
  std::lock_guard lock(mutex_);
  const auto found = clients_.find(client_id);
  if (found == clients_.end()) co_return std::nullopt;
  // A lookup counts as use and moves the client to the back of the eviction order.
  found->second.last_used = next_tick();
  co_return ClientInfo{found->second.client_name, found->second.redirect_uris};
}

boost::asio::awaitable<std::optional<std::string>> MemoryBackend::authorize(CodeRequest request, Instant now) {
  const std::string key = normalize_pairing_code(request.typed_pairing_code);
  std::lock_guard lock(mutex_);
  // The pairing is removed before its expiry is checked, so an expired one is used up too and a
  // second try finds nothing.
  const auto redeemed = take(pairings_, key);
  if (!redeemed || redeemed->expires <= now) co_return std::nullopt;

  sweep_expired(codes_, next_sweep_.codes, now);
  std::string code = new_ulid();
  codes_.insert_or_assign(code, MemAuthCode{
                                    .client_id = std::move(request.client_id),
                                    .ident = redeemed->ident,
                                    .redirect_uri = std::move(request.redirect_uri),
                                    .code_challenge = std::move(request.code_challenge),
                                    .expires = now + authorization_code_lifetime,
                                });
  co_return code;
}

boost::asio::awaitable<Result<Grant, TokenRefusal>> MemoryBackend::exchange_code(CodeExchange exchange, Instant now) {
  std::lock_guard lock(mutex_);
  // The code is gone whatever `code_refusal` decides. An exchange that fails its checks cannot be
  // repeated with the same code; the client has to authorize again.
  const auto redeemed = take(codes_, exchange.code);
  if (!redeemed) co_return TokenRefusal::invalid_grant;
  if (const auto refusal = code_refusal(*redeemed, exchange, now)) co_return *refusal;

  Grant grant = grant_for(redeemed->ident, std::move(exchange.connection));
  sweep_expired(tokens_, next_sweep_.tokens, now);
  // Just the digest is kept as the key, so the map does not hold the token itself.
  tokens_.insert_or_assign(exchange.token_digest, MemToken{grant, now + access_token_lifetime});
  co_return grant;
}

boost::asio::awaitable<std::optional<Grant>> MemoryBackend::introspect(Sha256Digest token_digest, Instant now) {
  std::lock_guard lock(mutex_);
  const auto found = tokens_.find(token_digest);
  // An expired token is refused here but left in place for the sweep in `exchange_code`.
  if (found == tokens_.end() || found->second.expires <= now) co_return std::nullopt;
  co_return found->second.grant;
}

boost::asio::awaitable<void> MemoryBackend::save_answers(std::string device_id, SavedAnswers answers) {
  std::lock_guard lock(mutex_);
  // An answer that is not set leaves the stored one as it was. The device id is copied here
  // because the next line may need it again.
  if (answers.initialize_result) cached_initialize_.insert_or_assign(device_id, std::move(*answers.initialize_result));
  if (answers.tools_result) cached_tools_.insert_or_assign(device_id, std::move(*answers.tools_result));
  co_return;
}

boost::asio::awaitable<SavedAnswers> MemoryBackend::saved_answers(std::string device_id) {
  SavedAnswers saved;
  std::lock_guard lock(mutex_);
  if (const auto found = cached_initialize_.find(device_id); found != cached_initialize_.end()) {
    saved.initialize_result = found->second;
  }
  if (const auto found = cached_tools_.find(device_id); found != cached_tools_.end()) {
    saved.tools_result = found->second;
  }
  co_return saved;
}

// The in-memory back end keeps no usage rows.
boost::asio::awaitable<void> MemoryBackend::add_usage(std::vector<boost::json::object>) { co_return; }

MemoryBackend::Counts MemoryBackend::counts() const {
  std::lock_guard lock(mutex_);
  // Sizes of the maps as they stand, so expired records that have not been swept yet are included.
  return Counts{pairings_.size(), clients_.size(), codes_.size(), tokens_.size()};
}

}  // namespace korvane
