/*
 * Runs the SQLite back end on real files in scratch directories, covering restarts, file mode and
 * exclusive use, migration from older schemas and the deletion of old saved answers. Most tests
 * open a back end through open_backend, act on it, and then reopen the same path or look at the
 * rows through a connection of their own. Inner blocks matter here: a back end holds its file for
 * as long as it lives, so the block must end before the same path is opened again. The migration
 * tests build an old file by opening a current one, closing it and undoing its newer schema parts.
 */
#include "records/sqlite/schema.hpp"
#include "records/saved_answer_cache.hpp"
#include "records/sqlite/sqlite_backend.hpp"
#include "records/stored_values.hpp"

#include "support/await.hpp"
#include "support/scratch_directory.hpp"
#include "util/base64url.hpp"
#include "util/ulid.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <sys/stat.h>

namespace korvane {
namespace {

using testing::await;

const DeviceIdent device{"dev-1", "dev-1", "Your computer"};
const std::string redirect = "http://127.0.0.1:9/cb";
// An exchange hands over a challenge already derived from the verifier, so giving this same string
// to authorize and to the exchange makes the two match.
const std::string challenge = base64url_encode(sha256("v"));

// A failed open throws with the back end's diagnostic, so the test stops there and shows the
// reason. Pass a clock to move time during the test; otherwise each back end gets a new one.
std::shared_ptr<Backend> open_backend(const std::string& path, std::shared_ptr<Clock> clock = std::make_shared<Clock>()) {
  auto backend = open_sqlite_backend(path, std::move(clock), std::make_shared<StoreOperations>());
  if (!backend.ok()) throw std::runtime_error(backend.error().diagnostic);
  return std::move(backend).value();
}

// The redirect and the challenge are fixed to those the codes were authorized with, so a refusal
// comes from the code or the client. Only the digest of the access token is handed over, which is
// why callers keep the token to introspect it later.
Result<Grant, TokenRefusal> exchange(Backend& records, const std::string& code, const std::string& access_token,
                                     const std::string& client_id, Instant now) {
  return await(records.exchange_code(CodeExchange{.code = code,
                                                  .client_id = client_id,
                                                  .redirect_uri = redirect,
                                                  .verifier_challenge = challenge,
                                                  .token_digest = sha256(access_token),
                                                  .connection = new_ulid()},
                                     now));
}

// Takes a file of this build back to the schema of the second release: no devices' last uses, no
// session key.
void turn_back_to_release_two(const std::string& path) {
  sqlite::Connection file(path);
  // The indexes go before the columns, because SQLite refuses to drop a column that an index still
  // uses.
  file.execute("DROP INDEX IF EXISTS devices_by_last_use; DROP INDEX IF EXISTS usage_by_hour; "
               "DROP INDEX IF EXISTS saved_answers_by_age; DROP TABLE IF EXISTS session_key");
  for (const auto& [table, column] : {std::pair{"devices", "last_used_ms"}, std::pair{"saved_answers", "saved_ms"}}) {
    // DROP COLUMN has no IF EXISTS form, so the column is looked up first and a file that lacks it
    // is left as it is.
    if (file.integer(std::string("SELECT count(*) FROM pragma_table_info('") + table + "') WHERE name = '" + column +
                     "'") == 1) {
      file.execute(std::string("ALTER TABLE ") + table + " DROP COLUMN " + column);
    }
  }
  // The version has to agree with the tables as they now stand, since the next open must see an
  // old file and migrate it.
  file.execute("PRAGMA user_version = 2");
}

TEST(SqliteStore, ARestartKeepsEveryRecordAndEveryCodeStaysSingleUse) {
  testing::ScratchDirectory scratch;
  const std::string path = scratch.file("relay.db");
  const Instant now = Clock().now();
  const std::string token = std::string(access_token_prefix) + new_ulid();

  // Declared outside the block so that they outlive the first back end and can be presented to the
  // second.
  std::string client_id, unredeemed_pairing, redeemed_pairing, unexchanged_code, exchanged_code;
  {
    auto records = open_backend(path);
    client_id = await(records->register_client(NewClient{"App", {redirect}, 255}));
    ASSERT_EQ(await(records->bind_device("dev-1", sha256("secret"), true)), DeviceBinding::bound_now);
    unredeemed_pairing = await(records->create_pairing(device, now));
    // Redeeming this pairing below gives the code that waits across the restart, while a third
    // pairing, made inline, gives the code exchanged before it. Each state a pairing or code can
    // be in is thus on disk when the file is reopened.
    redeemed_pairing = await(records->create_pairing(device, now));
    unexchanged_code = *await(records->authorize(CodeRequest{redeemed_pairing, client_id, redirect, challenge}, now));
    exchanged_code =
        *await(records->authorize(CodeRequest{await(records->create_pairing(device, now)), client_id, redirect,
                                              challenge},
                                  now));
    ASSERT_TRUE(exchange(*records, exchanged_code, token, client_id, now).ok());
    await(records->save_answers("dev-1", SavedAnswers{R"("init")", R"("tools")"}));
  }

  auto records = open_backend(path);
  const auto client = await(records->find_client(client_id));
  ASSERT_TRUE(client);
  EXPECT_EQ(client->client_name, "App");
  EXPECT_EQ(client->redirect_uris, std::vector<std::string>{redirect});
  // With binding of new devices turned off, the answer can be "known" only if the binding was read
  // back from the file.
  EXPECT_EQ(await(records->bind_device("dev-1", sha256("secret"), false)), DeviceBinding::known);
  // Permission to bind a new device does not let another secret take over an id that is already
  // bound.
  EXPECT_EQ(await(records->bind_device("dev-1", sha256("other"), true)), DeviceBinding::other_secret);
  const auto grant = await(records->introspect(sha256(token), now));
  ASSERT_TRUE(grant);
  EXPECT_EQ(grant->device_id, "dev-1");
  EXPECT_TRUE(grant->approved);
  const SavedAnswers saved = await(records->saved_answers("dev-1"));
  EXPECT_EQ(saved.initialize_result, R"("init")");
  EXPECT_EQ(saved.tools_result, R"("tools")");

  // A pairing spent before the restart stays spent, while the untouched one on the next line still
  // yields a code.
  EXPECT_FALSE(await(records->authorize(CodeRequest{redeemed_pairing, client_id, redirect, challenge}, now)));
  EXPECT_TRUE(await(records->authorize(CodeRequest{unredeemed_pairing, client_id, redirect, challenge}, now)));
  const std::string second_token = std::string(access_token_prefix) + new_ulid();
  EXPECT_TRUE(exchange(*records, unexchanged_code, second_token, client_id, now).ok());
  // The code redeemed before the restart, presented again, still revokes its token.
  EXPECT_FALSE(exchange(*records, exchanged_code, std::string(access_token_prefix) + new_ulid(), client_id, now).ok());
  // Only the token issued for the replayed code is revoked; the second token, from another code,
  // keeps working.
  EXPECT_FALSE(await(records->introspect(sha256(token), now)));
  EXPECT_TRUE(await(records->introspect(sha256(second_token), now)));
}

TEST(SqliteStore, TheFileIsPrivateAndHeldByOneRelayAtATime) {
  testing::ScratchDirectory scratch;
  const std::string path = scratch.file("relay.db");
  {
    auto held = sqlite::open_store_file(path);
    ASSERT_TRUE(held.ok()) << held.error().diagnostic;
    struct stat status{};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    // The mask leaves just the permission bits, and 0600 means that the owner may read and write
    // and nobody else may do either.
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    // The first result is still in scope and holds the file, so this open has to fail. Once the
    // block ends the hold is released, and the open after it succeeds.
    const auto second = sqlite::open_store_file(path);
    ASSERT_FALSE(second.ok());
    EXPECT_NE(second.error().diagnostic.find("in use by another relay"), std::string::npos)
        << second.error().diagnostic;
  }
  EXPECT_TRUE(sqlite::open_store_file(path).ok());
}

TEST(SqliteStore, AnOlderSchemaIsMigratedForwardAtStartup) {
  testing::ScratchDirectory scratch;
  const std::string path = scratch.file("relay.db");
  std::string client_id;
  {
    auto records = open_backend(path);
    client_id = await(records->register_client(NewClient{"App", {redirect}, 255}));
  }
  // The file as the first release left it, with a device's answers saved.
  turn_back_to_release_two(path);
  // Goes one step further back, from version 2 to 1. The insert names its columns because saved_ms
  // is gone by now, and the temporary connection closes at the end of the statement, before the
  // back end opens the file.
  sqlite::Connection(path).execute(
      "DROP TABLE readiness_probe; "
      "INSERT INTO saved_answers (device_id, initialize_result) VALUES ('dev-1', '\"init\"'); PRAGMA user_version = 1");

  auto records = open_backend(path);
  // A plain connection can read the file while the back end holds it; the hold turns away only
  // another open as a store.
  EXPECT_EQ(sqlite::Connection(path).integer("PRAGMA user_version"), sqlite::current_schema_version());
  EXPECT_EQ(await(records->unready_reason()), std::nullopt);
  EXPECT_TRUE(await(records->find_client(client_id)));
  // Answers saved before their save time was kept count as saved at the migration.
  EXPECT_EQ(await(records->saved_answers("dev-1")).initialize_result, R"("init")");
  const auto saved_at = sqlite::Connection(path).integer("SELECT saved_ms FROM saved_answers");
  // A minute of tolerance, in milliseconds, covers the time between the migration and this check.
  // A save time left at zero would miss it by decades.
  EXPECT_NEAR(static_cast<double>(saved_at), static_cast<double>(wall_ms(Clock(), Clock().now())), 60'000.0);
}

// A save also deletes the answers of the devices that have not answered for the retention period.
TEST(SqliteStore, SavedAnswersOfDevicesLongGoneAreDeleted) {
  testing::ScratchDirectory scratch;
  const std::string path = scratch.file("relay.db");
  auto clock = std::make_shared<Clock>();
  auto records = open_backend(path, clock);
  // Reads the table itself, so the result shows which rows exist rather than what the back end
  // would answer.
  const auto saved_devices = [&] {
    await(records->clients_by_family());  // queued behind the saves, on the writer
    std::vector<std::string> devices;
    sqlite::Connection reader(path);
    sqlite::Statement rows(reader, "SELECT device_id FROM saved_answers ORDER BY device_id");
    while (rows.step()) devices.push_back(rows.text(0));
    return devices;
  };

  await(records->save_answers("gone", SavedAnswers{R"("init")", std::nullopt}));
  await(records->save_answers("back", SavedAnswers{R"("init")", std::nullopt}));
  // Stops one hour short of the retention period. "gone" is now that old and must stay, while the
  // save on the next line makes "back" fresh again.
  clock->advance(saved_answer_retention - std::chrono::hours(1));
  await(records->save_answers("back", SavedAnswers{std::nullopt, R"("tools")"}));
  EXPECT_EQ(saved_devices(), (std::vector<std::string>{"back", "gone"}));

  // Now "gone" is one hour past the retention period and "back" was last saved two hours ago, so
  // the save for "new" deletes "gone" alone.
  clock->advance(std::chrono::hours(2));
  await(records->save_answers("new", SavedAnswers{R"("init")", std::nullopt}));
  EXPECT_EQ(saved_devices(), (std::vector<std::string>{"back", "new"}));
  // The later save of "back" gave only the tools answer, so the initialize answer from the first
  // save must still be there.
  EXPECT_EQ(await(records->saved_answers("back")).initialize_result, R"("init")");
  EXPECT_FALSE(await(records->saved_answers("gone")).initialize_result);
}

// Whether the text appears anywhere in the database or its log, as whoever copies them would find it.
bool file_holds(const std::string& path, std::string_view text) {
  // Recent writes may still be only in the write-ahead log, so the main file alone would not prove
  // that a text is gone. A file that does not exist reads as empty and holds nothing.
  for (const std::string& file_path : {path, path + "-wal"}) {
    std::ifstream file(file_path, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    if (bytes.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(SqliteStore, CodesKeptInClearByAnOlderRelayAreReplacedByTheirDigestsAndStillWork) {
  testing::ScratchDirectory scratch;
  const std::string path = scratch.file("relay.db");
  const Clock clock;
  const Instant now = clock.now();
  // Expiry is kept as wall-clock milliseconds. Sixty seconds ahead keeps the inserted rows valid
  // while the test runs.
  const std::string expires_ms = std::to_string(wall_ms(clock, now + std::chrono::seconds(60)));
  const std::string pairing = "QWERT-YZ234", waiting_code = new_ulid(), redeemed_code = new_ulid();
  const std::string token = std::string(access_token_prefix) + new_ulid();
  { open_backend(path); }
  {
    // The file as the second release left it, with what it kept in clear.
    turn_back_to_release_two(path);
    sqlite::Connection older(path);
    // These inserts name no columns, so their values must match the turned-back tables in number
    // and order; devices has just two columns here. The x'...' form stores the digest as raw bytes
    // instead of hex text.
    older.execute("INSERT INTO devices VALUES ('dev-1', x'" + lower_hex(sha256("secret")) + "')");
    older.execute("INSERT INTO pairings VALUES ('QWERTYZ234', 'dev-1', 'dev-1', 'Your computer', " + expires_ms + ")");
    older.execute("INSERT INTO codes VALUES ('" + waiting_code + "', 'client', 'dev-1', 'dev-1', 'Your computer', '" +
                  redirect + "', '" + challenge + "', " + expires_ms + ")");
    // Ties the redeemed code to the digest of the token inserted next, which is what lets a replay
    // of the code revoke that token after the migration.
    older.execute("INSERT INTO redeemed_codes VALUES ('" + redeemed_code + "', x'" + lower_hex(sha256(token)) + "', " +
                  expires_ms + ")");
    older.execute("INSERT INTO tokens VALUES (x'" + lower_hex(sha256(token)) +
                  "', 'conn', 'dev-1', 'dev-1', 'Your computer', " + expires_ms + ")");
  }
  // Proves that the search finds a clear code before the migration; without this, the checks for
  // absence below could pass on a search that never finds anything.
  ASSERT_TRUE(file_holds(path, "QWERTYZ234"));

  {
    auto records = open_backend(path);
    EXPECT_EQ(sqlite::Connection(path).integer("PRAGMA user_version"), sqlite::current_schema_version());
    // Searched while the back end is still open, so neither the main file nor a log beside it may
    // keep the old text.
    for (const std::string& clear : {std::string("QWERTYZ234"), waiting_code, redeemed_code}) {
      EXPECT_FALSE(file_holds(path, clear)) << clear;
    }
    EXPECT_EQ(await(records->bind_device("dev-1", sha256("secret"), false)), DeviceBinding::known);
    // The row was stored as QWERTYZ234. Lower case and a space must make no difference, so typed
    // codes have to be brought to one form before they are looked up.
    EXPECT_TRUE(await(records->authorize(CodeRequest{"qwert yz234", "client", redirect, challenge}, now)));
    EXPECT_TRUE(exchange(*records, waiting_code, std::string(access_token_prefix) + new_ulid(), "client", now).ok());
    // The token must work before the replay on the next line, or its refusal afterwards would not
    // show that the replay revoked it.
    ASSERT_TRUE(await(records->introspect(sha256(token), now)));
    EXPECT_FALSE(exchange(*records, redeemed_code, std::string(access_token_prefix) + new_ulid(), "client", now).ok());
    EXPECT_FALSE(await(records->introspect(sha256(token), now)));
  }
  // A binding kept by an older relay counts as used at the migration, not as long unused.
  EXPECT_GT(sqlite::Connection(path).integer("SELECT last_used_ms FROM devices WHERE device_id = 'dev-1'"),
            wall_ms(clock, now) - 60'000);
}

}  // namespace
}  // namespace korvane
