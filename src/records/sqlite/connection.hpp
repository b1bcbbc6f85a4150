#pragma once

#include "util/crypto.hpp"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace korvane::sqlite {

// A statement or a connection failed; `what()` is SQLite's message.
class Failure : public std::runtime_error {
 public:
  Failure(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

class Connection;

// One prepared statement; parameters are bound by position, from 1.
class Statement {
 public:
  Statement(Connection& connection, std::string_view sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, std::int64_t number);
  Statement& bind(int index, const Sha256Digest& digest);
  Statement& bind_null(int index);

  // Runs to the next row: true while there is one, false once the statement is done.
  bool step();
  // Runs a statement that returns no rows.
  void run();

  std::int64_t integer(int column) const;
  std::string text(int column) const;
  std::optional<std::string> optional_text(int column) const;
  Sha256Digest digest(int column) const;

 private:
  void check(int result) const;

  Connection& connection_;
  sqlite3_stmt* statement_ = nullptr;
};

// An open database connection, used by one thread at a time.
class Connection {
 public:
  // Opens an existing file for reading and writing; it is never created here.
  explicit Connection(const std::string& path);
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&&) = delete;
  Connection(const Connection&) = delete;

  // Runs statements that return no rows.
  void execute(std::string_view sql);
  // The first column of the first row of a query that returns one integer.
  std::int64_t integer(std::string_view sql);
  // How many rows the last statement inserted, updated or deleted.
  int changes() const;
  bool in_transaction() const;

  sqlite3* handle() const { return database_; }
  [[noreturn]] void fail(int result) const;

 private:
  sqlite3* database_ = nullptr;
};

// A write transaction, taken at once so that it never waits to upgrade a read; rolled back unless
// committed.
class Transaction {
 public:
  explicit Transaction(Connection& connection);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  void commit();

 private:
  Connection& connection_;
  bool open_ = true;
};

}  // namespace korvane::sqlite
