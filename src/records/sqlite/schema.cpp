#include "records/sqlite/schema.hpp"

#include "util/crypto.hpp"

#include <sqlite3.h>

#include <array>
#include <string>
#include <string_view>

namespace korvane::sqlite {
namespace {

// Each entry takes the schema from its index to the next version. Entries are never edited once
// released: a change is a new entry.
constexpr std::array<std::string_view, 5> migrations{
    R"sql(
CREATE TABLE devices (
  device_id TEXT PRIMARY KEY,
  secret_digest BLOB NOT NULL
) WITHOUT ROWID;

CREATE TABLE pairings (
  code_key TEXT NOT NULL UNIQUE,
  account TEXT NOT NULL,
  device_id TEXT NOT NULL,
  device_name TEXT NOT NULL,
  expires_ms INTEGER NOT NULL
);
CREATE INDEX pairings_by_device ON pairings (device_id);

CREATE TABLE clients (
  client_id TEXT PRIMARY KEY,
  client_name TEXT NOT NULL,
  redirect_uris TEXT NOT NULL,
  family INTEGER NOT NULL,
  last_used INTEGER NOT NULL,
  obtained_token INTEGER NOT NULL
) WITHOUT ROWID;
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
  expires_ms INTEGER NOT NULL
) WITHOUT ROWID;

CREATE TABLE redeemed_codes (
  code TEXT PRIMARY KEY,
  token_digest BLOB NOT NULL,
  expires_ms INTEGER NOT NULL
) WITHOUT ROWID;

CREATE TABLE tokens (
  digest BLOB PRIMARY KEY,
  connection TEXT NOT NULL,
  account TEXT NOT NULL,
  device_id TEXT NOT NULL,
  device_name TEXT NOT NULL,
  expires_ms INTEGER NOT NULL
) WITHOUT ROWID;

CREATE TABLE saved_answers (
  device_id TEXT PRIMARY KEY,
  initialize_result TEXT,
  tools_result TEXT
) WITHOUT ROWID;

CREATE TABLE usage (
  grant_id TEXT NOT NULL,
  method TEXT NOT NULL,
  hour INTEGER NOT NULL,
  calls INTEGER NOT NULL,
  errors INTEGER NOT NULL,
  bytes_in INTEGER NOT NULL,
  bytes_out INTEGER NOT NULL,
  latency_ms INTEGER NOT NULL,
  PRIMARY KEY (grant_id, method, hour)
) WITHOUT ROWID;
)sql",
    // A row that readiness checks write, to learn that the file takes writes.
    R"sql(
CREATE TABLE readiness_probe (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  checked_ms INTEGER NOT NULL
);
)sql",
    // Pairing codes and authorization codes are kept as digests, never in clear; device bindings
    // and usage rows are dropped once past their retention.
    R"sql(
UPDATE pairings SET code_key = sha256_hex(code_key);
UPDATE codes SET code = sha256_hex(code);
UPDATE redeemed_codes SET code = sha256_hex(code);

ALTER TABLE devices ADD COLUMN last_used_ms INTEGER NOT NULL DEFAULT 0;
UPDATE devices SET last_used_ms = CAST(strftime('%s', 'now') AS INTEGER) * 1000;
CREATE INDEX devices_by_last_use ON devices (last_used_ms);
CREATE INDEX usage_by_hour ON usage (hour);
)sql",
    // When each device's answers were last saved, so that those of a device long gone are deleted;
    // the answers already kept count as saved now.
    R"sql(
ALTER TABLE saved_answers ADD COLUMN saved_ms INTEGER NOT NULL DEFAULT 0;
UPDATE saved_answers SET saved_ms = CAST(strftime('%s', 'now') AS INTEGER) * 1000;
CREATE INDEX saved_answers_by_age ON saved_answers (saved_ms);
)sql",
    // The key of the MCP session ids that the relay on this file makes, so that its clients'
    // sessions outlive a restart: one row, made by the first relay that needs it.
    R"sql(
CREATE TABLE session_key (
  only INTEGER PRIMARY KEY CHECK (only = 1),
  key BLOB NOT NULL CHECK (length(key) = 32)
);
)sql",
};

// sha256_hex(text): the lower-case hexadecimal SHA-256 of the text, for the migrations.
void sha256_hex(sqlite3_context* context, int, sqlite3_value** arguments) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(arguments[0]));
  const auto size = static_cast<std::size_t>(sqlite3_value_bytes(arguments[0]));
  const std::string hex = lower_hex(sha256(std::string_view(text == nullptr ? "" : text, size)));
  sqlite3_result_text(context, hex.data(), static_cast<int>(hex.size()), SQLITE_TRANSIENT);
}

}  // namespace

// Follows the length of the list: with two entries the version is 2.
int current_schema_version() { return static_cast<int>(migrations.size()); }

void migrate(Connection& connection, std::int64_t from_version) {
  if (from_version >= current_schema_version()) return;
  const int registered = sqlite3_create_function(connection.handle(), "sha256_hex", 1,
                                                SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, sha256_hex, nullptr,
                                                nullptr);
  if (registered != SQLITE_OK) connection.fail(registered);
  // The clear codes that the migration replaces must not stay behind in free pages.
  connection.execute("PRAGMA secure_delete = ON");
  Transaction transaction(connection);
  for (auto version = static_cast<std::size_t>(from_version); version < migrations.size(); ++version) {
    connection.execute(migrations[version]);
  }
  connection.execute("PRAGMA application_id = " + std::to_string(relay_application_id));
  connection.execute("PRAGMA user_version = " + std::to_string(current_schema_version()));
  transaction.commit();
  // A copy of the file taken from now on must not find the replaced rows in its pages either.
  connection.execute("PRAGMA wal_checkpoint(TRUNCATE)");
  connection.execute("PRAGMA secure_delete = OFF");
}

}  // namespace korvane::sqlite
