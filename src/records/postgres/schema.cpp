#include "records/postgres/schema.hpp"

#include <array>
#include <string_view>

namespace korvane::postgres {
namespace {

namespace net = boost::asio;

// Held for the migration's transaction by every relay that starts on the database ("KRVN").
constexpr std::int64_t migration_lock_key = 0x4B52564E;

// Each entry takes the schema from its index to the next version. Entries are never edited once
// released: a change is a new entry. The tables have the SQLite store's shapes.
constexpr std::array<std::string_view, 4> migrations{
    R"sql(
CREATE TABLE devices (
  device_id TEXT PRIMARY KEY,
  secret_digest BYTEA NOT NULL
);

CREATE TABLE pairings (
  id BIGSERIAL PRIMARY KEY,
  code_key TEXT NOT NULL UNIQUE,
  account TEXT NOT NULL,
  device_id TEXT NOT NULL,
  device_name TEXT NOT NULL,
  expires_ms BIGINT NOT NULL
);
CREATE INDEX pairings_by_device ON pairings (device_id, id);
CREATE INDEX pairings_by_expiry ON pairings (expires_ms);

-- Orders clients by their last use, across every relay of the database.
CREATE SEQUENCE client_uses;
CREATE TABLE clients (
  client_id TEXT PRIMARY KEY,
  client_name TEXT NOT NULL,
  redirect_uris TEXT NOT NULL,
  family BIGINT NOT NULL,
  last_used BIGINT NOT NULL,
  obtained_token BIGINT NOT NULL
);
CREATE INDEX clients_by_eviction ON clients (obtained_token, last_used);
CREATE INDEX clients_of_family_by_eviction ON clients (family, obtained_token, last_used);

CREATE TABLE codes (
  code TEXT PRIMARY KEY,
  client_id TEXT NOT NULL,
  account TEXT NOT NULL,
  device_id TEXT NOT NULL,
  device_name TEXT NOT NULL,
  redirect_uri TEXT NOT NULL,
  code_challenge TEXT NOT NULL,
  expires_ms BIGINT NOT NULL
);
CREATE INDEX codes_by_expiry ON codes (expires_ms);

CREATE TABLE redeemed_codes (
  code TEXT PRIMARY KEY,
  token_digest BYTEA NOT NULL,
  expires_ms BIGINT NOT NULL
);
CREATE INDEX redeemed_codes_by_expiry ON redeemed_codes (expires_ms);

CREATE TABLE tokens (
  digest BYTEA PRIMARY KEY,
  connection TEXT NOT NULL,
  account TEXT NOT NULL,
  device_id TEXT NOT NULL,
  device_name TEXT NOT NULL,
  expires_ms BIGINT NOT NULL
);
CREATE INDEX tokens_by_expiry ON tokens (expires_ms);

CREATE TABLE saved_answers (
  device_id TEXT PRIMARY KEY,
  initialize_result TEXT,
  tools_result TEXT
);

CREATE TABLE usage (
  grant_id TEXT NOT NULL,
  method TEXT NOT NULL,
  hour BIGINT NOT NULL,
  calls BIGINT NOT NULL,
  errors BIGINT NOT NULL,
  bytes_in BIGINT NOT NULL,
  bytes_out BIGINT NOT NULL,
  latency_ms BIGINT NOT NULL,
  PRIMARY KEY (grant_id, method, hour)
);

CREATE TABLE readiness_probe (
  id BIGINT PRIMARY KEY CHECK (id = 1),
  checked_ms BIGINT NOT NULL
);

-- The relays sharing the database, each with the address its peers reach it at.
CREATE TABLE relays (
  relay_id TEXT PRIMARY KEY,
  hop_url TEXT NOT NULL,
  heartbeat_at TIMESTAMPTZ NOT NULL
);

-- Which relay holds each device's link, and which link (its epoch).
CREATE TABLE device_holders (
  device_id TEXT PRIMARY KEY,
  relay_id TEXT NOT NULL,
  epoch TEXT NOT NULL
);
CREATE INDEX device_holders_by_relay ON device_holders (relay_id);
)sql",
    // Pairing codes and authorization codes are kept as digests, never in clear; device bindings
    // and usage rows are dropped once past their retention.
    R"sql(
UPDATE pairings SET code_key = encode(sha256(convert_to(code_key, 'UTF8')), 'hex');
UPDATE codes SET code = encode(sha256(convert_to(code, 'UTF8')), 'hex');
UPDATE redeemed_codes SET code = encode(sha256(convert_to(code, 'UTF8')), 'hex');

ALTER TABLE devices ADD COLUMN last_used_ms BIGINT NOT NULL DEFAULT 0;
UPDATE devices SET last_used_ms = (extract(epoch FROM now()) * 1000)::BIGINT;
CREATE INDEX devices_by_last_use ON devices (last_used_ms);
CREATE INDEX usage_by_hour ON usage (hour);
)sql",
    // When each device's answers were last saved, so that those of a device long gone are deleted;
    // the answers already kept count as saved now.
    R"sql(
ALTER TABLE saved_answers ADD COLUMN saved_ms BIGINT NOT NULL DEFAULT 0;
UPDATE saved_answers SET saved_ms = (extract(epoch FROM now()) * 1000)::BIGINT;
CREATE INDEX saved_answers_by_age ON saved_answers (saved_ms);
)sql",
    // A relay that drains, or has just stopped, says so: its devices are moving, not offline. The
    // relays keep a value derived from their shared secret, never the secret, to tell a relay started
    // with another secret.
    R"sql(
ALTER TABLE relays ADD COLUMN leaving BOOLEAN NOT NULL DEFAULT false;

CREATE TABLE cluster_secret_verifier (
  id BIGINT PRIMARY KEY CHECK (id = 1),
  verifier BYTEA NOT NULL,
  written_ms BIGINT NOT NULL
);
)sql",
};

}  // namespace

// The version is the length of the list, so adding a script raises it by itself: with one entry it
// is 1.
std::int64_t current_schema_version() { return static_cast<std::int64_t>(migrations.size()); }

net::awaitable<std::optional<std::string>> migrate(Connection& connection) {
  co_await connection.query("BEGIN");
  // PostgreSQL frees this lock when the transaction ends, so there is no unlock. It is taken
  // before the version is read: a relay that had to wait then reads the version the other one
  // committed, and does not run the same scripts again.
  co_await connection.query("SELECT pg_advisory_xact_lock($1)", migration_lock_key);
  // Kept out of the scripts because the version must be readable before the first of them has run.
  co_await connection.query("CREATE TABLE IF NOT EXISTS schema_version (version BIGINT NOT NULL)");
  const Rows stored = co_await connection.query("SELECT version FROM schema_version");
  // No row means that no migration has been committed yet, which counts as version 0.
  const std::int64_t version = stored.empty() ? 0 : stored.integer(0, 0);
  if (version > current_schema_version()) {
    // Ends the transaction, and the lock with it, before refusing.
    co_await connection.query("ROLLBACK");
    co_return "was written by a newer relay (schema version " + std::to_string(version) +
        "; this relay knows up to " + std::to_string(current_schema_version()) + "); run that relay or a newer one";
  }
  // Version 0 starts at the first entry; version 1 equals the list's size and runs nothing. The
  // order matters, since an entry may build on tables made by earlier ones.
  for (auto step = static_cast<std::size_t>(version); step < migrations.size(); ++step) {
    co_await connection.execute_script(std::string(migrations[step]));
  }
  if (stored.empty()) {
    co_await connection.query("INSERT INTO schema_version (version) VALUES ($1)", current_schema_version());
  } else {
    // The table keeps a single row, which is rewritten even when no script had to run.
    co_await connection.query("UPDATE schema_version SET version = $1", current_schema_version());
  }
  // The tables and their version number appear together; if the transaction ends before this, both
  // stay as they were.
  co_await connection.query("COMMIT");
  co_return std::nullopt;
}

}  // namespace korvane::postgres
