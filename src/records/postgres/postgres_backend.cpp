/*
 * Keeps the relay's devices, pairings, clients, codes, tokens, saved answers and usage counts in
 * PostgreSQL, with part of them mirrored in memory. A public operation typically packs its
 * arguments into a job, which `pool_->run` awaits or `post` leaves to finish unattended; the job
 * starts a second coroutine that does the SQL on a pooled connection. Device secrets and tokens
 * are looked up in `cache_` first, under its mutex, and that mutex is not held across a
 * `co_await`. Changes that must hold together sit between BEGIN and COMMIT, and memory learns of a
 * new or revoked token after the commit. The waiting usage rows and the next sweep time have no
 * lock, because they are touched on the pool's thread alone.
 */
#include "records/postgres/postgres_backend.hpp"

#include "records/postgres/postgres_registry.hpp"
#include "records/stored_values.hpp"
#include "util/log.hpp"
#include "util/ulid.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <mutex>

namespace korvane {
namespace {

namespace net = boost::asio;
namespace json = boost::json;
using postgres::Connection;
using postgres::Rows;

// A database keeps this many usage rows that failed to be written for the next flush; beyond
// them, the oldest are dropped.
constexpr std::size_t most_unwritten_usage_rows = 100'000;
// Beyond this many, the digests the database did not know are forgotten all at once.
constexpr std::size_t most_unknown_tokens = 65'536;
// Held while a client is registered, so that relays registering together keep the caps.
constexpr std::int64_t client_registration_lock_key = 0x4B52'5643;

// Makes room for one more client among those of `family` (all clients when it is not given), so
// that no more than `keep` remain: those that never obtained a token go before those that did,
// each least recently used first.
net::awaitable<void> evict_clients_over(Connection& connection, std::int64_t keep, std::optional<std::int64_t> family) {
  if (family) {
    // The `+ 1` leaves a free place for the row the caller inserts next. With `keep` 10 and 12
    // rows, 12 - 10 + 1 = 3 go, 9 stay, and the insert makes 10. With 5 rows the sum is -4, which
    // GREATEST turns into 0, since a negative LIMIT is an error.
    co_await connection.query(
        "DELETE FROM clients WHERE client_id IN (SELECT client_id FROM clients WHERE family = $2 "
        "ORDER BY obtained_token, last_used LIMIT GREATEST(0, (SELECT count(*) FROM clients WHERE family = $2) "
        "- $1 + 1))",
        keep, *family);
  } else {
    // Needs a statement of its own: comparing `family` with a null parameter would match no row at
    // all.
    co_await connection.query(
        "DELETE FROM clients WHERE client_id IN (SELECT client_id FROM clients ORDER BY obtained_token, last_used "
        "LIMIT GREATEST(0, (SELECT count(*) FROM clients) - $1 + 1))",
        keep);
  }
}

// Reads four columns in a row, starting at `first_column`: connection, account, device id, device
// name. Both token queries, in `load` and `find_token`, must select them in that order.
Grant grant_of(const Rows& rows, int row, int first_column) {
  const DeviceIdent ident{rows.text(row, first_column + 1), rows.text(row, first_column + 2),
                          rows.text(row, first_column + 3)};
  return grant_for(ident, rows.text(row, first_column));
}

}  // namespace

PostgresBackend::PostgresBackend(std::shared_ptr<postgres::Pool> pool, std::shared_ptr<Clock> clock)
    : pool_(std::move(pool)), clock_(std::move(clock)) {}

// Jobs started by `post` and the handler in `add_usage` hold a bare `this`, so the members have to
// outlive them. Waiting here, before any member is destroyed, ensures that.
PostgresBackend::~PostgresBackend() { unawaited_.wait_until_none(); }

// The `korvane::` is needed: inside the class the plain name finds this member, which hides the
// free function.
std::int64_t PostgresBackend::wall_ms(Instant at) const { return korvane::wall_ms(*clock_, at); }

// Counts the job before handing it over and uncounts it in the completion handler, so that the
// destructor cannot see zero while the job is still pending. The handler ignores the exception
// because nobody is there to receive it.
template <typename Job>
void PostgresBackend::post(StoreOperation operation, Job job) {
  unawaited_.add();
  auto finished = [this](std::exception_ptr) { unawaited_.done(); };
  // Binding the handler to the pool's context makes the completion run there, whichever thread
  // called `post`.
  pool_->submit(operation, std::move(job), net::bind_executor(pool_->context(), std::move(finished)));
}

// Both queries finish before the lock is taken. A coroutine that suspended while holding the mutex
// would block every other reader, and could resume on a thread that does not own it.
net::awaitable<void> PostgresBackend::load(Connection& connection) {
  const Rows devices = co_await connection.query("SELECT device_id, secret_digest FROM devices");
  const Rows tokens = co_await connection.query(
      "SELECT connection, account, device_id, device_name, expires_ms, digest FROM tokens WHERE expires_ms > $1",
      wall_ms(clock_->now()));
  // All loaded tokens share this one check time, so `known_token` sends them back to the database
  // once `token_recheck_period` has passed since then, each at its next use.
  const Instant checked = clock_->now();
  std::lock_guard lock(cache_.mutex);
  for (int row = 0; row < devices.size(); ++row) {
    cache_.device_secrets.insert_or_assign(devices.text(row, 0), devices.digest(row, 1));
  }
  for (int row = 0; row < tokens.size(); ++row) {
    const TokenRecord token{grant_of(tokens, row, 0), instant_of(*clock_, tokens.integer(row, 4))};
    cache_.tokens.insert_or_assign(tokens.digest(row, 5), CheckedToken{token, checked});
  }
}

// Compares the secret with the digest in memory when there is one, and goes to the database
// otherwise. `may_bind_new` matters only on the second path, since a device found in memory is
// already bound.
net::awaitable<DeviceBinding> PostgresBackend::bind_device(std::string device_id, Sha256Digest secret_digest,
                                                            bool may_bind_new) {
  const Instant now = clock_->now();
  std::optional<DeviceBinding> cached;
  {
    std::lock_guard lock(cache_.mutex);
    if (const auto bound = cache_.device_secrets.find(device_id); bound != cache_.device_secrets.end()) {
      cached = compare_secrets(bound->second, secret_digest);
    }
  }
  if (cached) {
    // The order of the two conditions matters: `due` is asked only after the secret matched, so a
    // wrong secret neither refreshes the device's last use nor takes up its turn to be written.
    if (*cached == DeviceBinding::known && device_uses_.due(device_id, now)) {
      // Not awaited, so a device known from memory is answered without waiting for the database.
      // The time is when the device was seen, not when the write gets its connection.
      post(StoreOperation::bind_device, [device_id = std::move(device_id), now_ms = wall_ms(now)](Connection& connection) {
        return note_device_use(connection, device_id, now_ms);
      });
    }
    co_return *cached;
  }
  // The lambda is not a coroutine itself: it calls `bind_on`, which takes its arguments by value.
  // The copies live in that coroutine's frame, so they remain valid across its suspensions. The
  // other jobs here follow the same pattern, and turning such a parameter into a reference would
  // tie it to the life of the lambda.
  auto bind = [this, device_id = std::move(device_id), secret_digest, may_bind_new, now_ms = wall_ms(now)](
                  Connection& connection) { return bind_on(connection, device_id, secret_digest, may_bind_new, now_ms); };
  co_return co_await pool_->run(StoreOperation::bind_device, std::move(bind));
}

// `drop_stale_on` deletes devices by `last_used_ms`, so this update is what keeps a device in use
// from being dropped. It changes nothing if the row has already gone.
net::awaitable<void> PostgresBackend::note_device_use(Connection& connection, std::string device_id,
                                                      std::int64_t now_ms) {
  co_await connection.query("UPDATE devices SET last_used_ms = $1 WHERE device_id = $2", now_ms, device_id);
}

net::awaitable<DeviceBinding> PostgresBackend::bind_on(Connection& connection, std::string device_id,
                                                       Sha256Digest secret_digest, bool may_bind_new,
                                                       std::int64_t now_ms) {
  bool inserted = false;
  if (may_bind_new) {
    // Another relay may bind the same id at the same moment: the first row stays, and the secret
    // is compared with it.
    const Rows insert = co_await connection.query(
        "INSERT INTO devices (device_id, secret_digest, last_used_ms) VALUES ($1, $2, $3) ON CONFLICT DO NOTHING "
        "RETURNING device_id",
        device_id, secret_digest, now_ms);
    // ON CONFLICT DO NOTHING returns no row when the id was already there, so a returned row means
    // this call made the binding.
    inserted = !insert.empty();
  }
  const Rows stored = co_await connection.query("SELECT secret_digest FROM devices WHERE device_id = $1", device_id);
  // Reached when the device has no row and the caller may not bind a new one. Nothing is put in
  // memory, so a later call asks the database again.
  if (stored.empty()) co_return DeviceBinding::not_bound;
  const Sha256Digest bound = stored.digest(0, 0);
  {
    std::lock_guard lock(cache_.mutex);
    // Keeps the digest from the row, not the one presented: after a mismatch, memory must still
    // hold the secret that is really bound.
    cache_.device_secrets.insert_or_assign(device_id, bound);
  }
  co_return inserted ? DeviceBinding::bound_now : compare_secrets(bound, secret_digest);
}

// The database receives just the digest of the code. The readable code exists in this coroutine
// and is returned once the insert has committed, so a code that was never stored is not shown.
net::awaitable<std::string> PostgresBackend::create_pairing(DeviceIdent ident, Instant now) {
  std::string display_code = generate_pairing_code();
  auto insert = [this, ident = std::move(ident), key = pairing_code_digest(display_code),
                 now_ms = wall_ms(now)](Connection& connection) {
    return insert_pairing(connection, ident, key, now_ms);
  };
  co_await pool_->run(StoreOperation::create_pairing, std::move(insert));
  co_return display_code;
}

net::awaitable<void> PostgresBackend::insert_pairing(Connection& connection, DeviceIdent ident, std::string key,
                                                     std::int64_t now_ms) {
  // The lifetime is added to wall-clock milliseconds, the form in which the relays share expiry
  // times through the database.
  const std::int64_t expires_ms = now_ms + std::chrono::milliseconds(pairing_lifetime).count();
  co_await connection.query("BEGIN");
  co_await sweep_if_due(connection, now_ms);
  // Makes room as `evict_clients_over` does, with the lowest ids going first. Were the limit 3, a
  // device with 3 pairings would lose 1 and have 3 again after the insert.
  co_await connection.query(
      "DELETE FROM pairings WHERE id IN (SELECT id FROM pairings WHERE device_id = $1 ORDER BY id "
      "LIMIT GREATEST(0, (SELECT count(*) FROM pairings WHERE device_id = $1) - $2 + 1))",
      ident.device_id, pairings_per_device);
  // If the digest is already stored, the row is taken over by the new pairing. It also takes the
  // new row's id, so that it counts as the newest when the oldest pairings of a device are
  // deleted.
  co_await connection.query(
      "INSERT INTO pairings (code_key, account, device_id, device_name, expires_ms) VALUES ($1, $2, $3, $4, $5) "
      "ON CONFLICT (code_key) DO UPDATE SET id = excluded.id, account = excluded.account, "
      "device_id = excluded.device_id, device_name = excluded.device_name, expires_ms = excluded.expires_ms",
      key, ident.account, ident.device_id, ident.device_name, expires_ms);
  co_await connection.query("COMMIT");
}

net::awaitable<std::string> PostgresBackend::register_client(NewClient client) {
  std::string client_id = new_ulid();
  // `client_id` is copied into the job, not moved, because it is returned after the insert.
  auto insert = [this, client = std::move(client), client_id](Connection& connection) {
    return insert_client(connection, client, client_id);
  };
  co_await pool_->run(StoreOperation::register_client, std::move(insert));
  co_return client_id;
}

net::awaitable<void> PostgresBackend::insert_client(Connection& connection, NewClient client, std::string client_id) {
  co_await connection.query("BEGIN");
  // PostgreSQL releases this lock when the transaction ends. Without it, two registrations could
  // both count the rows before either had inserted, and each would take the same last free place.
  co_await connection.query("SELECT pg_advisory_xact_lock($1)", client_registration_lock_key);
  // The family goes first because its evictions also lower the total. If both caps are just
  // reached, this deletes one client, and the next call finds the total one below its cap and
  // deletes none, so no other family loses a client.
  co_await evict_clients_over(connection, static_cast<std::int64_t>(clients_per_family), client.family);
  co_await evict_clients_over(connection, static_cast<std::int64_t>(clients_in_all), std::nullopt);
  // `last_used` is drawn from a sequence, not a clock, so uses recorded by different relays fall
  // into one order. A new client starts with `obtained_token` 0, among those evicted first.
  co_await connection.query(
      "INSERT INTO clients (client_id, client_name, redirect_uris, family, last_used, obtained_token) "
      "VALUES ($1, $2, $3, $4, nextval('client_uses'), 0)",
      client_id, client.client_name, redirect_uris_text(client.redirect_uris), client.family);
  co_await connection.query("COMMIT");
}

net::awaitable<std::optional<ClientInfo>> PostgresBackend::find_client(std::string client_id) {
  auto find = [this, client_id = std::move(client_id)](Connection& connection) {
    return find_on(connection, client_id);
  };
  co_return co_await pool_->run(StoreOperation::find_client, std::move(find));
}

net::awaitable<std::optional<ClientInfo>> PostgresBackend::find_on(Connection& connection, std::string client_id) {
  const Rows client =
      co_await connection.query("SELECT client_name, redirect_uris FROM clients WHERE client_id = $1", client_id);
  if (client.empty()) co_return std::nullopt;
  ClientInfo found{client.text(0, 0), redirect_uris_of(client.text(0, 1))};
  // `due` limits how often a client's use is written, so most repeated lookups can end here
  // without an UPDATE.
  if (!use_writes_.due(client_id, clock_->now())) co_return found;
  // Recency only orders evictions: a client is still found when it cannot be recorded.
  try {
    co_await connection.query("UPDATE clients SET last_used = nextval('client_uses') WHERE client_id = $1", client_id);
  } catch (const postgres::Failure& failure) {
    log_line("database write failed: ", outside(failure.what()), " (a client's last use was not recorded)");
  }
  co_return found;
}

net::awaitable<std::optional<std::string>> PostgresBackend::authorize(CodeRequest request, Instant now) {
  auto redeem = [this, request = std::move(request), now_ms = wall_ms(now)](Connection& connection) {
    return redeem_pairing(connection, request, now_ms);
  };
  co_return co_await pool_->run(StoreOperation::authorize, std::move(redeem));
}

// Trades a pairing for an authorization code in one transaction. If the insert fails, the delete
// does not take effect either, and the pairing is still there. When two relays redeem the same
// pairing, the second DELETE waits for the first and then finds no row.
net::awaitable<std::optional<std::string>> PostgresBackend::redeem_pairing(Connection& connection, CodeRequest request,
                                                                           std::int64_t now_ms) {
  co_await connection.query("BEGIN");
  co_await sweep_if_due(connection, now_ms);
  const Rows redeemed = co_await connection.query(
      "DELETE FROM pairings WHERE code_key = $1 RETURNING account, device_id, device_name, expires_ms",
      pairing_code_digest(request.typed_pairing_code));
  std::optional<std::string> code;
  // The DELETE also takes an expired pairing, which gives no code. A pairing whose `expires_ms`
  // equals `now_ms` counts as expired, in line with the `<=` in `sweep_if_due`.
  if (!redeemed.empty() && redeemed.integer(0, 3) > now_ms) {
    code = new_ulid();
    // As with pairings, the table holds the digest of the code, and the code itself goes back to
    // the caller.
    co_await connection.query(
        "INSERT INTO codes (code, client_id, account, device_id, device_name, redirect_uri, code_challenge, "
        "expires_ms) VALUES ($1, $2, $3, $4, $5, $6, $7, $8)",
        authorization_code_digest(*code), request.client_id, redeemed.text(0, 0), redeemed.text(0, 1),
        redeemed.text(0, 2), request.redirect_uri, request.code_challenge,
        now_ms + std::chrono::milliseconds(authorization_code_lifetime).count());
  }
  co_await connection.query("COMMIT");
  co_return code;
}

net::awaitable<Result<Grant, TokenRefusal>> PostgresBackend::exchange_code(CodeExchange exchange, Instant now) {
  auto redeem = [this, exchange = std::move(exchange), now](Connection& connection) {
    return redeem_code(connection, exchange, now);
  };
  co_return co_await pool_->run(StoreOperation::exchange_code, std::move(redeem));
}

// Takes the code's row away first and decides afterwards. There are three outcomes: no row, which
// may be a replay; a row that `code_refusal` turns down; and a row that becomes a token. All three
// commit, so whatever was deleted stays deleted.
net::awaitable<Result<Grant, TokenRefusal>> PostgresBackend::redeem_code(Connection& connection,
                                                                         CodeExchange exchange, Instant now) {
  const std::int64_t now_ms = wall_ms(now);
  const std::string code_digest = authorization_code_digest(exchange.code);
  co_await connection.query("BEGIN");
  co_await sweep_if_due(connection, now_ms);
  const Rows code = co_await connection.query(
      "DELETE FROM codes WHERE code = $1 RETURNING client_id, account, device_id, device_name, redirect_uri, "
      "code_challenge, expires_ms",
      code_digest);

  if (code.empty()) {
    // A code presented again revokes the token it gave.
    const Rows replayed =
        co_await connection.query("DELETE FROM redeemed_codes WHERE code = $1 RETURNING token_digest", code_digest);
    std::optional<Sha256Digest> revoked;
    if (!replayed.empty()) {
      // The entry in `redeemed_codes` is deleted as it is read, so a third use of the code finds
      // nothing and is simply refused. The notification selects from the deleted tokens, so none
      // is sent when the token had already gone.
      revoked = replayed.digest(0, 0);
      // Every relay that has the token in memory is told to forget it once this commits.
      co_await connection.query("WITH revoked AS (DELETE FROM tokens WHERE digest = $1 RETURNING digest) "
                                "SELECT pg_notify($2, $3) FROM revoked",
                                *revoked, revocations_channel, lower_hex(*revoked));
    }
    co_await connection.query("COMMIT");
    // Must follow the commit. If the token were forgotten earlier, an `introspect` starting in
    // between could still read the row and put the token back into memory.
    if (revoked) forget_token(*revoked);
    co_return TokenRefusal::invalid_grant;
  }

  // `issued_token` stays empty because a code that has already given a token has no row in `codes`
  // and was dealt with above.
  const AuthCodeRecord presented{
      .client_id = code.text(0, 0),
      .ident = DeviceIdent{code.text(0, 1), code.text(0, 2), code.text(0, 3)},
      .redirect_uri = code.text(0, 4),
      .code_challenge = code.text(0, 5),
      .expires = instant_of(*clock_, code.integer(0, 6)),
      .issued_token = std::nullopt,
  };
  // Committing here makes the deletion final: a code presented with details that do not match is
  // used up and cannot be tried again.
  if (const auto refusal = code_refusal(presented, exchange, now)) {
    co_await connection.query("COMMIT");
    co_return *refusal;
  }
  Grant grant = grant_for(presented.ident, exchange.connection);
  const Instant expires = now + access_token_lifetime;
  co_await connection.query(
      "INSERT INTO tokens (digest, connection, account, device_id, device_name, expires_ms) "
      "VALUES ($1, $2, $3, $4, $5, $6)",
      exchange.token_digest, grant.connection, grant.account, grant.device_id, grant.device_name, wall_ms(expires));
  // Links the code to its token for `redeemed_code_memory`, which is how a replay finds the token
  // to revoke. After that time the sweep removes the link.
  co_await connection.query("INSERT INTO redeemed_codes (code, token_digest, expires_ms) VALUES ($1, $2, $3)",
                            code_digest, exchange.token_digest, wall_ms(now + redeemed_code_memory));
  // Moves the client behind those with 0 in the eviction order, so one that completed the exchange
  // outlasts those that merely registered.
  co_await connection.query("UPDATE clients SET obtained_token = 1 WHERE client_id = $1", presented.client_id);
  co_await connection.query("COMMIT");
  // The token enters memory after the commit, so a failed transaction leaves no token here that
  // the database lacks.
  std::lock_guard lock(cache_.mutex);
  cache_.tokens.insert_or_assign(exchange.token_digest, CheckedToken{TokenRecord{grant, expires}, now});
  co_return grant;
}

// The count goes up even if the token is not in memory, because a lookup of it may be under way
// and must not store what it read.
void PostgresBackend::forget_token(const Sha256Digest& token_digest) {
  std::lock_guard lock(cache_.mutex);
  ++cache_.forgettings;
  if (const auto found = cache_.tokens.find(token_digest); found != cache_.tokens.end()) cache_.tokens.erase(found);
}

// `unknown_tokens` is left alone: a revocation cannot turn a digest the database did not know into
// a valid one.
void PostgresBackend::forget_tokens() {
  std::lock_guard lock(cache_.mutex);
  ++cache_.forgettings;
  cache_.tokens.clear();
}

// The outer optional says whether memory can answer, the inner one what the answer is.
// `std::optional<Grant>()` therefore means a definite no, while `std::nullopt` means ask the
// database. The caller must hold the lock.
std::optional<std::optional<Grant>> PostgresBackend::known_token(const Sha256Digest& token_digest, Instant now) const {
  if (const auto found = cache_.tokens.find(token_digest); found != cache_.tokens.end()) {
    // Expiry is checked before the recheck period, so an expired token is refused without a query.
    if (found->second.record.expires <= now) return std::optional<Grant>();
    // With a period of 60 seconds, a token checked at second 0 is answered from memory at second
    // 59 and looked up again at second 60.
    if (now < found->second.checked + token_recheck_period) return found->second.record.grant;
    return std::nullopt;
  }
  if (cache_.unknown_tokens.contains(token_digest)) return std::optional<Grant>();
  return std::nullopt;
}

// Answers without the database. `value_or` folds "must be asked" into "no grant", so a token whose
// recheck is due yields nothing here, although `introspect` might still accept it.
net::awaitable<std::optional<Grant>> PostgresBackend::remembered_grant(Sha256Digest token_digest, Instant now) {
  std::lock_guard lock(cache_.mutex);
  co_return known_token(token_digest, now).value_or(std::nullopt);
}

net::awaitable<std::optional<Grant>> PostgresBackend::introspect(Sha256Digest token_digest, Instant now) {
  std::uint64_t forgettings = 0;
  {
    std::lock_guard lock(cache_.mutex);
    if (auto known = known_token(token_digest, now)) co_return std::move(*known);
    // Read under the same lock as the failed memory lookup, so that no token can be forgotten
    // between the two unnoticed.
    forgettings = cache_.forgettings;
  }
  auto find = [this, token_digest, now_ms = wall_ms(now)](Connection& connection) {
    return find_token(connection, token_digest, now_ms);
  };
  // If the database cannot be reached this throws before memory is changed, so an outage does not
  // mark a token as unknown.
  const std::optional<TokenRecord> token = co_await pool_->run(StoreOperation::introspect, std::move(find));
  std::lock_guard lock(cache_.mutex);
  if (!token) {
    // A token due for its recheck is still in `tokens`, and `known_token` looks there first. Its
    // entry has to go, or the new one in `unknown_tokens` would not be reached.
    if (const auto found = cache_.tokens.find(token_digest); found != cache_.tokens.end()) cache_.tokens.erase(found);
    // Clearing everything bounds the memory cheaply. A forgotten digest costs one more query when
    // it is next presented.
    if (cache_.unknown_tokens.size() >= most_unknown_tokens) cache_.unknown_tokens.clear();
    cache_.unknown_tokens.insert_or_assign(token_digest, true);
    co_return std::nullopt;
  }
  // If the count was 4 when the lookup began and is 5 now, some token was forgotten meanwhile,
  // perhaps this one. The result is then not stored, and the next use asks again.
  if (cache_.forgettings == forgettings) cache_.tokens.insert_or_assign(token_digest, CheckedToken{*token, now});
  if (token->expires <= now) co_return std::nullopt;
  co_return token->grant;
}

net::awaitable<std::optional<TokenRecord>> PostgresBackend::find_token(Connection& connection,
                                                                       Sha256Digest token_digest,
                                                                    std::int64_t now_ms) {
  const Rows token = co_await connection.query(
      "SELECT connection, account, device_id, device_name, expires_ms FROM tokens "
      "WHERE digest = $1 AND expires_ms > $2",
      token_digest, now_ms);
  if (token.empty()) co_return std::nullopt;
  co_return TokenRecord{grant_of(token, 0, 0), instant_of(*clock_, token.integer(0, 4))};
}

net::awaitable<void> PostgresBackend::save_answers(std::string device_id, SavedAnswers answers) {
  // Memory is updated before the database and whatever the outcome there, so that `saved_answers`
  // has something to fall back on. It must also come before the two arguments are moved into the
  // job.
  saved_answers_.merge(device_id, answers);
  // Awaited, so that one device's answers reach the database in the order they were given.
  auto upsert = [this, device_id = std::move(device_id), answers = std::move(answers),
                 now_ms = wall_ms(clock_->now())](Connection& connection) {
    return upsert_answers(connection, device_id, answers, now_ms);
  };
  try {
    co_await pool_->run(StoreOperation::save_answers, std::move(upsert));
  } catch (const StoreUnavailable&) {
    // Logged by the pool; this relay answers from its memory meanwhile.
  }
}

net::awaitable<void> PostgresBackend::upsert_answers(Connection& connection, std::string device_id,
                                                     SavedAnswers answers, std::int64_t now_ms) {
  // An answer that is not given leaves the stored one in place: saving just a tools result over a
  // row that has both replaces the tools result and keeps the initialize result.
  co_await connection.query(
      "INSERT INTO saved_answers (device_id, initialize_result, tools_result, saved_ms) VALUES ($1, $2, $3, $4) "
      "ON CONFLICT (device_id) DO UPDATE SET "
      "initialize_result = coalesce(excluded.initialize_result, saved_answers.initialize_result), "
      "tools_result = coalesce(excluded.tools_result, saved_answers.tools_result), saved_ms = excluded.saved_ms",
      device_id, answers.initialize_result, answers.tools_result, now_ms);
  // Runs at each save, so old rows need no sweep of their own. The row just written carries
  // `now_ms` and is not among them.
  co_await connection.query("DELETE FROM saved_answers WHERE saved_ms < $1",
                            now_ms - std::chrono::milliseconds(saved_answer_retention).count());
}

net::awaitable<SavedAnswers> PostgresBackend::saved_answers(std::string device_id) {
  // Drawn before the read starts, so that what is read is dated from its beginning when it is
  // handed to `keep`, not from the moment it arrives.
  const std::uint64_t ticket = saved_answers_.ticket();
  auto read = [this, device_id](Connection& connection) { return read_answers(connection, device_id); };
  // Three states: the outer optional stays empty when the database cannot be reached, the inner
  // one is empty when it has no row, and both are set when it has answers. The first two fall
  // through to memory.
  std::optional<std::optional<SavedAnswers>> stored;
  try {
    stored = co_await pool_->run(StoreOperation::saved_answers, std::move(read));
  } catch (const StoreUnavailable&) {
    // Answered from what this relay saw last.
  }
  // A device whose answers never reached the database (it was away) is answered from memory.
  if (stored && *stored) {
    // `keep` is given the answers before the next line moves them out to the caller.
    saved_answers_.keep(std::move(device_id), **stored, ticket);
    co_return std::move(**stored);
  }
  co_return saved_answers_.find(device_id).value_or(SavedAnswers{});
}

net::awaitable<std::optional<SavedAnswers>> PostgresBackend::read_answers(Connection& connection,
                                                                          std::string device_id) {
  const Rows answers = co_await connection.query(
      "SELECT initialize_result, tools_result FROM saved_answers WHERE device_id = $1", device_id);
  if (answers.empty()) co_return std::nullopt;
  co_return SavedAnswers{answers.optional_text(0, 0), answers.optional_text(0, 1)};
}

net::awaitable<void> PostgresBackend::add_usage(std::vector<UsageRow> rows) {
  // Rows a failed flush kept wait for the next flush that brings rows of its own.
  if (rows.empty()) co_return;
  // The rows join the kept ones first, so that they stay kept even when the flush cannot start.
  unawaited_.add();
  // The append is posted to the pool's context because `unwritten_usage_` has no lock and belongs
  // to that thread. The handler is counted in `unawaited_` like a job, since it too uses `this`.
  net::post(pool_->context(), [this, rows = std::move(rows)]() mutable {
    keep_usage(std::move(rows));
    unawaited_.done();
  });
  // The flush takes whatever rows are waiting when it runs, not just those of this call, so rows
  // from an earlier failed flush go out with it.
  post(StoreOperation::add_usage, [this](Connection& connection) { return write_usage(connection); });
}

// The vector runs from oldest to newest, which is why rows are appended at the end and dropped
// from the front. With 99,990 kept and 30 added, the total is 20 over the bound, so the first 20
// go.
void PostgresBackend::keep_usage(std::vector<UsageRow> rows) {
  unwritten_usage_.insert(unwritten_usage_.end(), std::make_move_iterator(rows.begin()),
                          std::make_move_iterator(rows.end()));
  if (unwritten_usage_.size() <= most_unwritten_usage_rows) return;
  const std::size_t dropped = unwritten_usage_.size() - most_unwritten_usage_rows;
  unwritten_usage_.erase(unwritten_usage_.begin(), unwritten_usage_.begin() + static_cast<std::ptrdiff_t>(dropped));
  log_line(unwritten_usage_.size(), " usage rows kept for the next flush, ", dropped, " dropped");
}

net::awaitable<void> PostgresBackend::write_usage(Connection& connection) {
  // The rows are taken out before the first suspension. `keep_usage` or another flush may run
  // while this one waits, and must neither change the vector being looped over nor write the same
  // rows again.
  std::vector<UsageRow> rows = std::move(unwritten_usage_);
  unwritten_usage_.clear();
  // Normal when an earlier flush has already taken the rows this one was posted for.
  if (rows.empty()) co_return;
  std::exception_ptr failure;
  try {
    // The upsert adds to what is stored: 5 calls in the table and 3 in the row make 8. Writing the
    // batch in parts would count the finished rows twice when the whole batch is retried, so it
    // goes in as one transaction.
    co_await connection.query("BEGIN");
    for (const UsageRow& row : rows) {
      co_await connection.query(
          "INSERT INTO usage (grant_id, method, hour, calls, errors, bytes_in, bytes_out, latency_ms) "
          "VALUES ($1, $2, $3, $4, $5, $6, $7, $8) ON CONFLICT (grant_id, method, hour) DO UPDATE SET "
          "calls = usage.calls + excluded.calls, errors = usage.errors + excluded.errors, "
          "bytes_in = usage.bytes_in + excluded.bytes_in, bytes_out = usage.bytes_out + excluded.bytes_out, "
          "latency_ms = usage.latency_ms + excluded.latency_ms",
          row.grant_id, row.method, row.hour, row.calls, row.errors, row.bytes_in, row.bytes_out, row.latency_ms);
    }
    co_await connection.query("COMMIT");
  } catch (const postgres::Failure&) {
    // Held until the rows are back in place, then rethrown at the end so that the pool still sees
    // the job fail.
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // Rows kept meanwhile are newer: these go before them.
  std::vector<UsageRow> newer = std::move(unwritten_usage_);
  unwritten_usage_ = std::move(rows);
  // Going through `keep_usage` applies the bound to both groups together. With 60,000 failed rows
  // and 50,000 newer ones, the oldest 10,000 of the failed ones are dropped.
  keep_usage(std::move(newer));
  log_line(unwritten_usage_.size(), " usage rows kept for the next flush");
  std::rethrow_exception(failure);
}

net::awaitable<void> PostgresBackend::drop_stale(Retention retention) {
  // One reading of the clock serves all three limits. The units differ: device use and heartbeats
  // are compared in milliseconds, the usage hour in seconds.
  const WallTime now = clock_->wall_now();
  auto drop = [this, unused_since_ms = epoch_ms(now - retention.device_binding),
               oldest_hour = epoch_seconds(now - retention.usage_row),
               beat_before_ms = epoch_ms(now - relay_row_retention)](Connection& connection) {
    return drop_stale_on(connection, unused_since_ms, oldest_hour, beat_before_ms);
  };
  co_await pool_->run(StoreOperation::drop_stale, std::move(drop));
}

net::awaitable<void> PostgresBackend::drop_stale_on(Connection& connection, std::int64_t unused_since_ms,
                                                    std::int64_t oldest_hour, std::int64_t beat_before_ms) {
  const Rows dropped =
      co_await connection.query("DELETE FROM devices WHERE last_used_ms <= $1 RETURNING device_id", unused_since_ms);
  co_await connection.query("DELETE FROM usage WHERE hour < $1", oldest_hour);
  // One statement deletes the relays and passes their ids on to the second delete, so both take
  // effect or neither does. Dividing by 1000.0 keeps the fraction, so 1500 ms becomes 1.5 seconds,
  // and the cast fixes the parameter as an integer.
  co_await connection.query(
      "WITH gone AS (DELETE FROM relays WHERE heartbeat_at < to_timestamp($1::bigint / 1000.0) RETURNING relay_id) "
      "DELETE FROM device_holders WHERE relay_id IN (SELECT relay_id FROM gone)",
      beat_before_ms);
  std::lock_guard lock(cache_.mutex);
  // Without this, `bind_device` would go on answering from memory for devices that no longer have
  // a row.
  for (int row = 0; row < dropped.size(); ++row) cache_.device_secrets.erase(dropped.text(row, 0));
}

net::awaitable<std::vector<std::pair<std::uint8_t, std::size_t>>> PostgresBackend::clients_by_family() {
  auto count = [this](Connection& connection) { return count_families(connection); };
  co_return co_await pool_->run(StoreOperation::count_clients, std::move(count));
}

// A family without clients gets no entry, not a zero, because GROUP BY makes groups just from rows
// that exist.
net::awaitable<std::vector<std::pair<std::uint8_t, std::size_t>>> PostgresBackend::count_families(
    Connection& connection) {
  const Rows families =
      co_await connection.query("SELECT family, count(*) FROM clients GROUP BY family ORDER BY family");
  std::vector<std::pair<std::uint8_t, std::size_t>> counted;
  for (int row = 0; row < families.size(); ++row) {
    counted.emplace_back(static_cast<std::uint8_t>(families.integer(row, 0)),
                         static_cast<std::size_t>(families.integer(row, 1)));
  }
  co_return counted;
}

// Returns the text of the failure as the reason, so an unreachable database becomes an answer and
// not an exception for the caller.
net::awaitable<std::optional<std::string>> PostgresBackend::unready_reason() {
  auto write = [this, now_ms = wall_ms(clock_->now())](Connection& connection) { return probe(connection, now_ms); };
  try {
    co_await pool_->run(StoreOperation::readiness_probe, std::move(write));
  } catch (const StoreUnavailable& failure) {
    co_return std::string(failure.what());
  }
  co_return std::nullopt;
}

// Writes instead of reading because a database that accepts no writes can still answer a SELECT.
// The fixed id means the same row is updated each time and the table does not grow.
net::awaitable<void> PostgresBackend::probe(Connection& connection, std::int64_t now_ms) {
  co_await connection.query(
      "INSERT INTO readiness_probe (id, checked_ms) VALUES (1, $1) "
      "ON CONFLICT (id) DO UPDATE SET checked_ms = excluded.checked_ms",
      now_ms);
}

// Called inside the transactions that handle pairings and codes, so no timer is needed.
// `next_sweep_ms_` starts at 0, which makes the first call sweep. It is housekeeping:
// `redeem_pairing` and `find_token` check expiry themselves, so a row that waits for its sweep is
// not accepted in the meantime.
net::awaitable<void> PostgresBackend::sweep_if_due(Connection& connection, std::int64_t now_ms) {
  if (now_ms < next_sweep_ms_) co_return;
  // Set first: other jobs run on this thread while this one waits for the database.
  next_sweep_ms_ = now_ms + std::chrono::milliseconds(expired_record_sweep_interval).count();
  co_await connection.query("DELETE FROM pairings WHERE expires_ms <= $1", now_ms);
  co_await connection.query("DELETE FROM codes WHERE expires_ms <= $1", now_ms);
  co_await connection.query("DELETE FROM redeemed_codes WHERE expires_ms <= $1", now_ms);
  co_await connection.query("DELETE FROM tokens WHERE expires_ms <= $1", now_ms);
  // Converted from the same `now_ms` the queries used, so that memory and tables are cut at the
  // same moment.
  const Instant now = instant_of(*clock_, now_ms);
  std::lock_guard lock(cache_.mutex);
  erase_if(cache_.tokens, [now](const auto& entry) { return entry.second.record.expires <= now; });
}

}  // namespace korvane
