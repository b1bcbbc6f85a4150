/*
 * Runs the shared Records, TokenExchange and DurableRecords suites on PostgreSQL. The one kind
 * listed opens an InPostgres, a back end over a new database of the shared server, whose counts
 * and texts are read by SQL beside that back end.
 */
#include "records/postgres/postgres_cluster.hpp"
#include "records/records_cases.hpp"

#include "support/postgres_server.hpp"

namespace korvane::records_cases {
namespace {

class InPostgres final : public OpenedRecords {
 public:
  explicit InPostgres(std::shared_ptr<Clock> clock)
      : uri_(testing::shared_postgres().new_database()),
        records_(open_postgres_backend(uri_, std::move(clock), std::make_shared<StoreOperations>()).value()) {}
  Backend& records() override { return *records_; }
  MemoryBackend::Counts counts() override {
    return counted_rows([&](std::string_view table) {
      return static_cast<std::size_t>(testing::query_number(uri_, "SELECT count(*) FROM " + std::string(table)));
    });
  }
  std::vector<std::string> texts(const std::string& sql) override { return testing::query_texts(uri_, sql); }

 private:
  // Stays declared ahead of records_: members are initialized in this order, and the back end
  // opens the database named here.
  std::string uri_;
  std::shared_ptr<Backend> records_;
};

const BackendKind postgres_kind[] = {
    {"Postgres",
     [](std::shared_ptr<Clock> clock) {
       return std::unique_ptr<OpenedRecords>(std::make_unique<InPostgres>(std::move(clock)));
     }},
};

INSTANTIATE_TEST_SUITE_P(Backends, Records, ::testing::ValuesIn(postgres_kind), kind_name);
INSTANTIATE_TEST_SUITE_P(Backends, TokenExchange, ::testing::ValuesIn(postgres_kind), kind_name);
INSTANTIATE_TEST_SUITE_P(Backends, DurableRecords, ::testing::ValuesIn(postgres_kind), kind_name);

}  // namespace
}  // namespace korvane::records_cases
