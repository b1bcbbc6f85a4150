/*
 * Keeps the records in maps guarded by one mutex, so they last only as long as the process. A
 * sign-in moves through them in order: a pairing is taken to make an authorization code, the code
 * is exchanged for a token record, and the token is then looked up by its digest. Expired records
 * may linger until an insertion sweeps them, so each step that redeems or reads one checks its
 * expiry itself. The operations never suspend while holding the lock, since none awaits anything.
 */
#include "records/memory_backend.hpp"

#include "util/ulid.hpp"

#include <algorithm>
#include <atomic>
#include <map>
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
  // At most one full pass per interval, so a burst of insertions does not scan the whole map each
  // time.
  if (now < next_sweep) return;
  erase_if(records, [now](const auto& entry) { return entry.second.expires <= now; });
  next_sweep = now + expired_record_sweep_interval;
}

// Whether `a` goes before `b`: a client that never obtained a token before one that did, then the
// one used least recently. Anyone may register; only a client that completed a sign-in is proven.
bool evicted_before(const ClientRecord& a, const ClientRecord& b) {
  // For example, a client that got a token and was last used at tick 3 outlives one without a
  // token used at tick 90.
  if (a.obtained_token != b.obtained_token) return !a.obtained_token;
  return a.last_used < b.last_used;
}

// Removes the client that goes first among those that `in_scope` selects.
template <typename Predicate>
void evict_one(KeyedMap<std::string, ClientRecord>& clients, Predicate in_scope) {
  // A linear scan that keeps the best candidate so far; when nothing is in scope, the map is left
  // as it was.
  auto first = clients.end();
  for (auto entry = clients.begin(); entry != clients.end(); ++entry) {
    if (in_scope(entry->second) && (first == clients.end() || evicted_before(entry->second, first->second))) {
      first = entry;
    }
  }
  if (first != clients.end()) clients.erase(first);
}

void remove_key(std::deque<std::string>& keys, std::string_view key) {
  const auto found = std::find(keys.begin(), keys.end(), key);
  if (found != keys.end()) keys.erase(found);
}

// Moves the record out before erasing its entry, so a key can be taken only once.
template <typename Map>
std::optional<typename Map::mapped_type> take(Map& records, std::string_view key) {
  const auto found = records.find(key);
  if (found == records.end()) return std::nullopt;
  auto taken = std::move(found->second);
  records.erase(found);
  return taken;
}

}  // namespace

MemoryBackend::MemoryBackend(std::shared_ptr<const Clock> clock) : clock_(std::move(clock)) {}

boost::asio::awaitable<DeviceBinding> MemoryBackend::bind_device(std::string device_id, Sha256Digest secret_digest,
                                                                  bool may_bind_new) {
  const Instant now = clock_->now();
  std::lock_guard lock(mutex_);
  const auto bound = devices_.find(device_id);
  if (bound == devices_.end()) {
    if (!may_bind_new) co_return DeviceBinding::not_bound;
    devices_.emplace(std::move(device_id), BoundDevice{secret_digest, now});
    co_return DeviceBinding::bound_now;
  }
  const DeviceBinding binding = compare_secrets(bound->second.secret_digest, secret_digest);
  // Only the matching secret renews the binding; a wrong one does not postpone its removal by
  // drop_stale.
  if (binding == DeviceBinding::known) bound->second.last_used = now;
  co_return binding;
}

boost::asio::awaitable<std::string> MemoryBackend::create_pairing(DeviceIdent ident, Instant now) {
  std::string display_code = generate_pairing_code();
  std::string key = pairing_code_digest(display_code);
  std::lock_guard lock(mutex_);
  // Sweeping must come before the reference below is taken, because it can erase this device's
  // whole queue.
  sweep_pairings(now);
  std::deque<std::string>& held = pairings_by_device_[ident.device_id];
  // Equality is enough: each call adds one key, and a full queue loses one first, so its size
  // never passes the limit.
  if (held.size() == pairings_per_device) {
    const auto oldest = pairings_.find(held.front());
    // The owner is checked because a colliding code would have replaced the record with another
    // device's, which must stay.
    if (oldest != pairings_.end() && oldest->second.ident.device_id == ident.device_id) pairings_.erase(oldest);
    held.pop_front();
  }
  // The queue gets a copy here, since the next line moves the key into the map.
  held.push_back(key);
  pairings_.insert_or_assign(std::move(key), PairingRecord{std::move(ident), now + pairing_lifetime});
  co_return display_code;
}

boost::asio::awaitable<std::string> MemoryBackend::register_client(NewClient client) {
  std::string client_id = new_ulid();
  const std::uint8_t family = client.family;
  std::lock_guard lock(mutex_);
  const auto of_family = [family](const ClientRecord& c) { return c.family == family; };
  // Makes room before inserting: at 1,500 clients of the family one is evicted, leaving 1,499, and
  // the new one brings it back to 1,500. A crowded family thus evicts its own clients before the
  // overall cap is considered.
  while (static_cast<std::size_t>(std::count_if(clients_.begin(), clients_.end(), [&](const auto& entry) {
           return of_family(entry.second);
         })) >= clients_per_family) {
    evict_one(clients_, of_family);
  }
  while (clients_.size() >= clients_in_all) evict_one(clients_, [](const ClientRecord&) { return true; });
  clients_.emplace(client_id, ClientRecord{std::move(client.client_name), std::move(client.redirect_uris), next_tick(),
                                        family, false});
  co_return client_id;
}

boost::asio::awaitable<std::optional<ClientInfo>> MemoryBackend::find_client(std::string client_id) {
  std::lock_guard lock(mutex_);
  const auto found = clients_.find(client_id);
  if (found == clients_.end()) co_return std::nullopt;
  found->second.last_used = next_tick();
  co_return ClientInfo{found->second.client_name, found->second.redirect_uris};
}

boost::asio::awaitable<std::optional<std::string>> MemoryBackend::authorize(CodeRequest request, Instant now) {
  const std::string key = pairing_code_digest(request.typed_pairing_code);
  std::lock_guard lock(mutex_);
  // Taken before the expiry check, so an expired code is consumed as well.
  const auto redeemed = take(pairings_, key);
  if (!redeemed) co_return std::nullopt;
  // Without this, the spent key would still count against the device's limit of pairings.
  forget_pairing_of(redeemed->ident.device_id, key);
  if (redeemed->expires <= now) co_return std::nullopt;

  sweep_expired(codes_, next_sweep_.codes, now);
  std::string code = new_ulid();
  // Only the digest is stored; the code itself exists just in the returned value.
  codes_.insert_or_assign(authorization_code_digest(code), AuthCodeRecord{
                                    .client_id = std::move(request.client_id),
                                    .ident = redeemed->ident,
                                    .redirect_uri = std::move(request.redirect_uri),
                                    .code_challenge = std::move(request.code_challenge),
                                    .expires = now + authorization_code_lifetime,
                                    .issued_token = std::nullopt,
                                });
  co_return code;
}

boost::asio::awaitable<Result<Grant, TokenRefusal>> MemoryBackend::exchange_code(CodeExchange exchange, Instant now) {
  std::lock_guard lock(mutex_);
  const auto found = codes_.find(authorization_code_digest(exchange.code));
  if (found == codes_.end()) co_return TokenRefusal::invalid_grant;
  AuthCodeRecord& presented = found->second;
  // A set token digest means the code was already redeemed. This test precedes the expiry and
  // client checks, so a replay revokes the token whatever else it carries. The record goes too,
  // and a third attempt simply finds nothing.
  if (presented.issued_token) {
    tokens_.erase(*presented.issued_token);
    codes_.erase(found);
    co_return TokenRefusal::invalid_grant;
  }
  // A failed exchange also uses up the code: after a wrong verifier, the right one no longer
  // helps.
  if (const auto refusal = code_refusal(presented, exchange, now)) {
    codes_.erase(found);
    co_return *refusal;
  }

  Grant grant = grant_for(presented.ident, std::move(exchange.connection));
  sweep_expired(tokens_, next_sweep_.tokens, now);
  tokens_.insert_or_assign(exchange.token_digest, TokenRecord{grant, now + access_token_lifetime});
  // The record now serves as a replay marker, and its expiry moves from 60 seconds after issue to
  // 600 seconds after redemption, so that sweeps spare it meanwhile.
  presented.issued_token = exchange.token_digest;
  presented.expires = now + redeemed_code_memory;
  // The client may have been evicted since the code was issued; the token is granted all the same.
  if (const auto client = clients_.find(presented.client_id); client != clients_.end()) {
    client->second.obtained_token = true;
  }
  co_return grant;
}

boost::asio::awaitable<std::optional<Grant>> MemoryBackend::introspect(Sha256Digest token_digest, Instant now) {
  std::lock_guard lock(mutex_);
  const auto found = tokens_.find(token_digest);
  // An expired token may still be in the map, since only a later exchange sweeps it.
  if (found == tokens_.end() || found->second.expires <= now) co_return std::nullopt;
  co_return found->second.grant;
}

boost::asio::awaitable<void> MemoryBackend::save_answers(std::string device_id, SavedAnswers answers) {
  saved_answers_.merge(std::move(device_id), std::move(answers));
  co_return;
}

boost::asio::awaitable<SavedAnswers> MemoryBackend::saved_answers(std::string device_id) {
  co_return saved_answers_.find(device_id).value_or(SavedAnswers{});
}

// The in-memory back end keeps no usage rows.
boost::asio::awaitable<void> MemoryBackend::add_usage(std::vector<UsageRow>) { co_return; }

boost::asio::awaitable<void> MemoryBackend::drop_stale(Retention retention) {
  // With a retention of 30 days, a device last used exactly 30 days ago is dropped. The usage
  // retention has no effect here, as no rows are kept.
  const Instant unused_since = clock_->now() - retention.device_binding;
  std::lock_guard lock(mutex_);
  erase_if(devices_, [unused_since](const auto& entry) { return entry.second.last_used <= unused_since; });
  co_return;
}

boost::asio::awaitable<std::vector<std::pair<std::uint8_t, std::size_t>>> MemoryBackend::clients_by_family() {
  // The ordered map yields the families in ascending order; a family without clients does not
  // appear.
  std::map<std::uint8_t, std::size_t> counted;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, client] : clients_) ++counted[client.family];
  }
  co_return std::vector<std::pair<std::uint8_t, std::size_t>>(counted.begin(), counted.end());
}

// Memory takes every write.
boost::asio::awaitable<std::optional<std::string>> MemoryBackend::unready_reason() { co_return std::nullopt; }

// Does for pairings what sweep_expired does for other records, and also removes each expired key
// from its device's queue. The caller must hold the mutex.
void MemoryBackend::sweep_pairings(Instant now) {
  if (now < next_sweep_.pairings) return;
  erase_if(pairings_, [&](const auto& entry) {
    if (entry.second.expires > now) return false;
    // This changes only the per-device queues, not the map being traversed.
    forget_pairing_of(entry.second.ident.device_id, entry.first);
    return true;
  });
  next_sweep_.pairings = now + expired_record_sweep_interval;
}

// The caller must hold the mutex. An unknown device or key is ignored.
void MemoryBackend::forget_pairing_of(const std::string& device_id, std::string_view key) {
  const auto held = pairings_by_device_.find(device_id);
  if (held == pairings_by_device_.end()) return;
  remove_key(held->second, key);
  // Dropping empty queues keeps the map from growing with every device that ever paired. A
  // reference to the queue does not survive this.
  if (held->second.empty()) pairings_by_device_.erase(held);
}

// The sizes include expired records not yet swept and redeemed codes kept to detect replays.
MemoryBackend::Counts MemoryBackend::counts() const {
  std::lock_guard lock(mutex_);
  return Counts{pairings_.size(), clients_.size(), codes_.size(), tokens_.size()};
}

// Returns the digests under which codes are kept, pairings first, then authorization codes.
std::vector<std::string> MemoryBackend::stored_code_keys() const {
  std::vector<std::string> keys;
  std::lock_guard lock(mutex_);
  for (const auto& [key, pairing] : pairings_) keys.push_back(key);
  for (const auto& [key, code] : codes_) keys.push_back(key);
  return keys;
}

}  // namespace korvane
