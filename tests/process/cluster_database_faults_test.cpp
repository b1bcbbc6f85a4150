#include "process/cluster_relay.hpp"
#include "support/build_paths.hpp"
#include "support/echo_devices.hpp"
#include "support/eventually.hpp"
#include "support/postgres_server.hpp"
#include "support/sign_in_steps.hpp"
#include "support/test_device.hpp"
#include "util/ulid.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <regex>
#include <thread>

#include <signal.h>

namespace korvane {
namespace {

namespace bhttp = boost::beast::http;
using testing::ClusterRelay;
using Steady = std::chrono::steady_clock;

// What a relay answers a token with: only whether it let the token in matters here.
bool accepted(unsigned short port, const std::string& token) {
  return testing::exchange(port, testing::mcp_post(testing::initialize_call, token)).result() !=
         bhttp::status::unauthorized;
}

// A client signed in through the relay for a device paired there, from `address`.
struct SignedIn {
  std::string address;
  std::string client;
  std::string code;
  std::string token;
};

SignedIn sign_in_through(unsigned short port, const std::string& device_id, const std::string& address) {
  std::string pairing_code;
  {
    testing::TestDevice pairing(port, device_id, testing::echo_device_secret);
    pairing_code = pairing.pair();
  }
  const std::string client = testing::client_id_of(testing::register_client(port, address)).value();
  const std::string code = testing::code_of(testing::consent(port, client, pairing_code, address)).value();
  const std::string token = testing::access_token_of(testing::redeem_code(port, client, code, address)).value();
  return SignedIn{address, client, code, token};
}

// The client's code presented again, which revokes the token it gave.
testing::Reply replay_code(unsigned short port, const SignedIn& signed_in) {
  return testing::redeem_code(port, signed_in.client, signed_in.code, signed_in.address);
}

// A revocation made while the relays' listening connections are being replaced reaches no relay as
// a notification; each relay checks the tokens it knew again once it listens again.
TEST(Cluster, ARevocationMadeWhileTheRelaysListenAgainIsLearntByEveryRelay) {
  const std::string database = testing::shared_postgres().new_database();
  ClusterRelay a(database);
  ClusterRelay b(database);
  const auto listeners = [&] {
    return testing::query_number(database, "SELECT count(*) FROM pg_stat_activity "
                                           "WHERE datname = current_database() AND query LIKE 'LISTEN%'");
  };
  ASSERT_TRUE(testing::eventually([&] { return listeners() == 2; }, testing::settle_time));

  const SignedIn signed_in = sign_in_through(a.port, "revoked-device", "revoking-client");
  ASSERT_TRUE(accepted(b.port, signed_in.token));  // b now has the token in memory

  testing::execute_sql(database, "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                                 "WHERE datname = current_database() AND query LIKE 'LISTEN%'");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(replay_code(a.port, signed_in).result(), bhttp::status::bad_request);
  EXPECT_FALSE(accepted(a.port, signed_in.token));
  EXPECT_TRUE(testing::eventually([&] { return !accepted(b.port, signed_in.token); }, std::chrono::seconds(10)));
  EXPECT_TRUE(testing::eventually([&] { return listeners() == 2; }, testing::settle_time));
}

// Resumes the stopped server processes however the test ends.
struct StoppedBackends {
  ~StoppedBackends() {
    for (const pid_t pid : pids) ::kill(pid, SIGCONT);
  }
  std::vector<pid_t> pids;
};

// A listening connection whose server stops answering, as one lost without a word does, is given up
// and made again within seconds, and a revocation made meanwhile is then learnt.
TEST(Cluster, ARelayWhoseListeningConnectionFallsSilentListensAgainWithinSeconds) {
  const std::string database = testing::shared_postgres().new_database();
  ClusterRelay a(database);
  ClusterRelay b(database);
  const auto listening_backends = [&] {
    return testing::query_texts(database, "SELECT pid FROM pg_stat_activity "
                                          "WHERE datname = current_database() AND query LIKE 'LISTEN%'");
  };
  ASSERT_TRUE(testing::eventually([&] { return listening_backends().size() == 2; }, testing::settle_time));
  const SignedIn signed_in = sign_in_through(a.port, "silenced-device", "silenced-client");
  ASSERT_TRUE(accepted(b.port, signed_in.token));

  // The connections stay open, but nothing comes back on them any more.
  StoppedBackends stopped;
  for (const std::string& pid : listening_backends()) {
    stopped.pids.push_back(std::stoi(pid));
    ASSERT_EQ(::kill(stopped.pids.back(), SIGSTOP), 0) << pid;
  }
  EXPECT_EQ(replay_code(a.port, signed_in).result(), bhttp::status::bad_request);
  EXPECT_FALSE(accepted(a.port, signed_in.token));
  EXPECT_TRUE(testing::eventually([&] { return !accepted(b.port, signed_in.token); }, std::chrono::seconds(30)));
}

// Holds the tokens table locked from a connection of its own for `span`, from once the lock is held.
std::future<void> lock_tokens_table(const std::string& database, std::chrono::seconds span) {
  auto lock = std::async(std::launch::async, [database, span] {
    testing::execute_sql(database, "BEGIN; LOCK TABLE tokens IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep(" +
                                       std::to_string(span.count()) + "); COMMIT");
  });
  testing::eventually([&] {
    return testing::query_number(database, "SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = l.relation "
                                           "WHERE c.relname = 'tokens' AND l.mode = 'AccessExclusiveLock' "
                                           "AND l.granted") == 1;
  });
  return lock;
}

struct Answer {
  bhttp::status status;
  bool says_when_to_retry;
  Steady::duration took;
};

Answer guess_token(unsigned short port) {
  const auto sent = Steady::now();
  const auto reply =
      testing::exchange(port, testing::mcp_post(testing::initialize_call, "kvat_" + new_ulid()));
  return Answer{reply.result(), reply.find(bhttp::field::retry_after) != reply.end(), Steady::now() - sent};
}

// What came of `senders` guessing tokens at the relay at once while the tokens table was locked for
// `span`: the largest value `sample` gave meanwhile (taken every `period`), and their answers.
struct LockedTableRun {
  std::int64_t most_sampled = 0;
  std::vector<Answer> answers;
};

LockedTableRun guess_while_locked(const std::string& database, unsigned short port, std::chrono::seconds span,
                                  int senders, const std::function<std::int64_t()>& sample,
                                  std::chrono::milliseconds period) {
  auto lock = lock_tokens_table(database, span);
  const auto locked_at = Steady::now();
  std::vector<std::future<Answer>> guesses;
  for (int i = 0; i < senders; ++i) guesses.push_back(std::async(std::launch::async, guess_token, port));
  LockedTableRun run;
  while (Steady::now() - locked_at < span - std::chrono::milliseconds(500)) {
    run.most_sampled = std::max(run.most_sampled, sample());
    std::this_thread::sleep_for(period);
  }
  lock.get();
  for (auto& guess : guesses) run.answers.push_back(guess.get());
  return run;
}

// While the tokens table is locked, requests with unknown tokens wait for their lookups: they
// neither hold up the relay's heartbeat nor wait beyond the queue's bound, past which they are
// answered 503 at once.
TEST(Cluster, ALockedTokensTableDelaysNoHeartbeatAndRequestsBeyondTheQueueAreTurnedAway) {
  const std::string database = testing::shared_postgres().new_database();
  ClusterRelay relay(database);
  const auto heartbeat_age_ms = [&] {
    return testing::query_number(
        database, "SELECT (extract(epoch FROM now() - max(heartbeat_at)) * 1000)::bigint FROM relays");
  };
  ASSERT_TRUE(testing::eventually([&] { return heartbeat_age_ms() < 2'500; }, testing::settle_time));

  const LockedTableRun run =
      guess_while_locked(database, relay.port, std::chrono::seconds(6), 80, heartbeat_age_ms,
                         std::chrono::milliseconds(250));
  int turned_away_at_once = 0;
  for (const Answer& answer : run.answers) {
    if (answer.status == bhttp::status::service_unavailable && answer.says_when_to_retry &&
        answer.took < std::chrono::seconds(1)) {
      ++turned_away_at_once;
    }
  }
  EXPECT_LT(run.most_sampled, 4'000);
  EXPECT_GE(turned_away_at_once, 80 - 64 - 4);
}

// The number of database connections that the operator's guide says each relay keeps open; 0 when
// it does not say.
int database_connections_in_the_guide() {
  std::ifstream guide((testing::source_folder() / "infra/relay/README.md").string());
  const std::string text{std::istreambuf_iterator<char>(guide), std::istreambuf_iterator<char>()};
  std::smatch found;
  if (!std::regex_search(text, found, std::regex(R"(Each relay keeps (\w+) connections\s+to\s+the\s+database)"))) {
    return 0;
  }
  const std::string_view numbers[] = {"one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten"};
  for (std::size_t i = 0; i < std::size(numbers); ++i) {
    if (found[1].str() == numbers[i]) return static_cast<int>(i + 1);
  }
  return 0;
}

// An operator sizes the server's connections by the guide: a relay whose lookups all wait on a
// locked table, beside its heartbeats and its listening, holds as many as the guide counts.
TEST(Cluster, ABusyRelayHoldsTheDatabaseConnectionsTheGuideCounts) {
  const int counted = database_connections_in_the_guide();
  ASSERT_NE(counted, 0) << "the operator's guide does not say how many database connections a relay keeps";
  const std::string database = testing::shared_postgres().new_database();
  ClusterRelay relay(database);
  const auto relay_connections = [&] {
    return testing::query_number(database, "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                                           "AND pid <> pg_backend_pid() AND query NOT LIKE '%LOCK TABLE tokens%'");
  };
  const LockedTableRun run =
      guess_while_locked(database, relay.port, std::chrono::seconds(4), 12, relay_connections,
                         std::chrono::milliseconds(100));
  EXPECT_EQ(run.most_sampled, counted);
}

// An address over its failed sign-ins is refused before its token is looked up, so that its guesses
// cost the database nothing: a locked table does not hold its answer up.
TEST(Cluster, AnAddressOverItsFailedSignInsIsRefusedWithoutALookup) {
  const std::string database = testing::shared_postgres().new_database();
  ClusterRelay relay(database);
  const auto guess = [](int number) {
    auto request = testing::mcp_post(testing::initialize_call, "kvat_guess" + std::to_string(number));
    request.set("X-Forwarded-For", "203.0.113.66");
    return request;
  };
  testing::Connection connection(relay.port);
  for (int i = 0; i < 3'000; ++i) {
    connection.send(guess(i));
    ASSERT_EQ(connection.read_reply().result(), bhttp::status::unauthorized) << i;
  }
  auto lock = lock_tokens_table(database, std::chrono::seconds(3));
  const auto sent = Steady::now();
  EXPECT_EQ(testing::exchange(relay.port, guess(3'000)).result(), bhttp::status::too_many_requests);
  EXPECT_LT(Steady::now() - sent, std::chrono::seconds(1));
  lock.get();
}

// With its database gone, a relay cannot tell a valid token it has not seen from a made-up one, nor
// find a client it has not seen: it says to try again instead of refusing the token or failing.
TEST(Cluster, WithTheDatabaseGoneTokensAndClientsNotYetSeenAreAnsweredAsUnavailable) {
  testing::PostgresServer& server = testing::shared_postgres();
  const std::string database = server.new_database();
  ClusterRelay issuing(database);
  ClusterRelay unaware(database);
  std::string first_code, second_code;
  {
    testing::TestDevice pairing(issuing.port, "outage-device", testing::echo_device_secret);
    first_code = pairing.pair();
    second_code = pairing.pair();
  }
  const auto client = testing::client_id_of(testing::register_client(issuing.port, "outage-client"));
  ASSERT_TRUE(client);
  const auto code = testing::code_of(testing::consent(issuing.port, *client, first_code, "outage-client"));
  ASSERT_TRUE(code);
  const auto token = testing::access_token_of(testing::redeem_code(issuing.port, *client, *code, "outage-client"));
  ASSERT_TRUE(token);

  // The database refuses every connection from now on, and the relays' own are ended.
  const std::string name = testing::query_texts(database, "SELECT current_database()").at(0);
  const std::string maintenance = server.uri("postgres");
  testing::execute_sql(maintenance, "ALTER DATABASE \"" + name + "\" WITH ALLOW_CONNECTIONS false");
  testing::execute_sql(maintenance, "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" +
                                        name + "'");

  const auto call = testing::exchange(unaware.port, testing::mcp_post(testing::initialize_call, *token));
  EXPECT_EQ(call.result(), bhttp::status::service_unavailable) << call.body();
  EXPECT_FALSE(call[bhttp::field::retry_after].empty());
  for (const auto& page : {testing::open_consent_page(unaware.port, *client),
                           testing::consent(unaware.port, *client, second_code, "outage-client")}) {
    EXPECT_EQ(page.result(), bhttp::status::service_unavailable) << page.body();
    EXPECT_FALSE(page[bhttp::field::retry_after].empty());
  }
}

}  // namespace
}  // namespace korvane
