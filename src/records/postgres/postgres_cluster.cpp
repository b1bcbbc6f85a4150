#include "records/postgres/postgres_cluster.hpp"

#include "records/postgres/schema.hpp"

#include <libpq-fe.h>

#include <string_view>
#include <utility>

namespace korvane {
namespace {

namespace net = boost::asio;

StartupError refusal(const std::string& why) {
  return StartupError{quote_for_diagnostic("the PostgreSQL database " + why)};
}

// Whether libpq can read the address. Its own message is not shown: it may quote a part of the
// address, password included.
bool parses(const std::string& uri) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(uri.c_str(), &error);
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
    for (const PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
      if (option->keyword != keyword || option->val == nullptr || *option->val == '\0') continue;
      if (!target.empty()) target.append(", ");
      target.append(name).append(" ").append(option->val);
    }
  }
  return target.empty() ? "libpq's defaults" : target;
}

// Migrates the schema and loads what the back end keeps in memory; `newer` says why a database
// written by a newer relay is refused.
net::awaitable<void> prepare(postgres::Connection& connection, PostgresBackend* backend,
                             std::optional<std::string>* newer) {
  *newer = co_await postgres::migrate(connection);
  if (!*newer) co_await backend->load(connection);
}

struct Opened {
  std::shared_ptr<postgres::Pool> pool;
  std::shared_ptr<PostgresBackend> backend;
};

Result<Opened, StartupError> open_records(const std::string& uri, std::shared_ptr<Clock> clock,
                                          std::shared_ptr<StoreOperations> metrics) {
  if (uri.empty() || !parses(uri)) return refusal("address is not a connection URI that libpq accepts");
  auto pool = std::make_shared<postgres::Pool>(uri, postgres_pool_size, std::move(metrics));
  auto backend = std::make_shared<PostgresBackend>(pool, std::move(clock));
  std::optional<std::string> newer;
  auto start = [backend = backend.get(), &newer](postgres::Connection& connection) {
    return prepare(connection, backend, &newer);
  };
  if (auto failure = pool->run_and_wait(StoreOperation::load_records, std::move(start))) {
    return refusal("cannot be used: " + *failure);
  }
  if (newer) return refusal(*newer);
  return Opened{std::move(pool), std::move(backend)};
}

}  // namespace

std::string postgres_target_for_log(const std::string& uri) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(uri.c_str(), &error);
  if (error != nullptr) PQfreemem(error);
  if (options == nullptr) return "an address libpq cannot read";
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
                                                            ClaimedElsewhere on_claimed_elsewhere,
                                                            HeldLinks held_links, std::shared_ptr<Clock> clock,
                                                            std::shared_ptr<StoreOperations> metrics) {
  auto opened = open_records(uri, clock, std::move(metrics));
  if (!opened.ok()) return std::move(opened).error();
  const std::shared_ptr<PostgresBackend>& backend = opened.value().backend;
  TokenNews token_news{
      .revoked = [backend](const Sha256Digest& token_digest) { backend->forget_token(token_digest); },
      .listening = [backend] { backend->forget_tokens(); },
  };
  auto registry = std::make_shared<PostgresRegistry>(opened.value().pool, std::move(relay_id), std::move(hop_url),
                                                     std::move(on_claimed_elsewhere), std::move(held_links),
                                                     std::move(token_news), std::move(clock));
  return PostgresCluster{std::move(opened).value().backend, std::move(registry)};
}

}  // namespace korvane
