/*
 * Opens a relay's PostgreSQL records, alone or together with the registry that several relays
 * share. Both public openers go through `open_records`, which checks the address, builds the pool
 * and the back end, and runs `prepare` as one job on the pool while the caller waits. Inside that
 * job the order is fixed: migrate, compare the cluster secret if one was given, then load. Reasons
 * not to start come back as a `StartupError`; the registry is built only once all of this has
 * succeeded.
 */
#include "records/postgres/postgres_cluster.hpp"

#include "records/postgres/schema.hpp"
#include "records/stored_values.hpp"
#include "util/crypto.hpp"

#include <libpq-fe.h>

#include <string_view>
#include <utility>

namespace korvane {
namespace {

namespace net = boost::asio;

// `why` continues the sentence begun here, so callers pass a predicate such as "cannot be used:
// ...".
StartupError refusal(const std::string& why) {
  return StartupError{quote_for_diagnostic("the PostgreSQL database " + why)};
}

// Whether libpq can read the address. Its own message is not shown: it may quote a part of the
// address, password included.
bool parses(const std::string& uri) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(uri.c_str(), &error);
  // libpq allocates the message, so it has to be freed here even though it is never shown.
  if (error != nullptr) PQfreemem(error);
  if (options == nullptr) return false;
  PQconninfoFree(options);
  return true;
}

std::string target_of(const PQconninfoOption* options) {
  static constexpr std::pair<std::string_view, std::string_view> shown[] = {
      {"host", "host"}, {"hostaddr", "address"}, {"port", "port"}, {"dbname", "database"}, {"user", "user"}};
  std::string target;
  for (const auto& [keyword, name] : shown) {
    // libpq ends the array with an entry whose keyword is null.
    for (const PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
      // PQconninfoParse leaves the value null for what the address does not mention, so defaults
      // are not listed.
      if (option->keyword != keyword || option->val == nullptr || *option->val == '\0') continue;
      if (!target.empty()) target.append(", ");
      target.append(name).append(" ").append(option->val);
    }
  }
  return target.empty() ? "libpq's defaults" : target;
}

// The view borrows the key's bytes, so the key must outlive it.
std::string_view bytes_of(const ClusterKey& key) {
  return {reinterpret_cast<const char*>(key.data()), key.size()};
}

// Whether the relays of the database use the secret that `verifier` comes from. The first relay to
// start writes its verifier, and so does one that starts when no relay has run on the database, nor
// written a verifier, for a heartbeat's lifetime: that is how the secret is changed.
net::awaitable<bool> shares_secret(postgres::Connection& connection, ClusterKey verifier, std::int64_t now_ms) {
  // With a lifetime of 10 s and `now_ms` at 100000, this is 90000: a verifier written at 90000 or
  // later, or a heartbeat after 90000, keeps the stored secret in place.
  const std::int64_t idle_since_ms = now_ms - std::chrono::milliseconds(relay_heartbeat_lifetime).count();
  co_await connection.query(
      "INSERT INTO cluster_secret_verifier (id, verifier, written_ms) VALUES (1, $1, $2) "
      "ON CONFLICT (id) DO UPDATE SET verifier = excluded.verifier, written_ms = excluded.written_ms "
      "WHERE cluster_secret_verifier.written_ms < $3 "
      "AND NOT EXISTS (SELECT 1 FROM relays WHERE heartbeat_at > to_timestamp($3::bigint / 1000.0))",
      verifier, now_ms, idle_since_ms);
  // Reads back whichever verifier the statement above left: this relay's own if it was written,
  // otherwise the one already there. The comparison therefore also settles the case of two relays
  // starting at once with different secrets.
  const postgres::Rows kept = co_await connection.query("SELECT verifier FROM cluster_secret_verifier");
  co_return constant_time_equal(bytes_of(kept.digest(0, 0)), bytes_of(verifier));
}

// Why a relay cannot start on the database, beside its being unreachable.
struct Refusal {
  // Written by a newer relay: why.
  std::optional<std::string> newer;
  bool other_secret = false;
};

// Migrates the schema, checks the cluster secret when there is one, and loads what the back end keeps
// in memory, unless the relay cannot start on the database.
net::awaitable<void> prepare(postgres::Connection& connection, PostgresBackend* backend,
                             std::optional<ClusterKey> secret_verifier, std::int64_t now_ms, Refusal* refused) {
  // Migration comes first, so that a schema written by a newer relay stops the job before this
  // relay writes its verifier or loads anything.
  refused->newer = co_await postgres::migrate(connection);
  if (refused->newer) co_return;
  if (secret_verifier) {
    refused->other_secret = !co_await shares_secret(connection, *secret_verifier, now_ms);
    if (refused->other_secret) co_return;
  }
  co_await backend->load(connection);
}

// The pool is handed out beside the back end because the cluster's registry runs on the same one.
struct Opened {
  std::shared_ptr<postgres::Pool> pool;
  std::shared_ptr<PostgresBackend> backend;
};

// Without a `secret_verifier` the cluster secret is neither written nor compared.
Result<Opened, StartupError> open_records(const std::string& uri, std::shared_ptr<Clock> clock,
                                          std::shared_ptr<StoreOperations> metrics,
                                          std::optional<ClusterKey> secret_verifier = std::nullopt) {
  // The empty address is refused separately because libpq accepts it and would connect to its
  // defaults.
  if (uri.empty() || !parses(uri)) return refusal("address is not a connection URI that libpq accepts");
  auto pool = std::make_shared<postgres::Pool>(uri, postgres_pool_size, std::move(metrics));
  // Must be read before `clock` is moved into the back end on the next line.
  const std::int64_t now_ms = wall_ms(*clock, clock->now());
  auto backend = std::make_shared<PostgresBackend>(pool, std::move(clock));
  Refusal refused;
  // `refused` is captured by reference and lives on this stack frame, so the job must be over
  // before this function returns; that is why it is waited for.
  auto start = [backend = backend.get(), secret_verifier, now_ms, &refused](postgres::Connection& connection) {
    return prepare(connection, backend, secret_verifier, now_ms, &refused);
  };
  // Only a failure of the job itself comes back here. A job that ran well but found a reason not
  // to start reports it in `refused`, which is looked at next.
  if (auto failure = pool->run_and_wait(StoreOperation::load_records, std::move(start))) {
    return refusal("cannot be used: " + *failure);
  }
  if (refused.newer) return refusal(*refused.newer);
  if (refused.other_secret) {
    return StartupError{quote_for_diagnostic(
        "KORVANE_RELAY_CLUSTER_SECRET differs from the one the relays of this database use; to change it, stop "
        "them all, then start them with the new one once " +
        std::to_string(relay_heartbeat_lifetime.count()) + " s have passed")};
  }
  return Opened{std::move(pool), std::move(backend)};
}

}  // namespace

std::string postgres_target_for_log(const std::string& uri) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(uri.c_str(), &error);
  if (error != nullptr) PQfreemem(error);
  if (options == nullptr) return "an address libpq cannot read";
  // The text is copied out of the options before they are freed.
  std::string target = target_of(options);
  PQconninfoFree(options);
  return target;
}

Result<std::shared_ptr<PostgresBackend>, StartupError> open_postgres_backend(const std::string& uri,
                                                                             std::shared_ptr<Clock> clock,
                                                                             std::shared_ptr<StoreOperations> metrics) {
  auto opened = open_records(uri, std::move(clock), std::move(metrics));
  if (!opened.ok()) return std::move(opened).error();
  return std::move(opened).value().backend;
}

Result<PostgresCluster, StartupError> open_postgres_cluster(const std::string& uri, std::string relay_id,
                                                            std::string hop_url,
                                                            const ClusterKey& secret_verifier,
                                                            ClaimedElsewhere on_claimed_elsewhere,
                                                            HeldLinks held_links, std::shared_ptr<Clock> clock,
                                                            std::shared_ptr<StoreOperations> metrics) {
  // `clock` is copied here, not moved, because the registry needs it below.
  auto opened = open_records(uri, clock, std::move(metrics), secret_verifier);
  if (!opened.ok()) return std::move(opened).error();
  const std::shared_ptr<PostgresBackend>& backend = opened.value().backend;
  // The lambdas hold their own shared pointers to the back end, which keeps it alive as long as
  // the registry may report revocations. When listening starts again, all tokens are forgotten,
  // since a revocation sent during the gap would otherwise go unnoticed.
  TokenNews token_news{
      .revoked = [backend](const Sha256Digest& token_digest) { backend->forget_token(token_digest); },
      .listening = [backend] { backend->forget_tokens(); },
  };
  // `backend` still refers into `opened`, so the pool is copied and `opened` is moved from only in
  // the return below.
  auto registry = std::make_shared<PostgresRegistry>(opened.value().pool, std::move(relay_id), std::move(hop_url),
                                                     std::move(on_claimed_elsewhere), std::move(held_links),
                                                     std::move(token_news), std::move(clock));
  return PostgresCluster{std::move(opened).value().backend, std::move(registry)};
}

}  // namespace korvane
