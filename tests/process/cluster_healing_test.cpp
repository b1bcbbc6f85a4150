#include "process/cluster_relay.hpp"
#include "support/echo_devices.hpp"
#include "support/eventually.hpp"
#include "support/postgres_server.hpp"
#include "support/sign_in_steps.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>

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

}  // namespace
}  // namespace korvane
