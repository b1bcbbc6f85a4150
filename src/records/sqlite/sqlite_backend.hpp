#pragma once

#include "records/backend.hpp"
#include "records/client_use_writes.hpp"
#include "records/saved_answer_cache.hpp"
#include "records/sqlite/store_file.hpp"
#include "records/sqlite/writer.hpp"
#include "util/brief_mutex.hpp"
#include "util/clock.hpp"
#include "util/keyed_hash.hpp"

#include <memory>
#include <string>

namespace korvane {

// The records in a SQLite database, kept across restarts. Token checks and device secret checks
// are served from memory, loaded at startup and updated after each commit; the saved answers from a
// bounded cache, each read from the file the first time it is needed; every other operation runs
// on the writer's thread, and one that creates a record returns only once it is committed (or
// throws `StoreUnavailable`).
class SqliteBackend final : public Backend {
 public:
  SqliteBackend(sqlite::StoreFile file, std::shared_ptr<Clock> clock, std::shared_ptr<StoreOperations> metrics);

  boost::asio::awaitable<DeviceBinding> bind_device(std::string device_id, Sha256Digest secret_digest,
                                                    bool may_bind_new) override;
  boost::asio::awaitable<std::string> create_pairing(DeviceIdent ident, Instant now) override;
  boost::asio::awaitable<std::string> register_client(NewClient client) override;
  boost::asio::awaitable<std::optional<ClientInfo>> find_client(std::string client_id) override;
  boost::asio::awaitable<std::optional<std::string>> authorize(CodeRequest request, Instant now) override;
  boost::asio::awaitable<Result<Grant, TokenRefusal>> exchange_code(CodeExchange exchange, Instant now) override;
  boost::asio::awaitable<std::optional<Grant>> introspect(Sha256Digest token_digest, Instant now) override;
  boost::asio::awaitable<void> save_answers(std::string device_id, SavedAnswers answers) override;
  boost::asio::awaitable<SavedAnswers> saved_answers(std::string device_id) override;
  boost::asio::awaitable<void> add_usage(std::vector<UsageRow> rows) override;
  boost::asio::awaitable<void> drop_stale(Retention retention) override;
  boost::asio::awaitable<std::vector<std::pair<std::uint8_t, std::size_t>>> clients_by_family() override;
  // Nothing when a small write commits.
  boost::asio::awaitable<std::optional<std::string>> unready_reason() override;

  // The key of the MCP session ids made by the relay on this file, kept in it so that sessions
  // outlive a restart.
  const Sha256Digest& session_key() const { return session_key_; }

 private:
  // Milliseconds since the Unix epoch, as expiry times are kept on disk.
  std::int64_t wall_ms(Instant at) const;
  Instant instant_of(std::int64_t wall_ms) const;

  // Fills the memory caches from the file; returns the connection for the writer.
  sqlite::Connection loaded(sqlite::Connection connection);
  // On the writer's thread: drops expired rows, and expired tokens from memory, once their time has come.
  void sweep_if_due(sqlite::Connection& connection, std::int64_t now_ms);
  Result<Grant, TokenRefusal> redeem_code(sqlite::Connection& connection, const CodeExchange& exchange, Instant now);
  void write_usage(sqlite::Connection& connection, std::vector<UsageRow> rows);

  std::shared_ptr<Clock> clock_;
  std::shared_ptr<StoreOperations> metrics_;
  sqlite::FileLock lock_;

  // What the runtimes read without waiting for the writer.
  struct Cache {
    BriefMutex mutex;
    KeyedMap<std::string, Sha256Digest> device_secrets;
    KeyedMap<Sha256Digest, TokenRecord> tokens;
  };
  Cache cache_;
  SavedAnswerCache saved_answers_;
  // When each device's last link was written.
  ClientUseWrites device_uses_{device_use_write_interval};

  Sha256Digest session_key_{};

  // Used on the writer's thread only.
  std::uint64_t next_use_ = 0;
  ClientUseWrites use_writes_;
  std::int64_t next_sweep_ms_ = 0;
  std::vector<UsageRow> unwritten_usage_;

  // Last, so that its thread stops before anything it uses goes away.
  sqlite::Writer writer_;
};

// The back end of the relay's database at `path`, its records loaded; or why the relay cannot start on it.
Result<std::shared_ptr<SqliteBackend>, StartupError> open_sqlite_backend(const std::string& path,
                                                                         std::shared_ptr<Clock> clock,
                                                                         std::shared_ptr<StoreOperations> metrics);

}  // namespace korvane
