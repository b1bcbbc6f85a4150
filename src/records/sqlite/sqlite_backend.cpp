/*
 * Keeps the relay's records in one SQLite file. Work on the database is handed to writer_ as
 * closures that take the connection: run() is awaited for its result, while post() is not waited
 * for. Device secrets and tokens are also held in cache_, filled by loaded() before the writer
 * gets the connection, so a bound device or a token is checked without touching the file. New
 * bindings and tokens are committed first and entered in cache_ afterwards, under its mutex, so a
 * failed write leaves memory as it was. Saved answers have a cache of their own, and usage rows
 * that could not be written wait in unwritten_usage_.
 */
#include "records/sqlite/sqlite_backend.hpp"

#include "records/stored_values.hpp"

#include "util/log.hpp"
#include "util/ulid.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <mutex>

namespace korvane {
namespace {

namespace json = boost::json;
using sqlite::Connection;
using sqlite::Statement;
using sqlite::Transaction;

// A database keeps this many usage rows that failed to be written for the next flush; beyond
// them, the oldest are dropped.
constexpr std::size_t most_unwritten_usage_rows = 100'000;

// Makes room for one more client among those of `family` (all clients when it is not given), so
// that no more than `keep` remain: those that never obtained a token go before those that did,
// each least recently used first.
void evict_clients_over(Connection& connection, std::size_t keep, std::optional<std::uint8_t> family) {
  // The same clause picks the rows and counts them, so both look at the same clients. With keep =
  // 10 and 12 clients the limit is 12 - 10 + 1 = 3, which leaves 9 and room for the newcomer; with
  // 9 clients it is 0. The max() matters because SQLite takes a negative LIMIT as no limit, which
  // would delete them all.
  const std::string among = family ? "FROM clients WHERE family = ?2" : "FROM clients";
  Statement evict(connection, "DELETE FROM clients WHERE client_id IN (SELECT client_id " + among +
                                  " ORDER BY obtained_token, last_used LIMIT max(0, (SELECT count(*) " + among +
                                  ") - ?1 + 1))");
  evict.bind(1, static_cast<std::int64_t>(keep));
  if (family) evict.bind(2, static_cast<std::int64_t>(*family));
  evict.run();
}

}  // namespace

// The constructor already reads the tables, so a file that opens but cannot be read fails here
// too, and both cases come back as a StartupError instead of an exception.
Result<std::shared_ptr<SqliteBackend>, StartupError> open_sqlite_backend(const std::string& path,
                                                                         std::shared_ptr<Clock> clock,
                                                                         std::shared_ptr<StoreOperations> metrics) {
  auto file = sqlite::open_store_file(path);
  if (!file.ok()) return std::move(file).error();
  try {
    return std::make_shared<SqliteBackend>(std::move(file).value(), std::move(clock), std::move(metrics));
  } catch (const sqlite::Failure& failure) {
    return StartupError{quote_for_diagnostic("the store file " + path + " cannot be read: " + failure.what())};
  }
}

// loaded() runs while writer_ is being initialised and uses clock_, cache_, next_use_ and
// session_key_, so the class must declare those before writer_: members are initialised in the
// order of their declaration, not of this list.
SqliteBackend::SqliteBackend(sqlite::StoreFile file, std::shared_ptr<Clock> clock,
                             std::shared_ptr<StoreOperations> metrics)
    : clock_(std::move(clock)),
      metrics_(std::move(metrics)),
      lock_(std::move(file.lock)),
      writer_(loaded(std::move(file.connection)), *metrics_) {}

// The tables hold expiries as wall-clock milliseconds, which still mean something after a restart;
// in memory they are Instants. These two helpers convert between them.
std::int64_t SqliteBackend::wall_ms(Instant at) const { return korvane::wall_ms(*clock_, at); }

Instant SqliteBackend::instant_of(std::int64_t at_ms) const { return korvane::instant_of(*clock_, at_ms); }

// Takes the connection and hands it back once memory is filled. Nothing else can reach the object
// yet, so cache_ is written without its mutex.
Connection SqliteBackend::loaded(Connection connection) {
  const std::int64_t now_ms = wall_ms(clock_->now());
  {
    // Every binding is loaded, so a later miss in cache_ means that the id is free, unless a bind
    // for it is still on its way through the writer.
    Statement devices(connection, "SELECT device_id, secret_digest FROM devices");
    while (devices.step()) cache_.device_secrets.emplace(devices.text(0), devices.digest(1));
  }
  {
    Statement tokens(connection,
                     "SELECT digest, connection, account, device_id, device_name, expires_ms FROM tokens "
                     "WHERE expires_ms > ?1");
    // Tokens that expired while the relay was down are left out here; their rows stay until the
    // next sweep.
    tokens.bind(1, now_ms);
    while (tokens.step()) {
      const DeviceIdent ident{tokens.text(2), tokens.text(3), tokens.text(4)};
      cache_.tokens.emplace(tokens.digest(0),
                            TokenRecord{grant_for(ident, tokens.text(1)), instant_of(tokens.integer(5))});
    }
  }
  // Continues the order of client uses across restarts: when the largest stored value is 41 the
  // next is 42, and an empty table, whose max() is NULL, starts at 1.
  next_use_ = static_cast<std::uint64_t>(connection.integer("SELECT coalesce(max(last_used), 0) + 1 FROM clients"));
  Statement kept_key(connection, "SELECT key FROM session_key");
  if (kept_key.step()) {
    session_key_ = kept_key.digest(0);
  } else {
    // First start on this file: the key is made and stored at once, so that the next start reads
    // the same one.
    random_bytes(session_key_);
    Statement(connection, "INSERT INTO session_key (only, key) VALUES (1, ?1)").bind(1, session_key_).run();
  }
  return connection;
}

boost::asio::awaitable<DeviceBinding> SqliteBackend::bind_device(std::string device_id, Sha256Digest secret_digest,
                                                                  bool may_bind_new) {
  // A bound id is answered from memory, whichever secret came with it. An unknown one goes to the
  // writer, and only when the caller allows new bindings.
  const Instant now = clock_->now();
  std::optional<DeviceBinding> cached;
  {
    std::lock_guard lock(cache_.mutex);
    if (const auto bound = cache_.device_secrets.find(device_id); bound != cache_.device_secrets.end()) {
      // The result is copied out so that the mutex is released before anything is posted or
      // awaited.
      cached = compare_secrets(bound->second, secret_digest);
    }
  }
  if (cached) {
    // A use counts only with the right secret, so wrong guesses do not keep a binding from going
    // stale. due() thins out these writes.
    if (*cached == DeviceBinding::known && device_uses_.due(device_id, now)) {
      // The closure owns its values because it is posted: this coroutine may have finished before
      // it runs.
      auto note_use = [device_id = std::move(device_id), now_ms = wall_ms(now)](Connection& connection) {
        Statement(connection, "UPDATE devices SET last_used_ms = ?1 WHERE device_id = ?2")
            .bind(1, now_ms)
            .bind(2, device_id)
            .run();
      };
      writer_.post(StoreOperation::bind_device, std::move(note_use));
    }
    co_return *cached;
  }
  if (!may_bind_new) co_return DeviceBinding::not_bound;
  auto bind_new = [this, device_id = std::move(device_id), secret_digest, now_ms = wall_ms(now)](
                      Connection& connection) {
    Transaction transaction(connection);
    // Two first calls for one id can both miss cache_ and queue up here. The first inserts its row
    // and gets bound_now; the second changes 0 rows, reads back the first one's digest below, and
    // its answer comes from comparing its own secret with that.
    Statement(connection,
              "INSERT INTO devices (device_id, secret_digest, last_used_ms) VALUES (?1, ?2, ?3) "
              "ON CONFLICT DO NOTHING")
        .bind(1, device_id)
        .bind(2, secret_digest)
        .bind(3, now_ms)
        .run();
    const bool inserted = connection.changes() == 1;
    Sha256Digest bound{};
    {
      Statement stored(connection, "SELECT secret_digest FROM devices WHERE device_id = ?1");
      stored.bind(1, device_id);
      if (stored.step()) bound = stored.digest(0);
    }
    transaction.commit();
    {
      // Still on the writer, after the commit: cache_ gets the digest the table really holds,
      // which may not be the one presented.
      std::lock_guard lock(cache_.mutex);
      cache_.device_secrets.insert_or_assign(device_id, bound);
    }
    return inserted ? DeviceBinding::bound_now : compare_secrets(bound, secret_digest);
  };
  co_return co_await writer_.run(StoreOperation::bind_device, std::move(bind_new));
}

boost::asio::awaitable<std::string> SqliteBackend::create_pairing(DeviceIdent ident, Instant now) {
  // The clear code exists only here and in the answer; the table gets its digest.
  std::string display_code = generate_pairing_code();
  // Capturing by reference is sound because the coroutine stays suspended, with its parameters and
  // locals alive, until run() has finished with the closure.
  auto insert = [this, &ident, &display_code, now_ms = wall_ms(now),
                 expires_ms = wall_ms(now + pairing_lifetime)](Connection& connection) {
    Transaction transaction(connection);
    sweep_if_due(connection, now_ms);
    // Makes room as evict_clients_over() does, oldest row first: a device at the limit loses one
    // pairing, one below it loses none. Expired pairings that no sweep has removed yet count as
    // well.
    Statement(connection,
              "DELETE FROM pairings WHERE rowid IN (SELECT rowid FROM pairings WHERE device_id = ?1 ORDER BY rowid "
              "LIMIT max(0, (SELECT count(*) FROM pairings WHERE device_id = ?1) - ?2 + 1))")
        .bind(1, ident.device_id)
        .bind(2, static_cast<std::int64_t>(pairings_per_device))
        .run();
    // Should the new code's digest match a pairing that is already there, the new pairing takes
    // its place instead of failing on the UNIQUE column.
    Statement(connection,
              "INSERT OR REPLACE INTO pairings (code_key, account, device_id, device_name, expires_ms) "
              "VALUES (?1, ?2, ?3, ?4, ?5)")
        .bind(1, pairing_code_digest(display_code))
        .bind(2, ident.account)
        .bind(3, ident.device_id)
        .bind(4, ident.device_name)
        .bind(5, expires_ms)
        .run();
    transaction.commit();
  };
  co_await writer_.run(StoreOperation::create_pairing, std::move(insert));
  co_return display_code;
}

boost::asio::awaitable<std::string> SqliteBackend::register_client(NewClient client) {
  auto insert = [this, &client](Connection& connection) {
    std::string client_id = new_ulid();
    Transaction transaction(connection);
    // Both limits are applied in the transaction of the insert, so a registration that fails
    // evicts nobody. The overall count is taken after the family has made its room.
    evict_clients_over(connection, clients_per_family, client.family);
    evict_clients_over(connection, clients_in_all, std::nullopt);
    Statement(connection,
              "INSERT INTO clients (client_id, client_name, redirect_uris, family, last_used, obtained_token) "
              "VALUES (?1, ?2, ?3, ?4, ?5, 0)")
        .bind(1, client_id)
        .bind(2, client.client_name)
        .bind(3, redirect_uris_text(client.redirect_uris))
        .bind(4, static_cast<std::int64_t>(client.family))
        .bind(5, static_cast<std::int64_t>(next_use_))
        .run();
    transaction.commit();
    // Advanced after the commit, so a failed registration uses up no number. next_use_ has no
    // mutex: after loading, it is touched in closures that the writer runs.
    ++next_use_;
    return client_id;
  };
  co_return co_await writer_.run(StoreOperation::register_client, std::move(insert));
}

boost::asio::awaitable<std::optional<ClientInfo>> SqliteBackend::find_client(std::string client_id) {
  // Runs on the writer although it is mostly a read, because it may also record the use and
  // advance next_use_.
  auto find = [this, &client_id, now = clock_->now()](Connection& connection) -> std::optional<ClientInfo> {
    std::optional<ClientInfo> found;
    {
      Statement client(connection, "SELECT client_name, redirect_uris FROM clients WHERE client_id = ?1");
      client.bind(1, client_id);
      if (!client.step()) return std::nullopt;
      found = ClientInfo{client.text(0), redirect_uris_of(client.text(1))};
    }
    // Between two recorded uses last_used lags behind, which makes the eviction order approximate
    // but saves a write on most lookups of a busy client.
    if (!use_writes_.due(client_id, now)) return found;
    // Recency only orders evictions: a client is still found when it cannot be recorded.
    try {
      // The number is spent even when the update fails; gaps do no harm, since only the order of
      // the values counts.
      Statement(connection, "UPDATE clients SET last_used = ?1 WHERE client_id = ?2")
          .bind(1, static_cast<std::int64_t>(next_use_++))
          .bind(2, client_id)
          .run();
    } catch (const sqlite::Failure& failure) {
      log_line("store write failed: ", failure.what(), " (a client's last use was not recorded)");
    }
    return found;
  };
  co_return co_await writer_.run(StoreOperation::find_client, std::move(find));
}

boost::asio::awaitable<std::optional<std::string>> SqliteBackend::authorize(CodeRequest request, Instant now) {
  auto redeem = [this, &request, now_ms = wall_ms(now), expires_ms = wall_ms(now + authorization_code_lifetime)](
                    Connection& connection) -> std::optional<std::string> {
    Transaction transaction(connection);
    sweep_if_due(connection, now_ms);
    std::optional<DeviceIdent> ident;
    {
      // Deleting and reading in one statement makes a pairing code good for one try: a second
      // request with the same code finds no row.
      Statement redeemed(connection,
                         "DELETE FROM pairings WHERE code_key = ?1 RETURNING account, device_id, device_name, "
                         "expires_ms");
      redeemed.bind(1, pairing_code_digest(request.typed_pairing_code));
      if (redeemed.step()) {
        // A pairing whose expiry equals now is already too old, the same boundary that the sweep
        // uses. Its row is gone all the same, since the commit below runs either way.
        if (redeemed.integer(3) > now_ms) ident = DeviceIdent{redeemed.text(0), redeemed.text(1), redeemed.text(2)};
        redeemed.run();
      }
    }
    // Stays empty for an unknown code and for an expired one alike, so the caller cannot tell the
    // two apart.
    std::optional<std::string> code;
    if (ident) {
      code = new_ulid();
      Statement(connection,
                "INSERT INTO codes (code, client_id, account, device_id, device_name, redirect_uri, code_challenge, "
                "expires_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)")
          .bind(1, authorization_code_digest(*code))
          .bind(2, request.client_id)
          .bind(3, ident->account)
          .bind(4, ident->device_id)
          .bind(5, ident->device_name)
          .bind(6, request.redirect_uri)
          .bind(7, request.code_challenge)
          .bind(8, expires_ms)
          .run();
    }
    transaction.commit();
    return code;
  };
  co_return co_await writer_.run(StoreOperation::authorize, std::move(redeem));
}

boost::asio::awaitable<Result<Grant, TokenRefusal>> SqliteBackend::exchange_code(CodeExchange exchange, Instant now) {
  // exchange lives in this coroutine's frame, which outlasts the awaited closure, so a reference
  // is enough.
  auto redeem = [this, &exchange, now](Connection& connection) { return redeem_code(connection, exchange, now); };
  co_return co_await writer_.run(StoreOperation::exchange_code, std::move(redeem));
}

// Runs on the writer and ends in one of three ways: a code not found is refused, and revokes its
// token if it was redeemed before; a code that fails its checks is refused; otherwise a token is
// issued. All three commit, because the deletions must hold for refusals too.
Result<Grant, TokenRefusal> SqliteBackend::redeem_code(Connection& connection, const CodeExchange& exchange,
                                                       Instant now) {
  const std::int64_t now_ms = wall_ms(now);
  const std::string code_digest = authorization_code_digest(exchange.code);
  Transaction transaction(connection);
  sweep_if_due(connection, now_ms);
  std::optional<AuthCodeRecord> presented;
  {
    // The code is used up before it is checked. A client that sends a wrong verifier and then the
    // right one gets invalid_grant the second time, since the code is in neither table by then.
    Statement code(connection,
                   "DELETE FROM codes WHERE code = ?1 RETURNING client_id, account, device_id, device_name, "
                   "redirect_uri, code_challenge, expires_ms");
    code.bind(1, code_digest);
    if (code.step()) {
      presented = AuthCodeRecord{
          .client_id = code.text(0),
          .ident = DeviceIdent{code.text(1), code.text(2), code.text(3)},
          .redirect_uri = code.text(4),
          .code_challenge = code.text(5),
          .expires = instant_of(code.integer(6)),
          .issued_token = std::nullopt,
      };
      code.run();
    }
  }

  if (!presented) {
    // A code presented again revokes the token it gave.
    std::optional<Sha256Digest> revoked;
    {
      // The memory of the redemption goes with the token, so a third presentation finds nothing
      // left to revoke and is refused all the same.
      Statement replayed(connection, "DELETE FROM redeemed_codes WHERE code = ?1 RETURNING token_digest");
      replayed.bind(1, code_digest);
      if (replayed.step()) {
        revoked = replayed.digest(0);
        replayed.run();
      }
    }
    if (revoked) Statement(connection, "DELETE FROM tokens WHERE digest = ?1").bind(1, *revoked).run();
    transaction.commit();
    if (revoked) {
      // introspect() reads cache_ alone, so the token keeps working until it is erased here as
      // well.
      std::lock_guard lock(cache_.mutex);
      cache_.tokens.erase(*revoked);
    }
    return TokenRefusal::invalid_grant;
  }

  if (const auto refusal = code_refusal(*presented, exchange, now)) {
    // Keeps the deletion of the code; leaving without a commit would roll it back and allow more
    // tries.
    transaction.commit();
    return *refusal;
  }
  Grant grant = grant_for(presented->ident, exchange.connection);
  const Instant expires = now + access_token_lifetime;
  Statement(connection,
            "INSERT INTO tokens (digest, connection, account, device_id, device_name, expires_ms) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6)")
      .bind(1, exchange.token_digest)
      .bind(2, grant.connection)
      .bind(3, grant.account)
      .bind(4, grant.device_id)
      .bind(5, grant.device_name)
      .bind(6, wall_ms(expires))
      .run();
  // Ties the code to the token it gave, for redeemed_code_memory from now, so that a replay can
  // find which token to revoke.
  Statement(connection, "INSERT INTO redeemed_codes (code, token_digest, expires_ms) VALUES (?1, ?2, ?3)")
      .bind(1, code_digest)
      .bind(2, exchange.token_digest)
      .bind(3, wall_ms(now + redeemed_code_memory))
      .run();
  // Moves the client behind those without a token in the eviction order. If it has been evicted
  // since it got the code, no row changes and the exchange still succeeds.
  Statement(connection, "UPDATE clients SET obtained_token = 1 WHERE client_id = ?1")
      .bind(1, presented->client_id)
      .run();
  transaction.commit();
  std::lock_guard lock(cache_.mutex);
  // The token becomes usable once it is in cache_, which happens before the caller receives the
  // grant.
  cache_.tokens.insert_or_assign(exchange.token_digest, TokenRecord{grant, expires});
  return grant;
}

// Answers from memory alone. Nothing is awaited while the lock is held, so the mutex is never kept
// across a suspension.
boost::asio::awaitable<std::optional<Grant>> SqliteBackend::introspect(Sha256Digest token_digest, Instant now) {
  std::lock_guard lock(cache_.mutex);
  const auto found = cache_.tokens.find(token_digest);
  // The expiry is compared here because a token stays in cache_ until a sweep comes due.
  if (found == cache_.tokens.end() || found->second.expires <= now) co_return std::nullopt;
  co_return found->second.grant;
}

boost::asio::awaitable<void> SqliteBackend::save_answers(std::string device_id, SavedAnswers answers) {
  // A lookup from now on is queued behind this write on the writer, and so reads it.
  saved_answers_.forget(device_id);
  // Owns the id and the texts, as the write is posted and may run after this coroutine has ended.
  auto upsert_answers = [device_id = std::move(device_id), answers = std::move(answers),
                         now_ms = wall_ms(clock_->now())](Connection& connection) {
    // An answer that is not set is bound as NULL, and coalesce() then keeps the stored one: saving
    // only a tools result leaves the initialize result as it was. saved_ms moves forward in both
    // cases.
    Statement upsert(connection,
                     "INSERT INTO saved_answers (device_id, initialize_result, tools_result, saved_ms) "
                     "VALUES (?1, ?2, ?3, ?4) ON CONFLICT (device_id) DO UPDATE SET "
                     "initialize_result = coalesce(excluded.initialize_result, initialize_result), "
                     "tools_result = coalesce(excluded.tools_result, tools_result), saved_ms = excluded.saved_ms");
    upsert.bind(1, device_id);
    if (answers.initialize_result) {
      upsert.bind(2, *answers.initialize_result);
    } else {
      upsert.bind_null(2);
    }
    if (answers.tools_result) {
      upsert.bind(3, *answers.tools_result);
    } else {
      upsert.bind_null(3);
    }
    upsert.bind(4, now_ms);
    upsert.run();
    // Each save also clears out the answers of all devices past the retention. The row just
    // written carries now_ms itself and so is never among them.
    Statement(connection, "DELETE FROM saved_answers WHERE saved_ms < ?1")
        .bind(1, now_ms - std::chrono::milliseconds(saved_answer_retention).count())
        .run();
  };
  writer_.post(StoreOperation::save_answers, std::move(upsert_answers));
  co_return;
}

boost::asio::awaitable<SavedAnswers> SqliteBackend::saved_answers(std::string device_id) {
  if (auto kept = saved_answers_.find(device_id)) co_return std::move(*kept);
  // Taken before the read is queued: a save that comes in meanwhile changes the count, and keep()
  // then discards what this read found.
  const std::uint64_t ticket = saved_answers_.ticket();
  auto read = [device_id](Connection& connection) {
    Statement answers(connection, "SELECT initialize_result, tools_result FROM saved_answers WHERE device_id = ?1");
    answers.bind(1, device_id);
    // A device without a row gives an empty SavedAnswers, which is kept like any other, so asking
    // again costs no read.
    return answers.step() ? SavedAnswers{answers.optional_text(0), answers.optional_text(1)} : SavedAnswers{};
  };
  SavedAnswers stored;
  try {
    // A failed read returns before keep(), so the empty result is not remembered and the next
    // lookup tries the store again.
    stored = co_await writer_.run(StoreOperation::saved_answers, std::move(read));
  } catch (const StoreUnavailable&) {
    // Logged by the writer; the compiled snapshot answers for the device meanwhile.
    co_return SavedAnswers{};
  }
  saved_answers_.keep(std::move(device_id), stored, ticket);
  co_return stored;
}

boost::asio::awaitable<void> SqliteBackend::add_usage(std::vector<UsageRow> rows) {
  // Rows a failed flush kept wait for the next flush that brings rows of its own.
  if (rows.empty()) co_return;
  // The lambda is mutable so that it can move its rows on into write_usage(), which may have to
  // keep them.
  writer_.post(StoreOperation::add_usage,
               [this, rows = std::move(rows)](Connection& connection) mutable { write_usage(connection,
                                       std::move(rows)); });
  co_return;
}

boost::asio::awaitable<void> SqliteBackend::drop_stale(Retention retention) {
  const WallTime now = clock_->wall_now();
  // The cutoffs differ in unit as the columns do: last_used_ms is compared in milliseconds since
  // the epoch, hour in seconds.
  auto drop = [this, unused_since_ms = epoch_ms(now - retention.device_binding),
               oldest_hour = epoch_seconds(now - retention.usage_row)](Connection& connection) {
    std::vector<std::string> dropped;
    Transaction transaction(connection);
    {
      // RETURNING names the devices that really went, so that exactly those leave cache_ below.
      Statement devices(connection, "DELETE FROM devices WHERE last_used_ms <= ?1 RETURNING device_id");
      devices.bind(1, unused_since_ms);
      while (devices.step()) dropped.push_back(devices.text(0));
    }
    Statement(connection, "DELETE FROM usage WHERE hour < ?1").bind(1, oldest_hour).run();
    transaction.commit();
    // Without this, bind_device() would go on answering from memory for ids that the table no
    // longer has; once erased, an id can be bound to a new secret.
    std::lock_guard lock(cache_.mutex);
    for (const std::string& device_id : dropped) cache_.device_secrets.erase(device_id);
  };
  co_await writer_.run(StoreOperation::drop_stale, std::move(drop));
}

boost::asio::awaitable<std::vector<std::pair<std::uint8_t, std::size_t>>> SqliteBackend::clients_by_family() {
  auto count = [](Connection& connection) {
    std::vector<std::pair<std::uint8_t, std::size_t>> counted;
    // A family without clients has no row in the result, rather than a count of zero.
    Statement families(connection, "SELECT family, count(*) FROM clients GROUP BY family ORDER BY family");
    while (families.step()) {
      counted.emplace_back(static_cast<std::uint8_t>(families.integer(0)),
                           static_cast<std::size_t>(families.integer(1)));
    }
    return counted;
  };
  co_return co_await writer_.run(StoreOperation::count_clients, std::move(count));
}

boost::asio::awaitable<std::optional<std::string>> SqliteBackend::unready_reason() {
  // Checked first: once the path is lost, the probe is skipped and that reason is given.
  if (auto lost = lock_.path_lost()) co_return lost;
  auto probe = [this](Connection& connection) {
    // Makes a real write, since reads can still succeed on a store that takes none. The fixed id
    // means repeated checks update one row instead of adding more.
    Statement(connection,
              "INSERT INTO readiness_probe (id, checked_ms) VALUES (1, ?1) "
              "ON CONFLICT (id) DO UPDATE SET checked_ms = excluded.checked_ms")
        .bind(1, wall_ms(clock_->now()))
        .run();
  };
  try {
    co_await writer_.run(StoreOperation::readiness_probe, std::move(probe));
  } catch (const StoreUnavailable& failure) {
    co_return std::string("the store cannot write: ") + failure.what();
  }
  co_return std::nullopt;
}

void SqliteBackend::write_usage(Connection& connection, std::vector<UsageRow> rows) {
  // Rows left from failed flushes go in front, which keeps the oldest first for the trimming
  // below.
  rows.insert(rows.begin(), std::make_move_iterator(unwritten_usage_.begin()),
              std::make_move_iterator(unwritten_usage_.end()));
  // The elements have been moved from; left in place, they would be added again by the next flush.
  unwritten_usage_.clear();
  try {
    // All rows go in or none do. The upsert adds to the stored totals, so a partly kept batch
    // would be counted twice when it is tried again.
    Transaction transaction(connection);
    for (const UsageRow& row : rows) {
      // For a grant, method and hour already stored, the numbers add up: 5 calls in the table and
      // 3 in the row make 8.
      Statement(connection,
                "INSERT INTO usage (grant_id, method, hour, calls, errors, bytes_in, bytes_out, latency_ms) "
                "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT (grant_id, method, hour) DO UPDATE SET "
                "calls = calls + excluded.calls, errors = errors + excluded.errors, "
                "bytes_in = bytes_in + excluded.bytes_in, bytes_out = bytes_out + excluded.bytes_out, "
                "latency_ms = latency_ms + excluded.latency_ms")
          .bind(1, row.grant_id)
          .bind(2, row.method)
          .bind(3, static_cast<std::int64_t>(row.hour))
          .bind(4, static_cast<std::int64_t>(row.calls))
          .bind(5, static_cast<std::int64_t>(row.errors))
          .bind(6, static_cast<std::int64_t>(row.bytes_in))
          .bind(7, static_cast<std::int64_t>(row.bytes_out))
          .bind(8, static_cast<std::int64_t>(row.latency_ms))
          .run();
    }
    transaction.commit();
  } catch (const sqlite::Failure&) {
    // The transaction was rolled back on leaving the try block, so every row is still unwritten.
    // With 100,250 rows, the first 250 are dropped and 100,000 wait.
    const std::size_t dropped = rows.size() > most_unwritten_usage_rows ? rows.size() - most_unwritten_usage_rows : 0;
    rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(dropped));
    unwritten_usage_ = std::move(rows);
    log_line(unwritten_usage_.size(), " usage rows kept for the next flush, ", dropped, " dropped");
    // Passed on so that the writer, too, sees the operation as failed.
    throw;
  }
}

// Runs inside the caller's transaction, so its deletions are committed or rolled back with the
// caller's work. authorize() and introspect() check expiry themselves, so a late sweep lets no
// expired pairing or token through there.
void SqliteBackend::sweep_if_due(Connection& connection, std::int64_t now_ms) {
  if (now_ms < next_sweep_ms_) return;
  for (const char* table : {"pairings", "codes", "redeemed_codes", "tokens"}) {
    // A table name cannot be a bound parameter, so it is joined into the text, from the fixed list
    // above.
    Statement(connection, std::string("DELETE FROM ") + table + " WHERE expires_ms <= ?1").bind(1, now_ms).run();
  }
  next_sweep_ms_ = now_ms + std::chrono::milliseconds(expired_record_sweep_interval).count();
  const Instant now = instant_of(now_ms);
  // Drops the same tokens from memory, by the same boundary. The lock ends with this function, so
  // callers can take the mutex again after their commit.
  std::lock_guard lock(cache_.mutex);
  erase_if(cache_.tokens, [now](const auto& entry) { return entry.second.expires <= now; });
}

}  // namespace korvane
