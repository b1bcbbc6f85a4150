/*
 * Wraps SQLite's C interface in owning objects that throw `Failure` where SQLite returns an error
 * code. A `Statement` is prepared on a `Connection`, bound, stepped and read by column, and
 * finalized when it goes out of scope. A `Transaction` begins in its constructor and is undone in
 * its destructor unless `commit` succeeded. Both hold a reference to their connection, which must
 * therefore outlive them and stay where it is while they exist.
 */
#include "records/sqlite/connection.hpp"

#include <sqlite3.h>

#include <cstring>

namespace korvane::sqlite {

Statement::Statement(Connection& connection, std::string_view sql) : connection_(connection) {
  // When this throws, the destructor does not run; nothing leaks, as SQLite leaves the statement
  // null if preparing fails.
  check(sqlite3_prepare_v2(connection.handle(), sql.data(), static_cast<int>(sql.size()), &statement_, nullptr));
}

Statement::~Statement() { sqlite3_finalize(statement_); }

Statement& Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's text may be gone by the time the
  // statement runs.
  check(sqlite3_bind_text64(statement_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind(int index, std::int64_t number) {
  check(sqlite3_bind_int64(statement_, index, number));
  return *this;
}

Statement& Statement::bind(int index, const Sha256Digest& digest) {
  check(sqlite3_bind_blob(statement_, index, digest.data(), static_cast<int>(digest.size()), SQLITE_TRANSIENT));
  return *this;
}

Statement& Statement::bind_null(int index) {
  check(sqlite3_bind_null(statement_, index));
  return *this;
}

bool Statement::step() {
  const int result = sqlite3_step(statement_);
  if (result == SQLITE_ROW) return true;
  if (result == SQLITE_DONE) return false;
  connection_.fail(result);
}

// Discards any rows. It also finishes a DELETE ... RETURNING whose row has already been read.
void Statement::run() {
  while (step()) {
  }
}

std::int64_t Statement::integer(int column) const { return sqlite3_column_int64(statement_, column); }

std::string Statement::text(int column) const { return optional_text(column).value_or(std::string()); }

std::optional<std::string> Statement::optional_text(int column) const {
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
  if (bytes == nullptr) return std::nullopt;
  // The length is asked for after the text, because fetching the text may convert the value and
  // change its size.
  return std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
}

Sha256Digest Statement::digest(int column) const {
  Sha256Digest digest{};
  const void* bytes = sqlite3_column_blob(statement_, column);
  // Only a blob of exactly the digest's size is copied, so a shorter one is not read past its end.
  if (bytes != nullptr && sqlite3_column_bytes(statement_, column) == static_cast<int>(digest.size())) {
    std::memcpy(digest.data(), bytes, digest.size());
  }
  return digest;
}

void Statement::check(int result) const {
  if (result != SQLITE_OK) connection_.fail(result);
}

Connection::Connection(const std::string& path) {
  // SQLITE_OPEN_NOMUTEX turns off SQLite's own locking of the connection, so callers must keep it
  // to one thread at a time.
  const int result = sqlite3_open_v2(path.c_str(), &database_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (result != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message and has to be closed.
    // The message is copied first because closing frees it.
    const std::string message = database_ != nullptr ? sqlite3_errmsg(database_) : sqlite3_errstr(result);
    sqlite3_close(database_);
    throw Failure(result, message);
  }
  sqlite3_extended_result_codes(database_, 1);
}

Connection::~Connection() { sqlite3_close(database_); }

Connection::Connection(Connection&& other) noexcept : database_(other.database_) { other.database_ = nullptr; }

void Connection::execute(std::string_view sql) {
  // The copy adds the terminating zero that sqlite3_exec needs and a string_view does not promise.
  const int result = sqlite3_exec(database_, std::string(sql).c_str(), nullptr, nullptr, nullptr);
  if (result != SQLITE_OK) fail(result);
}

std::int64_t Connection::integer(std::string_view sql) {
  Statement query(*this, sql);
  return query.step() ? query.integer(0) : 0;
}

int Connection::changes() const { return sqlite3_changes(database_); }

bool Connection::in_transaction() const { return sqlite3_get_autocommit(database_) == 0; }

void Connection::fail(int result) const { throw Failure(result, sqlite3_errmsg(database_)); }

Transaction::Transaction(Connection& connection) : connection_(connection) {
  connection_.execute("BEGIN IMMEDIATE");
}

// Calls SQLite directly because `execute` may throw, and this destructor may be running while
// another exception unwinds.
Transaction::~Transaction() {
  // A failed write may already have rolled the transaction back.
  if (open_ && connection_.in_transaction()) sqlite3_exec(connection_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::commit() {
  connection_.execute("COMMIT");
  // Not reached when COMMIT throws, so the destructor then still rolls back.
  open_ = false;
}

}  // namespace korvane::sqlite
