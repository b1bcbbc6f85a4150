/*
 * Runs several relays in one process against one database and checks what they must agree on:
 * credentials redeemed once, tokens revoked, devices held, schemas migrated. The PostgresRelays
 * fixture gives a test its database, opens bare back ends or whole relays with a registry on it,
 * and reads or edits rows by SQL beside them. Time is passed in as an instant or moved on a
 * relay's Clock, so expiry and retention need no waiting. Notifications, heartbeats and usage
 * writes go on in the background and are polled with eventually, and a relay hears only of what
 * happens once it listens.
 */
#include "records/postgres/postgres_cluster.hpp"
#include "records/postgres/schema.hpp"
#include "records/saved_answer_cache.hpp"
#include "records/stored_values.hpp"

#include "support/await.hpp"
#include "support/eventually.hpp"
#include "support/postgres_server.hpp"
#include "util/base64url.hpp"
#include "util/cluster_keys.hpp"
#include "util/ulid.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace korvane {
namespace {

namespace net = boost::asio;
using testing::await;
using testing::eventually;

const DeviceIdent paired_device{"dev-1", "dev-1", "Your computer"};
// Each relay derives its cluster key from this one value in open_relay, so relays on the same
// database hold the same key.
const std::string relays_secret = "the secret the relays of these tests share with one another";
const std::string client_redirect = "http://127.0.0.1:9/cb";
// The S256 form of a PKCE challenge, for the verifier "v". Requests and exchanges both carry this
// finished value, so no test passes the verifier itself.
const std::string pkce_challenge = base64url_encode(sha256("v"));

// Differs with each call, as the part after the prefix is a new ULID; tests also use it for a
// token that no relay ever issued.
std::string new_access_token() { return std::string(access_token_prefix) + new_ulid(); }

// Client, redirect URI and challenge match those the tests authorize with, so a refused exchange
// is refused over the code itself. Only the digest of the token goes in, and each call names a new
// connection.
CodeExchange exchange_of(const std::string& code, const std::string& access_token) {
  return CodeExchange{.code = code,
                      .client_id = "client",
                      .redirect_uri = client_redirect,
                      .verifier_challenge = pkce_challenge,
                      .token_digest = sha256(access_token),
                      .connection = new_ulid()};
}

// Takes its arguments by value because the coroutine runs after the statement that spawned it,
// when temporaries such as the exchange are gone. An exception is dropped by net::detached, so it
// can show only as a count that is too low. The counter needs no lock: one thread runs the
// io_context.
net::awaitable<void> count_grant(std::shared_ptr<Backend> records, CodeExchange exchange, Instant now,
                                 std::shared_ptr<int> issued) {
  const auto grant = co_await records->exchange_code(std::move(exchange), now);
  if (grant.ok()) ++*issued;
}

// The same count for the step before: how many callers turned one pairing into an authorization
// code.
net::awaitable<void> count_code(std::shared_ptr<Backend> records, CodeRequest request, Instant now,
                                std::shared_ptr<int> issued) {
  const auto code = co_await records->authorize(std::move(request), now);
  if (code) ++*issued;
}

// The claims another relay told one relay of.
struct Claims {
  // Guards seen, which a relay's recorder fills while the test's thread polls contains.
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> seen;

  // The callback keeps a pointer to this object, so the Claims must outlive the relay. The tests
  // declare it before the relays, which are then destroyed first.
  ClaimedElsewhere recorder() {
    return [this](std::string device_id, std::string epoch) {
      std::lock_guard lock(mutex);
      seen.emplace_back(std::move(device_id), std::move(epoch));
    };
  }
  // False means only that the claim has not been told so far, so a test that expects one polls
  // this with eventually.
  bool contains(const std::string& device_id, const std::string& epoch) {
    std::lock_guard lock(mutex);
    return std::find(seen.begin(), seen.end(), std::pair{device_id, epoch}) != seen.end();
  }
};

// Relays that share one fresh database of the test run's server, or of a server of the test's own
// for a test that stops it.
class PostgresRelays : public ::testing::Test {
 protected:
  // A server of the test's own, which it may stop; the relays opened after this use a database on it.
  testing::PostgresServer& own_server() {
    own_server_ = std::make_unique<testing::PostgresServer>();
    // Call this before opening any relay: number() and both open functions follow uri_, and a
    // relay opened earlier would stay on the shared server's database.
    uri_ = own_server_->new_database();
    return *own_server_;
  }

  // A back end alone, without a registry. Each call makes a separate one with its own memory, so
  // two of them behave as two relays on one database. A failed opening throws its diagnostic,
  // which ends the test with the reason.
  std::shared_ptr<PostgresBackend> open_backend(std::shared_ptr<Clock> clock = std::make_shared<Clock>()) {
    auto opened = open_postgres_backend(uri_, std::move(clock), std::make_shared<StoreOperations>());
    if (!opened.ok()) throw std::runtime_error(opened.error().diagnostic);
    return std::move(opened).value();
  }
  korvane::PostgresCluster open_relay(const std::string& relay_id, Claims& claims, std::shared_ptr<Clock> clock) {
    // With no links reported here, the claims a relay makes are those the test asks its registry
    // for.
    const HeldLinks no_links = [] { return std::vector<std::pair<std::string, std::string>>{}; };
    auto opened = open_postgres_cluster(uri_, relay_id, "http://" + relay_id + ".internal:9000",
                                        derive_cluster_key(relays_secret, secret_verifier_label), claims.recorder(),
                                        no_links, std::move(clock), std::make_shared<StoreOperations>());
    if (!opened.ok()) throw std::runtime_error(opened.error().diagnostic);
    return std::move(opened).value();
  }
  std::int64_t number(const std::string& sql) { return testing::query_number(uri_, sql); }
  // How many relays listen for claims: a claim made before a relay listens is not told to it.
  std::int64_t listeners() {
    // An idle session still shows its last statement in pg_stat_activity, so one that ran LISTEN
    // and nothing since is counted. The database condition leaves out the relays of other tests on
    // the shared server.
    return number("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND query LIKE 'LISTEN%'");
  }

  // Takes a token through the whole path: a pairing is created, authorized into a code, and the
  // code exchanged. It returns the token it was given so that calls can be nested, and throws if
  // either step is refused.
  std::string issue_token(Backend& records, const std::string& access_token) {
    const auto code = await(records.authorize(CodeRequest{await(records.create_pairing(paired_device, now_)), "client",
                                                          client_redirect, pkce_challenge},
                                              now_));
    if (!code || !await(records.exchange_code(exchange_of(*code, access_token), now_)).ok()) {
      throw std::runtime_error("no token issued");
    }
    return access_token;
  }

  // Outlives the relays of a test, which are locals of its body and are destroyed before the
  // fixture's members.
  std::unique_ptr<testing::PostgresServer> own_server_;
  // GoogleTest constructs the fixture anew for each test, so every test starts on an empty
  // database and may count whole tables.
  std::string uri_ = testing::shared_postgres().new_database();
  // One fixed instant for all the calls of a test; a later moment is expressed by adding to it,
  // not by waiting.
  Instant now_ = Clock().now();
};

// Starts the server again however the test ends.
struct ServerRestart {
  // Runs on a failed ASSERT or an exception too, so relays declared before this object are
  // destroyed with the server running again.
  ~ServerRestart() { server.start(); }
  testing::PostgresServer& server;
};

// Two relays race for one pairing and then for one code, and exactly one of them may win each
// time. Forty rounds give the two requests many chances to interleave differently.
TEST_F(PostgresRelays, EachCredentialIsRedeemedByOneRelayWhenTwoPresentItAtOnce) {
  const std::shared_ptr<Backend> relays[] = {open_backend(), open_backend()};
  for (int round = 0; round < 40; ++round) {
    net::io_context runtime;
    auto codes = std::make_shared<int>(0);
    const std::string pairing = await(relays[0]->create_pairing(paired_device, now_));
    for (const auto& relay : relays) {
      // Spawning only queues the work. Both requests start inside run(), where one can proceed
      // while the other waits for the database.
      net::co_spawn(runtime, count_code(relay, CodeRequest{pairing, "client", client_redirect, pkce_challenge}, now_, codes),
                    net::detached);
    }
    runtime.run();
    ASSERT_EQ(*codes, 1) << "round " << round;

    // run() leaves the context stopped once it is out of work. Without restart() the second run()
    // would return at once and count no tokens.
    runtime.restart();
    auto tokens = std::make_shared<int>(0);
    // The pairing of the first race is used up, so the second race needs a new one for its code.
    const auto code = await(relays[1]->authorize(
        CodeRequest{await(relays[1]->create_pairing(paired_device, now_)), "client", client_redirect, pkce_challenge}, now_));
    ASSERT_TRUE(code);
    for (const auto& relay : relays) {
      // Each relay offers a token of its own, so the two exchanges compete for the code and are
      // not one request sent twice.
      net::co_spawn(runtime, count_grant(relay, exchange_of(*code, new_access_token()), now_, tokens), net::detached);
    }
    runtime.run();
    ASSERT_EQ(*tokens, 1) << "round " << round;
  }
}

// Nothing passes between the two back ends but the database, so what the second one knows it must
// have read there.
TEST_F(PostgresRelays, ATokenIssuedThroughOneRelayIsAcceptedByAnother) {
  auto issuing = open_backend();
  auto other = open_backend();
  const std::string access_token = issue_token(*issuing, new_access_token());
  const auto grant = await(other->introspect(sha256(access_token), now_));
  ASSERT_TRUE(grant);
  EXPECT_EQ(grant->device_id, "dev-1");
  // The lifetime excludes its last instant: at exactly now_ plus the lifetime the token is already
  // refused.
  EXPECT_FALSE(await(other->introspect(sha256(access_token), now_ + access_token_lifetime)));
  EXPECT_FALSE(await(other->introspect(sha256(new_access_token()), now_)));

  // A device bound through one relay is known to the other, with its first secret.
  EXPECT_EQ(await(issuing->bind_device("dev-1", sha256("secret"), true)), DeviceBinding::bound_now);
  EXPECT_EQ(await(other->bind_device("dev-1", sha256("secret"), false)), DeviceBinding::known);
  // Even with the same true as the first call, a different secret is answered with other_secret
  // and not with bound_now.
  EXPECT_EQ(await(other->bind_device("dev-1", sha256("other"), true)), DeviceBinding::other_secret);
}

// A token that left the database without a word to the relays (a revocation told while a relay
// was not listening, say) is refused once the relay checks it again.
TEST_F(PostgresRelays, ATokenInARelaysMemoryIsCheckedAgainAfterAMinute) {
  auto issuing = open_backend();
  auto other = open_backend();
  const std::string access_token = issue_token(*issuing, new_access_token());
  // Puts the grant into the second relay's memory, without which there would be nothing to check
  // again.
  ASSERT_TRUE(await(other->introspect(sha256(access_token), now_)));
  // Deleting the row by SQL bypasses the back ends, so neither is told that the token is gone.
  testing::execute_sql(uri_, "DELETE FROM tokens");
  // The order of the rows matters. One millisecond before the period ends, memory still answers;
  // at the period itself the database is asked and has no such token. The last row goes back to
  // now_, an instant that memory would have accepted, and shows that the failed check also removed
  // the remembered grant.
  const struct {
    const char* when;
    Instant at;
    bool accepted;
  } cases[] = {
      {"just before the check", now_ + token_recheck_period - std::chrono::milliseconds(1), true},
      {"at the check", now_ + token_recheck_period, false},
      {"once checked", now_, false},
  };
  for (const auto& c : cases) {
    // introspect comes first because it is the call that asks the database; remembered_grant then
    // shows what that left in memory.
    EXPECT_EQ(await(other->introspect(sha256(access_token), c.at)).has_value(), c.accepted) << c.when;
    EXPECT_EQ(await(other->remembered_grant(sha256(access_token), c.at)).has_value(), c.accepted) << c.when;
  }
  // The relay that issued it remembers it without asking, until its check is due.
  EXPECT_TRUE(await(issuing->remembered_grant(sha256(access_token), now_)));
  EXPECT_FALSE(await(issuing->remembered_grant(sha256(access_token), now_ + token_recheck_period)));
}

TEST_F(PostgresRelays, ACodeReplayedThroughOneRelayRevokesItsTokenOnEveryRelay) {
  // One recorder serves both relays, as this test makes no claims.
  Claims claims;
  const auto issuing = open_relay("relay-a", claims, std::make_shared<Clock>());
  const auto other = open_relay("relay-b", claims, std::make_shared<Clock>());
  // A revocation reaches the other relay as a notification. If relay-b were not listening yet, it
  // would go on accepting the token from memory until its next check, and the last expectation
  // could time out.
  ASSERT_TRUE(eventually([&] { return listeners() == 2; }));
  const auto code = await(issuing.backend->authorize(
      CodeRequest{await(issuing.backend->create_pairing(paired_device, now_)), "client", client_redirect, pkce_challenge}, now_));
  ASSERT_TRUE(code);
  const std::string access_token = new_access_token();
  ASSERT_TRUE(await(issuing.backend->exchange_code(exchange_of(*code, access_token), now_)).ok());
  // Makes relay-b remember the token, so the end of the test shows that it was made to forget it.
  ASSERT_TRUE(await(other.backend->introspect(sha256(access_token), now_)));

  // Presenting a code a second time is refused and also revokes the token from its first use. The
  // relay that saw the replay refuses that token at once; the other does so when the notification
  // arrives.
  EXPECT_FALSE(await(issuing.backend->exchange_code(exchange_of(*code, new_access_token()), now_)).ok());
  EXPECT_FALSE(await(issuing.backend->introspect(sha256(access_token), now_)));
  EXPECT_TRUE(eventually([&] { return !await(other.backend->introspect(sha256(access_token), now_)); }));
}

// Rows with the same grant, method and hour share one stored row. Three are added, two in one call
// and one through another back end, so calls come to 3 × 2 = 6 and latency to 3 × 30 = 90.
TEST_F(PostgresRelays, UsageRowsOfTheSameHourAddUp) {
  const UsageRow row{.grant_id = "g", .method = "tools/call", .hour = 7, .calls = 2, .errors = 1,
                     .bytes_in = 10, .bytes_out = 20, .latency_ms = 30};
  {
    auto records = open_backend();
    await(records->add_usage({row, row}));
    // This temporary back end is destroyed at the end of the statement, so its write is done by
    // then.
    await(open_backend()->add_usage({row}));
  }  // a back end goes once its writes are done
  EXPECT_EQ(number("SELECT count(*) FROM usage"), 1);
  EXPECT_EQ(number("SELECT calls FROM usage"), 6);
  EXPECT_EQ(number("SELECT latency_ms FROM usage"), 90);
}

TEST_F(PostgresRelays, CodesKeptInClearByAnOlderRelayAreReplacedByTheirDigestsAndStillWork) {
  // Expiry is stored in wall clock milliseconds; sixty seconds past now_ keeps every row inserted
  // below valid for the calls made at now_.
  const std::string expires_ms = std::to_string(wall_ms(Clock(), now_ + std::chrono::seconds(60)));
  const std::string waiting_code = new_ulid(), redeemed_code = new_ulid(), token = new_access_token();
  // Creates the current schema and closes again. The statements below then take it back to version
  // 1, so that the next opening has to migrate it.
  open_backend();
  // The database as the first release left it, with what it kept in clear.
  testing::execute_sql(uri_, "DROP INDEX IF EXISTS devices_by_last_use; DROP INDEX IF EXISTS usage_by_hour; "
                             "ALTER TABLE devices DROP COLUMN IF EXISTS last_used_ms; "
                             "DROP INDEX IF EXISTS saved_answers_by_age; "
                             "ALTER TABLE saved_answers DROP COLUMN IF EXISTS saved_ms; "
                             "ALTER TABLE relays DROP COLUMN IF EXISTS leaving; "
                             "DROP TABLE IF EXISTS cluster_secret_verifier; "
                             "UPDATE schema_version SET version = 1");
  // One row for each state a code can be in: a pairing, a code waiting to be exchanged, and a
  // redeemed code. The redeemed code carries the digest of the token inserted last, which is the
  // link a replay follows to revoke it.
  testing::execute_sql(
      uri_, "INSERT INTO devices VALUES ('dev-1', '\\x" + lower_hex(sha256("secret")) + "'); "
            "INSERT INTO pairings (code_key, account, device_id, device_name, expires_ms) "
            "VALUES ('QWERTYZ234', 'dev-1', 'dev-1', 'Your computer', " + expires_ms + "); "
            "INSERT INTO codes VALUES ('" + waiting_code + "', 'client', 'dev-1', 'dev-1', 'Your computer', '" +
            client_redirect + "', '" + pkce_challenge + "', " + expires_ms + "); "
            "INSERT INTO redeemed_codes VALUES ('" + redeemed_code + "', '\\x" + lower_hex(sha256(token)) + "', " +
            expires_ms + "); "
            "INSERT INTO tokens VALUES ('\\x" + lower_hex(sha256(token)) + "', 'conn', 'dev-1', 'dev-1', 'Your computer', " +
            expires_ms + ")");

  auto records = open_backend();
  EXPECT_EQ(number("SELECT version FROM schema_version"), postgres::current_schema_version());
  // Gathers the keys of all three tables and looks for the clear values; the migration must have
  // replaced every one.
  EXPECT_EQ(number("SELECT count(*) FROM (SELECT code_key AS kept FROM pairings UNION ALL SELECT code FROM codes "
                   "UNION ALL SELECT code FROM redeemed_codes) stored WHERE kept IN ('QWERTYZ234', '" +
                   waiting_code + "', '" + redeemed_code + "')"),
            0);
  // The column was dropped above, so a value over zero was filled in by the migration for a device
  // that already existed.
  EXPECT_EQ(number("SELECT count(*) FROM devices WHERE last_used_ms > 0"), 1);
  EXPECT_EQ(await(records->bind_device("dev-1", sha256("secret"), false)), DeviceBinding::known);
  // The stored key was QWERTYZ234. Lower case and a space still match it, so the typed code is
  // brought to one form before its digest is compared.
  EXPECT_TRUE(await(records->authorize(CodeRequest{"qwert yz234", "client", client_redirect, pkce_challenge}, now_)));
  EXPECT_TRUE(await(records->exchange_code(exchange_of(waiting_code, new_access_token()), now_)).ok());
  // Shows the token valid before the replay, so its refusal two lines on is due to the replay and
  // not to the migration.
  ASSERT_TRUE(await(records->introspect(sha256(token), now_)));
  EXPECT_FALSE(await(records->exchange_code(exchange_of(redeemed_code, new_access_token()), now_)).ok());
  EXPECT_FALSE(await(records->introspect(sha256(token), now_)));
}

TEST_F(PostgresRelays, AStoppedDatabaseRefusesWritesAndTheSameBackEndRecoversWhenItReturns) {
  testing::PostgresServer& server = own_server();
  // Held by the test so that it can read the count of failed writes; open_backend would make one
  // out of reach.
  auto metrics = std::make_shared<StoreOperations>();
  auto opened = open_postgres_backend(uri_, std::make_shared<Clock>(), metrics);
  ASSERT_TRUE(opened.ok()) << opened.error().diagnostic;
  auto records = std::move(opened).value();
  const std::string access_token = issue_token(*records, new_access_token());
  // Saved while the database is up, so that the same back end can answer from memory once it is
  // down.
  await(records->save_answers("dev-1", SavedAnswers{R"("init")", R"("tools")"}));
  const UsageRow row{.grant_id = "g", .method = "initialize", .hour = 1, .calls = 2};

  {
    ServerRestart restart{server};
    server.stop();
    // Writes that a caller relies on throw StoreUnavailable and are not quietly dropped.
    EXPECT_THROW(await(records->register_client(NewClient{"App", {client_redirect}, 255})), StoreUnavailable);
    EXPECT_THROW(await(records->create_pairing(paired_device, now_)), StoreUnavailable);
    EXPECT_THROW(await(records->bind_device("dev-2", sha256("secret"), true)), StoreUnavailable);
    const auto reason = await(records->unready_reason());
    ASSERT_TRUE(reason);
    EXPECT_TRUE(reason->starts_with("the database is unreachable: ")) << *reason;

    // A token seen before is answered from memory; one never seen may be valid, and is not refused.
    EXPECT_TRUE(await(records->introspect(sha256(access_token), now_)));
    EXPECT_THROW(await(records->introspect(sha256(new_access_token()), now_)), StoreUnavailable);
    EXPECT_EQ(await(records->saved_answers("dev-1")).tools_result, R"("tools")");

    // Usage is taken without an exception even now. The failed write shows only in the metrics.
    await(records->add_usage({row}));
    const auto failed_usage_writes = [&] {
      return metrics->count(StoreOperation::add_usage, StoreResult::error);
    };
    // Waits until the flush has failed while the server is still down. Otherwise the row might be
    // written after the restart, and nothing would be carried over.
    ASSERT_TRUE(eventually([&] { return failed_usage_writes() == 1; }));
  }

  EXPECT_EQ(await(records->unready_reason()), std::nullopt);
  EXPECT_TRUE(await(records->find_client(await(records->register_client(NewClient{"App", {client_redirect}, 255})))));
  EXPECT_TRUE(await(records->introspect(sha256(issue_token(*records, new_access_token())), now_)));
  // The rows of the failed flush go with the next one.
  await(records->add_usage({row}));
  // Destroying the back end finishes its writes. The row that failed and the one added since then
  // make 2 + 2 = 4 calls.
  records.reset();
  EXPECT_EQ(number("SELECT calls FROM usage"), 4);
}

TEST_F(PostgresRelays, AStartupOnAnUnreachableOrNewerDatabaseIsRefused) {
  // The folder of the socket does not exist, so connecting fails. The password is there to be
  // searched for in the diagnostic.
  const std::string missing = "postgresql:///nowhere?host=/nonexistent&user=relay&password=hunter2";
  const struct {
    // The first URI is well formed but leads nowhere; the second leaves the bracket of its IPv6
    // host open and cannot be parsed.
    std::string uri;
    std::string_view says;
  } cases[] = {
      {missing, "cannot be used"},
      {"postgresql://relay:hunter2@[::1", "not a connection URI"},
  };
  for (const auto& c : cases) {
    const auto refused = open_postgres_backend(c.uri, std::make_shared<Clock>(), std::make_shared<StoreOperations>());
    ASSERT_FALSE(refused.ok()) << c.uri;
    EXPECT_NE(refused.error().diagnostic.find(c.says), std::string::npos) << refused.error().diagnostic;
    // The diagnostic must not repeat the password, whether parsing or connecting failed.
    EXPECT_EQ(refused.error().diagnostic.find("hunter2"), std::string::npos) << refused.error().diagnostic;
  }

  open_backend();
  // One above the version this relay knows stands for a database that a later relay has migrated.
  testing::execute_sql(uri_, "UPDATE schema_version SET version = version + 1");
  const auto newer = open_postgres_backend(uri_, std::make_shared<Clock>(), std::make_shared<StoreOperations>());
  ASSERT_FALSE(newer.ok());
  EXPECT_NE(newer.error().diagnostic.find("newer relay"), std::string::npos) << newer.error().diagnostic;
}

TEST_F(PostgresRelays, RelaysStartingTogetherMigrateTheDatabaseOnce) {
  std::vector<std::thread> starting;
  std::atomic<int> started{0};
  for (int relay = 0; relay < 4; ++relay) {
    starting.emplace_back([&] {
      // Called directly because open_backend throws, and an exception leaving a thread's function
      // would end the whole process.
      if (open_postgres_backend(uri_, std::make_shared<Clock>(), std::make_shared<StoreOperations>()).ok()) ++started;
    });
  }
  // All threads are joined before anything is checked, so the count is final and the locals they
  // captured are still alive.
  for (std::thread& relay : starting) relay.join();
  EXPECT_EQ(started, 4);
  // Four openings of an empty database must leave a single version row; a migration run twice
  // could leave more.
  EXPECT_EQ(number("SELECT count(*) FROM schema_version"), 1);
  EXPECT_EQ(number("SELECT version FROM schema_version"), postgres::current_schema_version());
}

TEST_F(PostgresRelays, AClaimIsToldToThePreviousHolderAndReleasedOnlyByItsOwnEpoch) {
  Claims told_a, told_b;
  auto clock_a = std::make_shared<Clock>();
  const auto a = open_relay("relay-a", told_a, clock_a);
  const auto b = open_relay("relay-b", told_b, std::make_shared<Clock>());
  ASSERT_TRUE(eventually([&] { return listeners() == 2; }));

  await(a.registry->claim("dev-1", "epoch-1"));
  await(b.registry->claim("dev-1", "epoch-2"));
  ASSERT_TRUE(eventually([&] { return told_a.contains("dev-1", "epoch-2"); }));
  EXPECT_TRUE(eventually([&] { return told_b.contains("dev-1", "epoch-1"); }));
  EXPECT_FALSE(told_a.contains("dev-1", "epoch-1"));  // a relay is not told of its own claims

  const auto holder = await(a.registry->remote_holder("dev-1"));
  ASSERT_TRUE(holder);
  EXPECT_EQ(holder->relay_id, "relay-b");
  EXPECT_EQ(holder->hop_url, "http://relay-b.internal:9000");
  // The holder itself gets no answer, since its own link is not a remote one.
  EXPECT_FALSE(await(b.registry->remote_holder("dev-1")));

  // An answer is taken as it is for a moment, so each check below lets that moment pass first.
  await(a.registry->release("dev-1", "epoch-1"));  // not its record any more
  await(b.registry->release("dev-1", "epoch-1"));  // an older link of the holder
  clock_a->advance(holder_answer_lifetime);
  EXPECT_TRUE(await(a.registry->remote_holder("dev-1")));
  await(b.registry->release("dev-1", "epoch-2"));
  clock_a->advance(holder_answer_lifetime);
  EXPECT_FALSE(await(a.registry->remote_holder("dev-1")));

  // A holder whose heartbeat is too old counts as gone.
  await(b.registry->claim("dev-1", "epoch-3"));
  clock_a->advance(holder_answer_lifetime);
  EXPECT_TRUE(await(a.registry->remote_holder("dev-1")));
  // Only relay-a's clock moves. Relay-b is still running, but measured against that clock its
  // heartbeat is too old.
  clock_a->advance(relay_heartbeat_lifetime + std::chrono::seconds(1));
  EXPECT_FALSE(await(a.registry->remote_holder("dev-1")));
}

// A relay that drains is a holder its devices are leaving, and nowhere for another relay's devices
// to go; its heartbeats go on saying so.
TEST_F(PostgresRelays, ARelayThatLeavesIsSeenLeavingAndAsNowhereToGo) {
  Claims told_a, told_b;
  auto clock_a = std::make_shared<Clock>();
  clock_a->freeze();  // the answers a keeps stay fresh until the clock is moved
  const auto a = open_relay("relay-a", told_a, clock_a);
  const auto b = open_relay("relay-b", told_b, std::make_shared<Clock>());
  await(b.registry->claim("dev-1", "epoch-1"));
  EXPECT_TRUE(await(a.registry->others_serving()));
  const auto serving = await(a.registry->remote_holder("dev-1"));
  ASSERT_TRUE(serving);
  EXPECT_FALSE(serving->leaving);

  await(b.registry->leave());
  EXPECT_FALSE(await(a.registry->remote_holder("dev-1")).value().leaving);  // the answer of a moment ago
  // A fresh lookup passes over the remembered answer, which at this frozen time would go on saying
  // that relay-b serves.
  const auto leaving = await(a.registry->remote_holder("dev-1", HolderLookup::fresh));
  ASSERT_TRUE(leaving);
  EXPECT_EQ(leaving->relay_id, "relay-b");
  EXPECT_EQ(leaving->hop_url, "http://relay-b.internal:9000");
  EXPECT_TRUE(leaving->leaving);
  EXPECT_TRUE(await(a.registry->remote_holder("dev-1")).value().leaving);  // the fresh answer is kept
  EXPECT_FALSE(await(a.registry->others_serving()));
  // Leaving is a matter of relay-b alone: relay-a still serves, so relay-b's devices have
  // somewhere to go.
  EXPECT_TRUE(await(b.registry->others_serving()));

  const auto heartbeat_ms = [&] {
    return number("SELECT (extract(epoch FROM heartbeat_at) * 1000)::bigint FROM relays WHERE relay_id = 'relay-b'");
  };
  const std::int64_t left_at_ms = heartbeat_ms();
  // Waits for a heartbeat written after the relay left, to show that it does not reset the leaving
  // mark.
  ASSERT_TRUE(eventually([&] { return heartbeat_ms() > left_at_ms; }));
  EXPECT_EQ(number("SELECT count(*) FROM relays WHERE relay_id = 'relay-b' AND leaving"), 1);
}

// Its last heartbeat says a stopped relay leaves; its rows stay until the hourly sweep finds that
// heartbeat over an hour old.
TEST_F(PostgresRelays, ARelayThatStopsIsLeavingUntilItsHeartbeatIsOldAndSweptAfterAnHour) {
  Claims told_a, told_b;
  auto clock_a = std::make_shared<Clock>();
  clock_a->freeze();
  const auto a = open_relay("relay-a", told_a, clock_a);
  {
    const auto b = open_relay("relay-b", told_b, std::make_shared<Clock>());
    await(b.registry->claim("dev-1", "epoch-1"));
    // This also leaves a remembered answer that says relay-b is serving, which is why the lookup
    // after the block asks for a fresh one.
    EXPECT_FALSE(await(a.registry->remote_holder("dev-1")).value().leaving);
  }
  const auto leaving = await(a.registry->remote_holder("dev-1", HolderLookup::fresh));
  ASSERT_TRUE(leaving);
  EXPECT_TRUE(leaving->leaving);
  EXPECT_FALSE(await(a.registry->others_serving()));
  clock_a->advance(relay_heartbeat_lifetime + std::chrono::seconds(1));
  EXPECT_FALSE(await(a.registry->remote_holder("dev-1")));

  const auto rows_of_b = [&] {
    return std::pair{number("SELECT count(*) FROM relays WHERE relay_id = 'relay-b'"),
                     number("SELECT count(*) FROM device_holders WHERE relay_id = 'relay-b'")};
  };
  // Long periods for the other records; the rows of relays go by relay_row_retention instead.
  const Retention kept_long{std::chrono::days(400), std::chrono::days(400)};
  // The clock has already moved by the heartbeat lifetime and a second, so those are subtracted to
  // land one minute short of the retention. Two minutes more then put it one minute past. The
  // margin also covers the short time between freezing the clock and relay-b's last heartbeat.
  clock_a->advance(relay_row_retention - std::chrono::minutes(1) - relay_heartbeat_lifetime - std::chrono::seconds(1));
  await(a.backend->drop_stale(kept_long));
  EXPECT_EQ(rows_of_b(), (std::pair<std::int64_t, std::int64_t>{1, 1}));
  clock_a->advance(std::chrono::minutes(2));
  await(a.backend->drop_stale(kept_long));
  EXPECT_EQ(rows_of_b(), (std::pair<std::int64_t, std::int64_t>{0, 0}));
}

// The rows a relay of the previous schema wrote read as those of a relay that serves.
TEST_F(PostgresRelays, TheRelaysOfAnOlderSchemaCountAsServing) {
  // Creates the schema to be taken back to version 3, where relays has no leaving column; the
  // inserted row therefore gives three values.
  open_backend();
  testing::execute_sql(uri_, "ALTER TABLE relays DROP COLUMN leaving; DROP TABLE cluster_secret_verifier; "
                             "UPDATE schema_version SET version = 3; "
                             "INSERT INTO relays VALUES ('relay-old', 'http://relay-old.internal:9000', now()); "
                             "INSERT INTO device_holders VALUES ('dev-1', 'relay-old', 'epoch-1')");
  Claims told;
  const auto relay = open_relay("relay-new", told, std::make_shared<Clock>());
  EXPECT_EQ(number("SELECT version FROM schema_version"), postgres::current_schema_version());
  const auto holder = await(relay.registry->remote_holder("dev-1"));
  ASSERT_TRUE(holder);
  EXPECT_EQ(holder->relay_id, "relay-old");
  EXPECT_FALSE(holder->leaving);
  EXPECT_TRUE(await(relay.registry->others_serving()));
}

TEST_F(PostgresRelays, TheLastKnownHolderStandsWhileTheDatabaseIsAway) {
  testing::PostgresServer& server = own_server();
  Claims told_a, told_b;
  auto clock_a = std::make_shared<Clock>();
  const auto a = open_relay("relay-a", told_a, clock_a);
  const auto b = open_relay("relay-b", told_b, std::make_shared<Clock>());
  await(b.registry->claim("dev-1", "epoch-1"));
  // Makes relay-a remember the holder; this is the answer it falls back on later.
  ASSERT_TRUE(await(a.registry->remote_holder("dev-1")));
  ServerRestart restart{server};
  server.stop();
  // The remembered answer is no longer fresh, so relay-a has to ask the database and cannot reach
  // it.
  clock_a->advance(holder_answer_lifetime);
  const auto holder = await(a.registry->remote_holder("dev-1"));
  ASSERT_TRUE(holder);
  EXPECT_EQ(holder->relay_id, "relay-b");
  // With nothing remembered for this device, the answer is no holder, not an exception.
  EXPECT_FALSE(await(a.registry->remote_holder("dev-2")));
}

TEST_F(PostgresRelays, ARelayListensAgainWhenTheDatabaseReturns) {
  testing::PostgresServer& server = own_server();
  Claims told_a, told_b;
  const auto a = open_relay("relay-a", told_a, std::make_shared<Clock>());
  {
    ServerRestart restart{server};
    server.stop();
    EXPECT_FALSE(await(a.registry->remote_holder("dev-1")));  // offline, rather than a failure
  }
  const auto b = open_relay("relay-b", told_b, std::make_shared<Clock>());
  // Sessions cut off by the stop are no longer listed, so a count of two means that relay-a has
  // connected and listened again by itself.
  ASSERT_TRUE(eventually([&] { return listeners() == 2; }));
  await(b.registry->claim("dev-1", "epoch-1"));
  EXPECT_TRUE(eventually([&] { return told_a.contains("dev-1", "epoch-1"); }));
}

// Claims that fail while the database is away are made once it is back, each device's latest link's
// alone, unless its link was released meanwhile.
TEST_F(PostgresRelays, AFailedClaimIsMadeOnceTheDatabaseReturnsUnlessItsLinkWasReleased) {
  testing::PostgresServer& server = own_server();
  Claims told;
  const auto relay = open_relay("relay-a", told, std::make_shared<Clock>());
  {
    ServerRestart restart{server};
    server.stop();
    EXPECT_THROW(await(relay.registry->claim("dev-released", "epoch-1")), StoreUnavailable);
    // Releasing works without the database and withdraws the claim that was waiting to be made.
    await(relay.registry->release("dev-released", "epoch-1"));
    EXPECT_THROW(await(relay.registry->claim("dev-kept", "epoch-2")), StoreUnavailable);
    EXPECT_THROW(await(relay.registry->claim("dev-relinked", "epoch-3")), StoreUnavailable);
    // The later claim takes the place of the one with epoch-3, so releasing that older epoch next
    // must leave this one waiting.
    EXPECT_THROW(await(relay.registry->claim("dev-relinked", "epoch-4")), StoreUnavailable);
    await(relay.registry->release("dev-relinked", "epoch-3"));  // its older link
  }
  const auto heartbeat_ms = [&] {
    return number("SELECT (extract(epoch FROM heartbeat_at) * 1000)::bigint FROM relays WHERE relay_id = 'relay-a'");
  };
  // Allows more time than usual, as the waiting claims are made only after a heartbeat has reached
  // the returned server.
  ASSERT_TRUE(eventually([&] { return number("SELECT count(*) FROM device_holders") == 2; }, std::chrono::seconds(15)));
  // The claims left go one after another once a heartbeat lands, before the next heartbeat.
  const std::int64_t landed_by_ms = heartbeat_ms();
  // A claim made by mistake, such as the released one, would have landed by the next heartbeat and
  // would show in the rows read below.
  ASSERT_TRUE(eventually([&] { return heartbeat_ms() > landed_by_ms; }));
  EXPECT_EQ(testing::query_texts(uri_, "SELECT device_id || ' ' || relay_id || ' ' || epoch FROM device_holders "
                                       "ORDER BY device_id"),
            (std::vector<std::string>{"dev-kept relay-a epoch-2", "dev-relinked relay-a epoch-4"}));
}

// A save also deletes the answers of the devices that have not answered for the retention period,
// whichever relay saved them; a relay that never saw those answers then finds none.
TEST_F(PostgresRelays, SavedAnswersOfDevicesLongGoneAreDeleted) {
  auto clock = std::make_shared<Clock>();
  auto saving = open_backend(clock);
  await(saving->save_answers("gone", SavedAnswers{R"("init")", std::nullopt}));
  await(saving->save_answers("back", SavedAnswers{R"("init")", std::nullopt}));
  // Gives the number of saved rows and how many of them belong to the device that stays away.
  const auto saved_devices = [&] {
    return std::pair{number("SELECT count(*) FROM saved_answers"),
                     number("SELECT count(*) FROM saved_answers WHERE device_id = 'gone'")};
  };
  clock->advance(saved_answer_retention - std::chrono::hours(1));
  // An hour short of the retention nothing is deleted, and this save makes the row of "back" new
  // again.
  await(saving->save_answers("back", SavedAnswers{std::nullopt, R"("tools")"}));
  EXPECT_EQ(saved_devices(), (std::pair<std::int64_t, std::int64_t>{2, 1}));

  // Now "gone" is an hour past the retention while "back" is two hours old. Saving for a third
  // device deletes only the former, so two rows remain.
  clock->advance(std::chrono::hours(2));
  await(saving->save_answers("new", SavedAnswers{R"("init")", std::nullopt}));
  EXPECT_EQ(saved_devices(), (std::pair<std::int64_t, std::int64_t>{2, 0}));
  // A new back end remembers nothing, so it shows what the database holds.
  auto reading = open_backend();
  EXPECT_FALSE(await(reading->saved_answers("gone")).initialize_result);
  const SavedAnswers back = await(reading->saved_answers("back"));
  // The second save for this device gave no initialize result, and the first one's is still there:
  // an absent answer leaves the stored one as it was.
  EXPECT_EQ(back.initialize_result, R"("init")");
  EXPECT_EQ(back.tools_result, R"("tools")");
}

}  // namespace
}  // namespace korvane
