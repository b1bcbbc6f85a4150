#include "process/cluster_relay.hpp"
#include "support/echo_devices.hpp"
#include "support/eventually.hpp"
#include "support/postgres_server.hpp"
#include "support/relay_process.hpp"
#include "support/sign_in_steps.hpp"
#include "util/crypto.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

namespace korvane {
namespace {

namespace bhttp = boost::beast::http;
using testing::ClusterRelay;
using testing::holds_one_claimed_link;
using testing::eventually;
using testing::sample;
using testing::settle_time;

constexpr std::string_view links_series = "korvane_relay_device_links";

std::int64_t listening_connections(const std::string& database) {
  return testing::query_number(database, "SELECT count(*) FROM pg_stat_activity "
                                         "WHERE datname = current_database() AND query LIKE 'LISTEN%'");
}

// A relay process held still, as a stalled machine is, until it is let go (at the latest when this goes).
class Paused {
 public:
  explicit Paused(pid_t pid) : pid_(pid) { ::kill(pid_, SIGSTOP); }
  ~Paused() { resume(); }
  Paused(const Paused&) = delete;
  Paused& operator=(const Paused&) = delete;
  void resume() {
    if (pid_ != 0) ::kill(pid_, SIGCONT);
    pid_ = 0;
  }

 private:
  pid_t pid_;
};

// A claim made while a relay's listening connection is gone reaches that relay as no notification:
// once it listens again, it finds that a newer link of its device is held elsewhere and closes its own.
TEST(Cluster, AClaimMadeWhileARelayDidNotListenClosesItsOlderLinkOnceItListensAgain) {
  const std::string database = testing::shared_postgres().new_database();
  ClusterRelay a(database);
  ClusterRelay b(database);
  ASSERT_TRUE(eventually([&] { return listening_connections(database) == 2; }, settle_time));
  testing::EchoDevices older(a.port, "moving-device");
  ASSERT_TRUE(eventually([&] { return holds_one_claimed_link(a.admin); }, settle_time));

  {
    // Held still, a cannot listen again before the device's claim through b is committed.
    Paused paused(a.process.pid());
    testing::execute_sql(database, "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                                   "WHERE datname = current_database() AND query LIKE 'LISTEN%'");
    testing::EchoDevices newer(b.port, "moving-device");
    ASSERT_TRUE(eventually([&] { return holds_one_claimed_link(b.admin); }, settle_time));
    paused.resume();
    EXPECT_TRUE(eventually([&] { return sample(a.admin, std::string(links_series)) == 0; }, settle_time));
    EXPECT_EQ(sample(b.admin, std::string(links_series)), 1);
  }
}

// A device already bound links to a relay while the database is away: its claim fails, and lands
// once the database is back, so that a call through another relay reaches the device.
TEST(Cluster, AClaimMadeWhileTheDatabaseWasAwayLandsWhenItReturns) {
  testing::PostgresServer server;
  const std::string database = server.new_database();
  ClusterRelay holder(database);
  ClusterRelay front(database);
  const std::string token = testing::token_for_device(front.port, holder.port, "returning-device");
  ASSERT_FALSE(token.empty());

  server.stop();
  testing::EchoDevices device(holder.port, "returning-device");
  // The metrics page counts clients in the database: the log says what happened meanwhile.
  ASSERT_TRUE(eventually(
      [&] {
        return holder.process.output().find("[relay] device returning-device is linked here, but the other relays "
                                            "cannot learn it yet") != std::string::npos;
      },
      settle_time))
      << holder.process.output();
  server.start();

  EXPECT_TRUE(eventually(
      [&] {
        const auto initialized = testing::initialize_with(front.port, token);
        return initialized.result() == bhttp::status::ok && initialized.body().find("echo-device") != std::string::npos;
      },
      settle_time));
  EXPECT_GE(sample(front.admin, R"(korvane_relay_hop_requests_sent_total{result="answered"})"), 1);
  EXPECT_TRUE(holds_one_claimed_link(holder.admin));
}

// The database keeps a verifier of the secret, never the secret or its plain digest. A relay with
// another secret is refused while the relays of the database run, and takes the database over once
// none has run for a heartbeat's lifetime, which is how the secret is changed.
TEST(Cluster, ARelayWithAnotherSecretRefusesTheStartUntilNoRelayRunsOnTheDatabase) {
  const std::string database = testing::shared_postgres().new_database();
  const std::string other_secret = "another secret, which no relay of this database was given";
  std::vector<std::string> other_environment = testing::cluster_environment(database);
  for (std::string& setting : other_environment) {
    if (setting.starts_with("KORVANE_RELAY_CLUSTER_SECRET=")) setting = "KORVANE_RELAY_CLUSTER_SECRET=" + other_secret;
  }
  const std::string refusal =
      "Error: \"KORVANE_RELAY_CLUSTER_SECRET differs from the one the relays of this database use; to change it, "
      "stop them all, then start them with the new one once 10 s have passed\"\n";
  {
    ClusterRelay first(database);
    testing::RelayProcess other(other_environment);
    EXPECT_EQ(other.exit_status(), 1);
    EXPECT_EQ(other.all_output(), refusal);
  }
  const std::string kept_verifier = testing::query_texts(database, "SELECT encode(verifier, 'hex') FROM "
                                                              "cluster_secret_verifier").at(0);
  EXPECT_EQ(kept_verifier.size(), 64u);
  for (const std::string& secret : {testing::cluster_secret, other_secret}) {
    EXPECT_NE(kept_verifier, lower_hex(sha256(secret)));
    EXPECT_EQ(kept_verifier.find(lower_hex({reinterpret_cast<const unsigned char*>(secret.data()), 16})),
              std::string::npos);
  }

  // As if every relay had stopped, and the verifier been written, a minute ago.
  testing::execute_sql(database, "UPDATE relays SET heartbeat_at = heartbeat_at - interval '1 minute'; "
                                 "UPDATE cluster_secret_verifier SET written_ms = written_ms - 60000");
  testing::RelayProcess other(other_environment);
  EXPECT_NE(other.port(), 0) << other.output();
  testing::RelayProcess first(testing::cluster_environment(database));
  EXPECT_EQ(first.exit_status(), 1);
  EXPECT_EQ(first.all_output(), refusal);
}

}  // namespace
}  // namespace korvane
