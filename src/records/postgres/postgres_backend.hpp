#pragma once

#include "records/backend.hpp"
#include "records/client_use_writes.hpp"
#include "records/saved_answer_cache.hpp"
#include "records/postgres/pool.hpp"
#include "util/brief_mutex.hpp"
#include "util/clock.hpp"
#include "util/keyed_hash.hpp"

#include <memory>
#include <string>

namespace korvane {

// The records in a PostgreSQL database that several relays share. Token checks and device secret
// checks are answered from this relay's memory, which asks the database once about what it does
// not know, and again about a token it last checked `token_recheck_period` ago; saved answers are
// written through and read from the database, and from memory while it is unreachable.
// Every other operation runs on the pool's thread, and one that creates a record returns only once
// it is committed (or throws `StoreUnavailable`). A credential redeemed by one relay is redeemed
// for all: each is taken with one `DELETE … RETURNING`.
// The channel on which a relay that revokes a token tells the others, with the token's digest in hex.
inline constexpr std::string_view revocations_channel = "korvane_token_revoked";
// How long a token found in the database is taken as valid before it is looked up again, which
// bounds how long a revocation this relay was not told of goes unnoticed.
inline constexpr std::chrono::seconds token_recheck_period{60};

class PostgresBackend final : public Backend {
 public:
  PostgresBackend(std::shared_ptr<postgres::Pool> pool, std::shared_ptr<Clock> clock);
  // Waits for the writes nobody awaited.
  ~PostgresBackend() override;
  PostgresBackend(const PostgresBackend&) = delete;
  PostgresBackend& operator=(const PostgresBackend&) = delete;

  // Fills this relay's memory from the database, on the pool's thread.
  boost::asio::awaitable<void> load(postgres::Connection& connection);

  boost::asio::awaitable<DeviceBinding> bind_device(std::string device_id, Sha256Digest secret_digest,
                                                    bool may_bind_new) override;
  boost::asio::awaitable<std::string> create_pairing(DeviceIdent ident, Instant now) override;
  boost::asio::awaitable<std::string> register_client(NewClient client) override;
  boost::asio::awaitable<std::optional<ClientInfo>> find_client(std::string client_id) override;
  boost::asio::awaitable<std::optional<std::string>> authorize(CodeRequest request, Instant now) override;
  boost::asio::awaitable<Result<Grant, TokenRefusal>> exchange_code(CodeExchange exchange, Instant now) override;
  boost::asio::awaitable<std::optional<Grant>> introspect(Sha256Digest token_digest, Instant now) override;
  boost::asio::awaitable<std::optional<Grant>> remembered_grant(Sha256Digest token_digest, Instant now) override;
  // A token revoked through another relay is no longer accepted here.
  void forget_token(const Sha256Digest& token_digest);
  // Every token is looked up again at its next use: revocations may have gone untold.
  void forget_tokens();
  boost::asio::awaitable<void> save_answers(std::string device_id, SavedAnswers answers) override;
  boost::asio::awaitable<SavedAnswers> saved_answers(std::string device_id) override;
  boost::asio::awaitable<void> add_usage(std::vector<UsageRow> rows) override;
  // Another relay keeps a dropped binding in its memory until it restarts. Also deletes the rows of
  // relays whose heartbeat is older than `relay_row_retention`, and the device holders that name them.
  boost::asio::awaitable<void> drop_stale(Retention retention) override;
  boost::asio::awaitable<std::vector<std::pair<std::uint8_t, std::size_t>>> clients_by_family() override;
  // Nothing when a small write commits.
  boost::asio::awaitable<std::optional<std::string>> unready_reason() override;

 private:
  using Connection = postgres::Connection;

  // The operations' work on a connection of the pool, on its thread.
  boost::asio::awaitable<DeviceBinding> bind_on(Connection& connection, std::string device_id,
                                                Sha256Digest secret_digest, bool may_bind_new, std::int64_t now_ms);
  static boost::asio::awaitable<void> note_device_use(Connection& connection, std::string device_id,
                                                      std::int64_t now_ms);
  boost::asio::awaitable<void> drop_stale_on(Connection& connection, std::int64_t unused_since_ms,
                                             std::int64_t oldest_hour, std::int64_t beat_before_ms);
  boost::asio::awaitable<void> insert_pairing(Connection& connection, DeviceIdent ident, std::string key,
                                              std::int64_t now_ms);
  boost::asio::awaitable<void> insert_client(Connection& connection, NewClient client, std::string client_id);
  boost::asio::awaitable<std::optional<ClientInfo>> find_on(Connection& connection, std::string client_id);
  boost::asio::awaitable<std::optional<std::string>> redeem_pairing(Connection& connection, CodeRequest request,
                                                                    std::int64_t now_ms);
  boost::asio::awaitable<Result<Grant, TokenRefusal>> redeem_code(Connection& connection, CodeExchange exchange,
                                                                  Instant now);
  boost::asio::awaitable<std::optional<TokenRecord>> find_token(Connection& connection, Sha256Digest token_digest,
                                                             std::int64_t now_ms);
  // Also deletes the answers of devices that have not answered for `saved_answer_retention`.
  boost::asio::awaitable<void> upsert_answers(Connection& connection, std::string device_id, SavedAnswers answers,
                                              std::int64_t now_ms);
  // Nothing when the database has no answers of the device.
  boost::asio::awaitable<std::optional<SavedAnswers>> read_answers(Connection& connection, std::string device_id);
  // Writes the kept usage rows, keeping them again when they cannot be written.
  boost::asio::awaitable<void> write_usage(Connection& connection);
  // Adds rows to those waiting for a flush, the oldest dropped beyond the bound; on the pool's thread.
  void keep_usage(std::vector<UsageRow> rows);
  boost::asio::awaitable<std::vector<std::pair<std::uint8_t, std::size_t>>> count_families(Connection& connection);
  boost::asio::awaitable<void> probe(Connection& connection, std::int64_t now_ms);
  // Drops expired rows, and expired tokens from memory, once their time has come.
  boost::asio::awaitable<void> sweep_if_due(Connection& connection, std::int64_t now_ms);

  // Runs a job nobody waits for; a failure is logged by the pool.
  template <typename Job>
  void post(StoreOperation operation, Job job);

  std::int64_t wall_ms(Instant at) const;

  std::shared_ptr<postgres::Pool> pool_;
  std::shared_ptr<Clock> clock_;
  ClientUseWrites use_writes_;
  // When each device's last link was written.
  ClientUseWrites device_uses_{device_use_write_interval};
  postgres::InFlight unawaited_;

  // A token as the database held it when this relay last looked.
  struct CheckedToken {
    TokenRecord record;
    Instant checked;
  };
  // What memory says of a token, its grant or that it has none; nothing when the database must be
  // asked. Under the cache's lock.
  std::optional<std::optional<Grant>> known_token(const Sha256Digest& token_digest, Instant now) const;

  // What the runtimes read without waiting for the database.
  struct Cache {
    BriefMutex mutex;
    KeyedMap<std::string, Sha256Digest> device_secrets;
    KeyedMap<Sha256Digest, CheckedToken> tokens;
    // Counts the tokens forgotten, so that a lookup that began before one does not bring it back.
    std::uint64_t forgettings = 0;
    // Digests the database did not know; a token never becomes known after it was first asked about.
    KeyedMap<Sha256Digest, bool> unknown_tokens;
  };
  Cache cache_;
  // The last answers this relay saw or saved of each device, within a budget: what it answers
  // from while the database cannot be asked.
  SavedAnswerCache saved_answers_;

  // Used on the pool's thread only.
  std::int64_t next_sweep_ms_ = 0;
  std::vector<UsageRow> unwritten_usage_;
};

}  // namespace korvane
