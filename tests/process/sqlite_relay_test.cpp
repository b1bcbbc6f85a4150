/*
 * Runs relay processes over SQLite files in a scratch folder and checks what the file holds and
 * what the relay answers when things go wrong around it. The tests refuse unsuitable files, move
 * the file away, kill the relay mid-request, limit its file size and age its records. Most follow
 * one pattern: a first process writes, its block ends, the file is inspected or edited directly,
 * and a second process shows what survived. Block scopes therefore matter, because a relay holds
 * an exclusive lock on its store against other relays.
 */
#include "records/sqlite/connection.hpp"
#include "records/sqlite/schema.hpp"
#include "records/sqlite/store_file.hpp"
#include "support/eventually.hpp"
#include "support/http_client.hpp"
#include "support/metrics_page.hpp"
#include "support/relay_process.hpp"
#include "support/scratch_directory.hpp"
#include "support/sign_in_steps.hpp"
#include "support/test_device.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include <unistd.h>

namespace korvane {
namespace {

using namespace std::chrono_literals;
using testing::RelayProcess;
namespace bhttp = boost::beast::http;

// Opens no admin listener; tests that need /readyz or the metrics page add
// KORVANE_RELAY_ADMIN_BIND themselves.
std::vector<std::string> relay_environment(const std::string& database) {
  return {"KORVANE_RELAY_BASE_URL=http://127.0.0.1", "KORVANE_RELAY_HTTP_BIND=127.0.0.1:0",
          "KORVANE_RELAY_STORE=sqlite:" + database};
}

// Returns an empty string for a path that is missing or is a directory, so callers can compare
// before and after without first checking that a file exists.
std::string contents_of(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

// SQLite answers with the single row "ok" for a sound file and otherwise with a list of problems,
// of which this returns the first.
std::string integrity_of(const std::string& database) {
  sqlite::Connection connection(database);
  sqlite::Statement check(connection, "PRAGMA integrity_check");
  return check.step() ? check.text(0) : "no answer";
}

TEST(SqliteRelay, RefusedStoresPrintOnlyTheirErrorLineAndLeaveTheFileAsItWas) {
  testing::ScratchDirectory scratch;
  const std::string notes = scratch.file("notes.txt");
  // The temporary stream closes at the end of the statement, so the text is on disk before any
  // relay reads it.
  std::ofstream(notes) << "not a database\n";
  const std::string foreign = scratch.file("foreign.db");
  // Braces are needed here: with parentheses the line would declare a new stream named `foreign`
  // instead of opening the file. An empty file is a valid empty SQLite database, which the next
  // line fills.
  std::ofstream{foreign};
  sqlite::Connection(foreign).execute("CREATE TABLE notes (text TEXT); INSERT INTO notes VALUES ('kept')");
  const std::string newer = scratch.file("newer.db");
  // Opening creates a proper relay file first, so that the raised version is the only thing wrong
  // with it.
  ASSERT_TRUE(sqlite::open_store_file(newer).ok());
  sqlite::Connection(newer).execute("PRAGMA user_version = 99");
  const std::string held = scratch.file("held.db");
  // Must live until the end of the test, since its lock is what the "held" case runs into.
  RelayProcess holder(relay_environment(held));
  ASSERT_NE(holder.port(), 0) << holder.output();
  // A relay's own file, but reachable by others or through a link: another user could read the
  // pending codes, or point the relay at a file of their own.
  const std::string shared = scratch.file("shared.db");
  ASSERT_TRUE(sqlite::open_store_file(shared).ok());
  // The file starts with mode 0600, so adding these two bits gives the 0644 that the expected
  // error quotes; the group-writable file below becomes 0620 in the same way.
  std::filesystem::permissions(shared, std::filesystem::perms::group_read | std::filesystem::perms::others_read,
                               std::filesystem::perm_options::add);
  const std::string group_writable = scratch.file("group-writable.db");
  ASSERT_TRUE(sqlite::open_store_file(group_writable).ok());
  std::filesystem::permissions(group_writable, std::filesystem::perms::group_write,
                               std::filesystem::perm_options::add);
  const std::string link = scratch.file("link.db");
  // The link points at the file the holder has locked, yet the expected error is about the link,
  // so the relay has to notice the link before it tries the lock.
  std::filesystem::create_symlink(held, link);
  // These two were created with the process's default mode. Narrowing them to 0600 keeps the
  // refusal about their content from being hidden by the one about their permissions.
  for (const std::string& path : {notes, foreign}) {
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace);
  }

  const struct {
    std::string store;
    std::string error;
  } cases[] = {
      {"mysql://db", "KORVANE_RELAY_STORE must be empty (records in memory), sqlite:PATH (records in the SQLite "
                     "database at PATH) or postgresql://… (records in PostgreSQL, shared by several relays), not "
                     "mysql://db"},
      {"sqlite:", "KORVANE_RELAY_STORE must be empty (records in memory), sqlite:PATH (records in the SQLite "
                  "database at PATH) or postgresql://… (records in PostgreSQL, shared by several relays), not sqlite:"},
      {"sqlite:" + scratch.file("missing/relay.db"),
       "the store file " + scratch.file("missing/relay.db") + " cannot be created: its directory does not exist"},
      {"sqlite:" + scratch.path().string(), "the store file " + scratch.path().string() +
                                                " cannot be opened for reading and writing: Is a directory"},
      {"sqlite:" + notes, "the store file " + notes + " is not a Korvane relay database"},
      {"sqlite:" + foreign, "the store file " + foreign +
                                " is not a Korvane relay database; point KORVANE_RELAY_STORE at a new file or at one "
                                "a relay created"},
      {"sqlite:" + newer, "the store file " + newer +
                              " was written by a newer relay (schema version 99; this relay knows up to " +
                              std::to_string(sqlite::current_schema_version()) + "); run that "
                              "relay or a newer one"},
      {"sqlite:" + held, "the store file " + held + " is in use by another relay (it holds an exclusive lock on it)"},
      {"sqlite:" + shared, "the store file " + shared +
                               " may be read or written by other users (mode 0644); allow its owner alone, e.g. "
                               "chmod 600 it"},
      {"sqlite:" + group_writable, "the store file " + group_writable +
                                       " may be read or written by other users (mode 0620); allow its owner alone, "
                                       "e.g. chmod 600 it"},
      {"sqlite:" + link, "the store file " + link + " is a symbolic link; point KORVANE_RELAY_STORE at the file itself"},
  };
  for (const auto& c : cases) {
    // Takes what follows the first colon: "sqlite:/a/b" gives "/a/b", and "sqlite:" gives an empty
    // path, for which contents_of() returns an empty string both times.
    const std::string path = c.store.substr(c.store.find(':') + 1);
    const std::string before = contents_of(path);
    RelayProcess relay({"KORVANE_RELAY_BASE_URL=http://127.0.0.1", "KORVANE_RELAY_STORE=" + c.store});
    EXPECT_EQ(relay.exit_status(), 1) << c.store;
    // Compares the whole output, so a single extra log line before or after the error fails the
    // test.
    EXPECT_EQ(relay.all_output(), "Error: \"" + c.error + "\"\n");
    EXPECT_EQ(contents_of(path), before) << c.store;
  }
  // The relay must report the missing directory, not create it.
  EXPECT_FALSE(std::filesystem::exists(scratch.path() / "missing"));
  EXPECT_EQ(sqlite::Connection(foreign).integer("SELECT count(*) FROM notes"), 1);
}

TEST(SqliteRelay, AStoreFileOfAnotherUserIsRefused) {
  // Changing a file's owner needs root, so the test is skipped for other users.
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  testing::ScratchDirectory scratch;
  const std::string planted = scratch.file("planted.db");
  ASSERT_TRUE(sqlite::open_store_file(planted).ok());
  constexpr uid_t nobody = 65534;
  // The mode stays as created, open to the owner alone, so the owner is the only reason left to
  // refuse the file.
  ASSERT_EQ(::chown(planted.c_str(), nobody, nobody), 0);
  RelayProcess relay(relay_environment(planted));
  EXPECT_EQ(relay.exit_status(), 1);
  EXPECT_EQ(relay.all_output(), "Error: \"the store file " + planted +
                                    " belongs to another user (uid 65534, this relay runs as uid 0); it must belong to "
                                    "the relay's user\"\n");
}

// Once its path names another file, or none, a second relay could start on that path while this
// one still writes the old file: readiness says so, and the reason is logged.
TEST(SqliteRelay, AStoreFileMovedAwayMakesTheRelayUnready) {
  testing::ScratchDirectory scratch;
  const std::string database = scratch.file("relay.db");
  auto environment = relay_environment(database);
  environment.push_back("KORVANE_RELAY_ADMIN_BIND=127.0.0.1:0");
  RelayProcess relay(environment);
  const unsigned short admin = relay.admin_port();
  ASSERT_NE(admin, 0) << relay.output();
  EXPECT_EQ(testing::fetch(admin, bhttp::verb::get, "/readyz").result(), bhttp::status::ok);

  // A rename within one folder keeps the same file behind the relay's open descriptor, so its
  // writes would go on succeeding. Only a look at the path can reveal the change.
  std::filesystem::rename(database, scratch.file("moved.db"));
  // Lives outside the lambda so that the last reply polled can still be checked for its body.
  testing::Reply readiness;
  EXPECT_TRUE(testing::eventually([&] {
    readiness = testing::fetch(admin, bhttp::verb::get, "/readyz");
    return readiness.result() == bhttp::status::service_unavailable;
  }));
  EXPECT_EQ(readiness.body(), "the store cannot write");
  EXPECT_TRUE(testing::eventually([&] {
    return relay.output().find("[relay] not ready: the store file " + database + " was moved or deleted") !=
           std::string::npos;
  })) << relay.output();
}

// Everything the relay answered across its restarts.
struct Ledger {
  // Guards the containers below while the workers run. Once the threads are joined, the test reads
  // them without it.
  std::mutex mutex;
  std::vector<std::string> clients;
  std::vector<std::string> tokens;
  // Filled before the exchange is tried, so a code whose exchange was cut off by the kill is still
  // replayed at the end. The client is kept because a code is redeemed together with it.
  std::map<std::string, std::string> client_of_code;
  // Counts the exchanges that returned a token, per code; a code that got none before the kill
  // starts from zero in the replay.
  std::map<std::string, int> redemptions;
};

// One client after another through a whole sign-in, until the relay goes away.
void sign_in_until_killed(unsigned short port, std::string device_id, std::string label, Ledger& ledger) {
  // An exception leaving a thread's function would end the whole test process, so the broken
  // connection that the kill causes is caught here.
  try {
    testing::TestDevice device(port, device_id, "secret-of-" + device_id);
    // A link may ask for ten pairing codes a minute.
    for (int i = 0; i < 10; ++i) {
      const std::string address = label + "-" + std::to_string(i);
      const auto client = testing::client_id_of(testing::register_client(port, address));
      if (!client) return;
      {
        std::lock_guard lock(ledger.mutex);
        // Entered only after the reply has arrived, because the ledger holds what the relay
        // promised. A registration cut off before its reply may or may not be stored, and is not
        // checked.
        ledger.clients.push_back(*client);
      }
      const auto code = testing::code_of(testing::consent(port, *client, device.pair(), address));
      if (!code) return;
      {
        std::lock_guard lock(ledger.mutex);
        ledger.client_of_code[*code] = *client;
      }
      const auto token = testing::access_token_of(testing::redeem_code(port, *client, *code, address));
      if (!token) return;
      // Held to the end of the iteration, which makes no further request, so no other worker waits
      // on the network through it.
      std::lock_guard lock(ledger.mutex);
      ledger.tokens.push_back(*token);
      ++ledger.redemptions[*code];
    }
  } catch (const std::exception&) {
    // The relay was killed mid-request.
  }
}

TEST(SqliteRelay, KilledWhileSigningClientsInItLosesNothingItAnsweredAndRedeemsNoCodeTwice) {
  testing::ScratchDirectory scratch;
  const std::string database = scratch.file("relay.db");
  Ledger ledger;
  // A fixed seed gives the same sequence of pauses on each run, though the point each request has
  // reached when the kill comes still varies.
  std::mt19937 random(17);
  constexpr int workers = 4;
  for (int round = 0; round < 8; ++round) {
    {
      RelayProcess relay(relay_environment(database));
      const unsigned short port = relay.port();
      ASSERT_NE(port, 0) << relay.output();
      std::vector<std::thread> threads;
      for (int w = 0; w < workers; ++w) {
        // std::ref is required because std::thread copies its arguments and the ledger's mutex
        // cannot be copied. Device ids and secrets repeat in each round, so later rounds link
        // against stored bindings, while the labels differ: round 3, worker 1 begins with
        // "crash-3-1-0".
        threads.emplace_back(sign_in_until_killed, port, "crash-device-" + std::to_string(w),
                             "crash-" + std::to_string(round) + "-" + std::to_string(w), std::ref(ledger));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<>(30, 400)(random)));
      // The kill must come before the joins, so that it hits requests still in flight. The joins
      // must come before the vector is destroyed, since destroying a joinable thread ends the
      // program.
      relay.kill();
      for (std::thread& thread : threads) thread.join();
    }
    // Checked after the block, when the killed process is gone and nothing else has the file open.
    ASSERT_EQ(integrity_of(database), "ok") << "after round " << round;
  }
  // With no tokens recorded, the token loop below would pass without checking anything.
  ASSERT_FALSE(ledger.tokens.empty());

  RelayProcess relay(relay_environment(database));
  const unsigned short port = relay.port();
  ASSERT_NE(port, 0) << relay.output();
  for (const std::string& client : ledger.clients) {
    EXPECT_EQ(testing::open_consent_page(port, client).result(), bhttp::status::ok) << client;
  }
  // No device is linked: a working token gets the offline answer, an unknown one a challenge.
  for (const std::string& token : ledger.tokens) {
    EXPECT_EQ(testing::initialize_with(port, token).result(), bhttp::status::ok) << token;
  }
  // Every code is presented twice more, including those whose exchange the kill left unanswered.
  int attempt = 0;
  for (const auto& [code, client] : ledger.client_of_code) {
    for (int again = 0; again < 2; ++again) {
      const std::string address = "replay-" + std::to_string(attempt++);
      if (testing::access_token_of(testing::redeem_code(port, client, code, address))) ++ledger.redemptions[code];
    }
    // A code exchanged before the kill already stands at 1, so both replays must fail. One whose
    // exchange went unanswered stands at 0, and at most one replay may succeed: the relay may have
    // spent it before it could reply.
    EXPECT_LE(ledger.redemptions[code], 1) << code;
  }
}

// Gives an empty string when the body is not a JSON object or lacks the field. A field that is
// present must be a string, because as_string() throws for other kinds.
std::string body_field(const testing::Reply& reply, std::string_view name) {
  boost::system::error_code error;
  const auto body = boost::json::parse(reply.body(), error);
  if (error || !body.is_object() || !body.get_object().contains(name)) return "";
  return std::string(body.get_object().at(name).as_string());
}

// Sends the WebSocket upgrade as a plain HTTP request, so that a refusal can be read with its
// status and headers: 101 when linked, 401 for a wrong secret, 503 when the binding cannot be
// saved.
testing::Reply link_device(unsigned short port, std::string_view device_id, std::string_view secret) {
  bhttp::request<bhttp::string_body> handshake{bhttp::verb::get, "/device", 11};
  handshake.set(bhttp::field::connection, "Upgrade");
  handshake.set(bhttp::field::upgrade, "websocket");
  handshake.set(bhttp::field::sec_websocket_version, "13");
  handshake.set(bhttp::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  handshake.set(bhttp::field::authorization, "Bearer " + std::string(secret));
  handshake.set("X-Korvane-Device-Id", device_id);
  return testing::exchange(port, std::move(handshake));
}

TEST(SqliteRelay, AFullDiskRefusesWhatMustBeStoredAndKeepsServingTheRest) {
  testing::ScratchDirectory scratch;
  const std::string database = scratch.file("relay.db");
  std::string client, token, kept_pairing;
  std::vector<std::string> registered;
  std::vector<std::string> linked_devices;
  {
    // Room for the schema and a few records: a write past it fails as on a full disk.
    auto environment = relay_environment(database);
    environment.push_back("KORVANE_RELAY_ADMIN_BIND=127.0.0.1:0");
    // prlimit sets the limit and then becomes the relay. It applies to the size of each single
    // file, here 256 KiB, not to the folder's total.
    RelayProcess relay(environment, {"/usr/bin/prlimit", "--fsize=262144"});
    const unsigned short port = relay.port();
    const unsigned short admin = relay.admin_port();
    ASSERT_NE(admin, 0) << relay.output();
    EXPECT_EQ(testing::fetch(admin, bhttp::verb::get, "/readyz").result(), bhttp::status::ok);
    {
      testing::TestDevice device(port, "disk-device", "secret");
      client = testing::client_id_of(testing::register_client(port, "disk-0")).value();
      const auto code = testing::code_of(testing::consent(port, client, device.pair(), "disk-0")).value();
      token = testing::access_token_of(testing::redeem_code(port, client, code, "disk-0")).value();
      // Drawn while writes still succeed and left unspent: it serves for the consent that must be
      // refused, and again after the restart.
      kept_pairing = device.pair();
    }

    testing::Reply refused;
    // Registers under a new address each time until a write fails; the bound keeps the loop finite
    // should the limit never be reached. Each id that was answered is remembered, since those
    // clients must survive the restart.
    for (int i = 1; i < 200 && refused.result() != bhttp::status::service_unavailable; ++i) {
      refused = testing::register_client(port, "disk-" + std::to_string(i));
      if (const auto id = testing::client_id_of(refused)) registered.push_back(*id);
    }
    ASSERT_EQ(refused.result(), bhttp::status::service_unavailable);
    EXPECT_EQ(refused[bhttp::field::retry_after], "10");
    EXPECT_EQ(body_field(refused, "error"), "temporarily_unavailable");

    // A device binding is a smaller write than a registration: some may still fit.
    testing::Reply linked;
    // A new id each time means that each link needs a new binding stored. A 101 reply counts as
    // the relay's word that it was.
    for (int i = 0; i < 100 && linked.result() != bhttp::status::service_unavailable; ++i) {
      const std::string device_id = "disk-new-" + std::to_string(i);
      linked = link_device(port, device_id, "a-new-secret");
      if (linked.result() == bhttp::status::switching_protocols) linked_devices.push_back(device_id);
    }
    ASSERT_EQ(linked.result(), bhttp::status::service_unavailable);
    EXPECT_EQ(linked[bhttp::field::retry_after], "10");

    // The client and the pairing code are both valid, so what stops this consent is that its
    // outcome cannot be saved.
    const auto page = testing::consent(port, client, kept_pairing, "disk-consent");
    EXPECT_EQ(page.result(), bhttp::status::service_unavailable);
    EXPECT_EQ(page[bhttp::field::retry_after], "10");
    EXPECT_NE(page.body().find("The relay cannot save this connection right now."), std::string::npos);

    // The token was stored before the space ran out, and answering it must not depend on a write.
    EXPECT_EQ(testing::initialize_with(port, token).result(), bhttp::status::ok);
    EXPECT_NE(relay.output().find("[relay] store write failed: "), std::string::npos);
    // A load balancer stops sending requests that must write, and the health check still passes.
    // The store is checked at most once a second: the answer before may stand for that long.
    testing::Reply readiness;
    // Polls because a readiness answer from before the failure may be repeated for up to a second.
    EXPECT_TRUE(testing::eventually([&] {
      readiness = testing::fetch(admin, bhttp::verb::get, "/readyz");
      return readiness.result() == bhttp::status::service_unavailable;
    }));
    EXPECT_EQ(readiness.body(), "the store cannot write");
    EXPECT_TRUE(testing::eventually([&] { return relay.output().find("[relay] not ready: ") != std::string::npos; }))
        << relay.output();
    EXPECT_EQ(testing::fetch(admin, bhttp::verb::get, "/healthz").result(), bhttp::status::ok);
  }

  // With room again: everything answered as stored is there, and the refused consent left its
  // pairing code unused.
  RelayProcess relay(relay_environment(database));
  const unsigned short port = relay.port();
  ASSERT_NE(port, 0) << relay.output();
  registered.push_back(client);
  for (const std::string& id : registered) {
    EXPECT_EQ(testing::open_consent_page(port, id).result(), bhttp::status::ok) << id;
  }
  for (const std::string& device_id : linked_devices) {
    // A different secret is refused only if the binding was stored. Had it been lost, the relay
    // would take the device for a new one and link it with 101.
    EXPECT_EQ(link_device(port, device_id, "another-secret").result(), bhttp::status::unauthorized) << device_id;
  }
  EXPECT_EQ(testing::initialize_with(port, token).result(), bhttp::status::ok);
  // A pairing code works for one consent, so success here shows that the refused one did not spend
  // it.
  EXPECT_TRUE(testing::code_of(testing::consent(port, client, kept_pairing, "disk-later")));
  EXPECT_EQ(integrity_of(database), "ok");
}

// Whoever reads the store file, or a copy of it, finds no code that still works: a pairing code
// waiting for its client and authorization codes, exchanged or not, are kept as digests.
TEST(SqliteRelay, TheStoreFileKeepsNoPairingOrAuthorizationCodeInClear) {
  testing::ScratchDirectory scratch;
  const std::string database = scratch.file("relay.db");
  RelayProcess relay(relay_environment(database));
  const unsigned short port = relay.port();
  ASSERT_NE(port, 0) << relay.output();
  testing::TestDevice device(port, "device-with-codes", "secret");
  // This code stays unspent, while the two consents below draw codes of their own.
  const std::string waiting_pairing = device.pair();
  const auto client = testing::client_id_of(testing::register_client(port, "codes"));
  ASSERT_TRUE(client);
  const auto waiting_code = testing::code_of(testing::consent(port, *client, device.pair(), "codes"));
  const auto exchanged_code = testing::code_of(testing::consent(port, *client, device.pair(), "codes"));
  ASSERT_TRUE(waiting_code && exchanged_code);
  ASSERT_TRUE(testing::access_token_of(testing::redeem_code(port, *client, *exchanged_code, "codes")));
  const auto rows = [&](const std::string& table) {
    return sqlite::Connection(database).integer("SELECT count(*) FROM " + table);
  };
  // Three pairing codes with two spent leave one row, and two authorization codes with one
  // exchanged leave one in each table. Without these rows, finding no code in the file would prove
  // nothing.
  ASSERT_EQ(rows("pairings"), 1);
  ASSERT_EQ(rows("codes"), 1);
  ASSERT_EQ(rows("redeemed_codes"), 1);

  // The code is handed out with hyphens, so the search also covers the form without them, which
  // might otherwise be in the file unnoticed.
  std::string typed_pairing = waiting_pairing;
  std::erase(typed_pairing, '-');
  // In write-ahead mode the newest changes may still be only in the "-wal" file, so the database
  // file alone could miss them.
  const std::string stored = contents_of(database) + contents_of(database + "-wal");
  for (const std::string& code : {waiting_pairing, typed_pairing, *waiting_code, *exchanged_code}) {
    EXPECT_EQ(stored.find(code), std::string::npos) << code;
  }
  // The codes still work as they were handed out.
  EXPECT_TRUE(testing::access_token_of(testing::redeem_code(port, *client, *waiting_code, "codes")));
  EXPECT_TRUE(testing::code_of(testing::consent(port, *client, waiting_pairing, "codes")));
}

// Usage rows older than their retention, and bindings of devices that have not linked for theirs,
// are deleted; the sweep runs as a relay starts, and hourly after.
TEST(SqliteRelay, RecordsPastTheirRetentionAreDeletedOnceARelayStarts) {
  using std::chrono::days;
  using std::chrono::hours;
  testing::ScratchDirectory scratch;
  const std::string database = scratch.file("relay.db");
  {
    // Links both devices once so that their bindings exist; the relay is gone before the test
    // edits the file.
    RelayProcess relay(relay_environment(database));
    ASSERT_NE(relay.port(), 0) << relay.output();
    testing::TestDevice idle(relay.port(), "idle-device", "first-secret");
    testing::TestDevice recent(relay.port(), "recent-device", "first-secret");
  }
  const auto now = std::chrono::system_clock::now();
  // Rounds down to a full hour and gives it in seconds since the epoch, so a row lies up to one
  // hour further back than `ago`.
  const auto hour_of = [&](std::chrono::system_clock::duration ago) {
    return std::to_string(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::floor<hours>(now - ago).time_since_epoch())
            .count());
  };
  // By default, usage is kept for 400 days and a binding for 180 days without a link.
  const std::string expired_hour = hour_of(days(400) + hours(2)), kept_hour = hour_of(days(399));
  // Against a limit of 400 days, the first row is 400 days and 2 to 3 hours old and must go. The
  // second is at most 399 days and 1 hour old and must stay, so neither sits near enough to the
  // limit for the test's own running time to matter.
  sqlite::Connection(database).execute(
      "INSERT INTO usage (grant_id, method, hour, calls, errors, bytes_in, bytes_out, latency_ms) VALUES "
      "('grant', 'ping', " + expired_hour + ", 1, 0, 0, 0, 0), ('grant', 'ping', " + kept_hour + ", 1, 0, 0, 0, 0)");
  // Opens a new connection for each call and sorts by hour, so the result can be compared with an
  // expected list as a whole.
  const auto usage_hours = [&] {
    sqlite::Connection reader(database);
    sqlite::Statement rows(reader, "SELECT hour FROM usage ORDER BY hour");
    std::vector<std::string> hours_kept;
    while (rows.step()) hours_kept.push_back(std::to_string(rows.integer(0)));
    return hours_kept;
  };
  {
    RelayProcess relay(relay_environment(database));
    ASSERT_NE(relay.port(), 0) << relay.output();
    // Polls because the sweep may finish only after the relay has begun to listen.
    EXPECT_TRUE(testing::eventually([&] { return usage_hours() == std::vector<std::string>{kept_hour}; }))
        << "usage hours kept: " << usage_hours().size();
  }

  const auto last_linked_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      (now - days(181)).time_since_epoch()).count();
  // Moves one binding to 181 days ago, a day past its limit. The other keeps the time of its real
  // link, which shows that the sweep picks rows by age.
  sqlite::Connection(database).execute("UPDATE devices SET last_used_ms = " + std::to_string(last_linked_ms) +
                                       " WHERE device_id = 'idle-device'");
  RelayProcess relay(relay_environment(database));
  const unsigned short port = relay.port();
  ASSERT_NE(port, 0) << relay.output();
  EXPECT_TRUE(testing::eventually([&] {
    return sqlite::Connection(database).integer("SELECT count(*) FROM devices WHERE device_id = 'idle-device'") == 0;
  }));
  // The idle device pairs again as a new one; the other keeps its secret.
  EXPECT_EQ(link_device(port, "idle-device", "second-secret").result(), bhttp::status::switching_protocols);
  // The new secret is refused, which shows that the recent binding is still there with its first
  // secret.
  EXPECT_EQ(link_device(port, "recent-device", "second-secret").result(), bhttp::status::unauthorized);
}

// Every readiness check would otherwise be a write to the store: a flood of them is answered from
// one write a second.
TEST(SqliteRelay, ReadinessChecksWriteToTheStoreAtMostOnceASecond) {
  testing::ScratchDirectory scratch;
  auto environment = relay_environment(scratch.file("relay.db"));
  environment.push_back("KORVANE_RELAY_ADMIN_BIND=127.0.0.1:0");
  RelayProcess relay(environment);
  const unsigned short admin = relay.admin_port();
  ASSERT_NE(admin, 0) << relay.output();
  const std::string probes = R"(korvane_relay_store_operations_total{operation="readiness_probe",result="ok"})";
  // Starting up may already have caused probes, so the test counts the difference from here.
  const double probes_before = testing::scrape(admin)[probes];

  const auto started = std::chrono::steady_clock::now();
  // All checks share one connection, so that 300 of them follow each other quickly enough to fall
  // many to a second.
  testing::Connection connection(admin);
  constexpr int checks = 300;
  for (int i = 0; i < checks; ++i) {
    bhttp::request<bhttp::string_body> request{bhttp::verb::get, "/readyz", 11};
    connection.send(request);
    const auto reply = connection.read_reply();
    ASSERT_EQ(reply.result(), bhttp::status::ok) << reply.body();
    ASSERT_EQ(reply.body(), "ready");
  }
  // The division drops the fraction, which the extra one in the upper bound makes up for. A run of
  // 2.7 s counts as 2 and allows 3 writes: at the start, after one second and after two.
  const auto whole_seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
  const double written = testing::scrape(admin)[probes] - probes_before;
  // At least one write shows that "ready" rests on a real probe during the run and not only on an
  // answer from before it.
  EXPECT_GE(written, 1);
  EXPECT_LE(written, static_cast<double>(whole_seconds + 1)) << checks << " checks in about " << whole_seconds << " s";
}

// Anyone may open a registered client's consent page: its use is written at most once a minute.
TEST(SqliteRelay, AClientsUseIsWrittenAtMostOnceAMinute) {
  testing::ScratchDirectory scratch;
  const std::string database = scratch.file("relay.db");
  RelayProcess relay(relay_environment(database));
  const unsigned short port = relay.port();
  ASSERT_NE(port, 0) << relay.output();
  const auto client = testing::client_id_of(testing::register_client(port, "uses"));
  ASSERT_TRUE(client);
  // The new store holds a single client, so the maximum is that client's own value.
  const auto last_use = [&] { return sqlite::Connection(database).integer("SELECT max(last_used) FROM clients"); };

  ASSERT_EQ(testing::open_consent_page(port, *client).result(), bhttp::status::ok);
  // Read after the first visit, so that a write caused by it is already included.
  const std::int64_t first = last_use();
  for (int i = 0; i < 20; ++i) ASSERT_EQ(testing::open_consent_page(port, *client).result(), bhttp::status::ok);
  EXPECT_EQ(last_use(), first);
}

}  // namespace
}  // namespace korvane
