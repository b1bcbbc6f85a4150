/*
 * Runs the shared record cases against a back end held in memory and one kept in an SQLite file.
 * Each kind pairs a name with a factory that takes the clock and returns an OpenedRecords, through
 * which a case reaches the back end and inspects what it stored. The suites are instantiated by
 * kind: Records and TokenExchange over both, DurableRecords over SQLite alone. Two plain tests
 * cover the format of pairing codes and the loss of tokens with a new in-memory back end.
 */
#include "records/records_cases.hpp"
#include "records/sqlite/connection.hpp"
#include "records/sqlite/sqlite_backend.hpp"

#include "support/scratch_directory.hpp"

namespace korvane::records_cases {
namespace {

class InMemory final : public OpenedRecords {
 public:
  explicit InMemory(std::shared_ptr<Clock> clock) : records_(std::move(clock)) {}
  Backend& records() override { return records_; }
  MemoryBackend::Counts counts() override { return records_.counts(); }
  std::vector<std::string> stored_code_keys() override { return records_.stored_code_keys(); }

 private:
  MemoryBackend records_;
};

// Inspection opens its own connection to the file for each call, so a case sees what reached the
// database, not what the back end still has in hand.
class InSqlite final : public OpenedRecords {
 public:
  explicit InSqlite(std::shared_ptr<Clock> clock)
      : records_(open_sqlite_backend(path(), std::move(clock), std::make_shared<StoreOperations>()).value()) {}
  Backend& records() override { return *records_; }
  MemoryBackend::Counts counts() override {
    sqlite::Connection reader(path());
    return counted_rows([&](std::string_view table) {
      return static_cast<std::size_t>(reader.integer("SELECT count(*) FROM " + std::string(table)));
    });
  }
  std::vector<std::string> texts(const std::string& sql) override {
    sqlite::Connection reader(path());
    sqlite::Statement query(reader, sql);
    std::vector<std::string> texts;
    while (query.step()) texts.push_back(query.text(0));
    return texts;
  }

 private:
  std::string path() const { return scratch_.file("relay.db"); }

  // Must stay declared before records_: path() reads it while records_ is being initialised, and
  // on destruction the back end is let go before the directory.
  testing::ScratchDirectory scratch_;
  std::shared_ptr<Backend> records_;
};

// Defined before the array, which copies it, and named because DurableRecords runs on it alone:
// those cases read rows through texts(), which InMemory does not override.
const BackendKind sqlite_kind{"Sqlite", [](std::shared_ptr<Clock> clock) {
                                 return std::unique_ptr<OpenedRecords>(std::make_unique<InSqlite>(std::move(clock)));
                               }};
const BackendKind in_process_kinds[] = {
    {"Memory",
     [](std::shared_ptr<Clock> clock) {
       return std::unique_ptr<OpenedRecords>(std::make_unique<InMemory>(std::move(clock)));
     }},
    sqlite_kind,
};

TEST(PairingCodes, FormatAndNormalisation) {
  const std::string code = generate_pairing_code();
  ASSERT_EQ(code.size(), 11u);
  EXPECT_EQ(code[5], '-');
  EXPECT_EQ(normalize_pairing_code(code).find_first_not_of(crockford_alphabet), std::string::npos);

  const std::pair<std::string_view, std::string_view> typed[] = {
      {"ABCDE-FGHJK", "ABCDEFGHJK"}, {"abcde-fghjk", "ABCDEFGHJK"}, {" abcde fghjk ", "ABCDEFGHJK"},
      {"ABCDEFGHJK", "ABCDEFGHJK"},  {"O0-Il1", "O0IL1"},            {"é-ß", ""},
  };
  for (const auto& [input, key] : typed) EXPECT_EQ(normalize_pairing_code(input), key) << input;
}

TEST(MemoryRecords, ARestartForgetsTokens) {
  MemoryBackend records;
  const Instant now = Clock().now();
  const std::string access_token = std::string(access_token_prefix) + new_ulid();
  const auto code = await(records.authorize(CodeRequest{await(records.create_pairing(device, now)), "client",
                                                        loopback_redirect, challenge_for("v")},
                                            now));
  ASSERT_TRUE(await(records.exchange_code(CodeExchange{.code = *code,
                                                       .client_id = "client",
                                                       .redirect_uri = loopback_redirect,
                                                       .verifier_challenge = challenge_for("v"),
                                                       .token_digest = sha256(access_token),
                                                       .connection = new_ulid()},
                                          now))
                  .ok());
  EXPECT_TRUE(await(records.introspect(sha256(access_token), now)));
  // A second, empty back end stands for the restarted process; the same digest finds nothing in
  // it.
  MemoryBackend after_restart;
  EXPECT_FALSE(await(after_restart.introspect(sha256(access_token), now)));
}

INSTANTIATE_TEST_SUITE_P(Backends, Records, ::testing::ValuesIn(in_process_kinds), kind_name);
INSTANTIATE_TEST_SUITE_P(Backends, TokenExchange, ::testing::ValuesIn(in_process_kinds), kind_name);
INSTANTIATE_TEST_SUITE_P(Backends, DurableRecords, ::testing::Values(sqlite_kind), kind_name);

}  // namespace
}  // namespace korvane::records_cases
