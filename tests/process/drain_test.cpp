/*
 * Sends SIGTERM to real relay processes and checks how they end: after finishing the calls under
 * way, cut short by a second signal or the time limit, or at once when no store is set. The drain
 * tests link a device, sign a client in, start a call in the background and wait until the relay
 * counts it as pending before they signal. The admin listener is what they watch meanwhile, since
 * it still answers during a drain. Usage is read from the SQLite file after the process has
 * exited.
 */
#include "process/cluster_relay.hpp"
#include "records/sqlite/connection.hpp"
#include "support/echo_devices.hpp"
#include "support/eventually.hpp"
#include "support/http_client.hpp"
#include "support/metrics_page.hpp"
#include "support/relay_process.hpp"
#include "support/scratch_directory.hpp"
#include "support/sign_in_steps.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <map>

namespace korvane {
namespace {

using namespace std::chrono_literals;
using testing::RelayProcess;
namespace bhttp = boost::beast::http;

// The tool's name returns as the usage label "tool:recall", and "drain" is what the device echoes
// back.
constexpr std::string_view slow_call =
    R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"recall","arguments":{"q":"drain"}}})";
constexpr std::string_view endless_call =
    R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"never_answers"}})";

// A relay on a SQLite file of the test's own, with its admin listener; the usage it counts is
// written only by the drain, as the periodic flush waits an hour.
std::vector<std::string> drained_relay_environment(const std::string& database,
                                                   std::string_view drain_secs = "35") {
  return {"KORVANE_RELAY_BASE_URL=http://127.0.0.1", "KORVANE_RELAY_HTTP_BIND=127.0.0.1:0",
          "KORVANE_RELAY_ADMIN_BIND=127.0.0.1:0", "KORVANE_RELAY_STORE=sqlite:" + database,
          "KORVANE_RELAY_FLUSH_SECS=3600", "KORVANE_RELAY_DRAIN_SECS=" + std::string(drain_secs)};
}

// A client signed in, with a session, for the one device of `devices`.
testing::Connected signed_in(unsigned short port, const testing::EchoDevices& devices) {
  // A failed sign-in gives an empty Connected, so callers check that its session is not empty.
  const auto clients = testing::sign_in_all(port, devices.pairing_codes(), 0, true);
  return clients.empty() ? testing::Connected{} : clients.front();
}

// Throws when the page lacks the series, so a renamed metric is not taken for zero calls.
double pending_calls(unsigned short admin) { return testing::scrape(admin).at("korvane_relay_pending_requests"); }

std::future<testing::Reply> call_in_background(unsigned short port, std::string_view body,
                                               const testing::Connected& client) {
  // Built before the thread starts and moved into it, so the thread does not depend on the
  // caller's body or client.
  auto request = testing::mcp_post(body, client.token, client.session);
  return std::async(std::launch::async, [port, request = std::move(request)] {
    testing::Connection connection(port, 10s);
    return connection.round_trip(request);
  });
}

// Calls per usage label, as the file holds them.
std::map<std::string, std::int64_t> usage_in(const std::string& database) {
  sqlite::Connection connection(database);
  sqlite::Statement rows(connection, "SELECT method, SUM(calls) FROM usage GROUP BY method");
  std::map<std::string, std::int64_t> calls;
  while (rows.step()) calls[rows.text(0)] = rows.integer(1);
  return calls;
}

// Any system error while connecting counts as a refusal, not just a refused connection.
bool refuses_connections(unsigned short port) {
  try {
    testing::Connection connection(port);
    return false;
  } catch (const boost::system::system_error&) {
    return true;
  }
}

TEST(Drain, ACallUnderWayAtSigtermGetsItsAnswerItsUsageIsWrittenAndTheRelayExitsCleanly) {
  testing::ScratchDirectory scratch;
  const std::string database = scratch.file("relay.db");
  RelayProcess relay(drained_relay_environment(database));
  const unsigned short port = relay.port();
  const unsigned short admin = relay.admin_port();
  ASSERT_NE(admin, 0) << relay.output();
  testing::EchoDevices device(port, "drained", 1, 1, 2s);
  const testing::Connected client = signed_in(port, device);
  ASSERT_FALSE(client.session.empty()) << relay.output();

  auto answer = call_in_background(port, slow_call, client);
  // The signal must come after the relay has taken the call, as a draining relay accepts no new
  // connections on this port.
  ASSERT_TRUE(testing::eventually([&] { return pending_calls(admin) == 1; }));
  relay.signal(SIGTERM);
  // The signal is handled some time after it is sent, so the checks below wait until the relay
  // reports the drain.
  ASSERT_TRUE(testing::eventually([&] { return testing::fetch(admin, bhttp::verb::get, "/readyz").body() == "draining"; }));
  EXPECT_EQ(testing::fetch(admin, bhttp::verb::get, "/readyz").result(), bhttp::status::service_unavailable);
  EXPECT_TRUE(refuses_connections(port));

  const testing::Reply reply = answer.get();
  ASSERT_EQ(reply.result(), bhttp::status::ok) << reply.body();
  // The reply has to announce that the connection closes, so that the client does not send another
  // request on it.
  EXPECT_FALSE(reply.keep_alive());
  EXPECT_EQ(boost::json::parse(reply.body()).at("result").at("echo").at("arguments").at("q"), "drain") << reply.body();
  // The process must have ended before the usage is read, because the drain is what writes it.
  EXPECT_EQ(relay.exit_status(), 0) << relay.output();
  const std::string output = relay.output();
  EXPECT_NE(output.find("[relay] draining on SIGTERM (connections: 1, device links: 1, limit: 35 s)"), std::string::npos) << output;
  EXPECT_NE(output.find("[relay] drained in "), std::string::npos) << output;
  const auto usage = usage_in(database);
  // One call comes from the sign-in's session and the other from slow_call.
  EXPECT_EQ(usage.at("initialize"), 1);
  EXPECT_EQ(usage.at("tool:recall"), 1);
}

// The call gets no answer from the device, so neither drain can finish by itself. The first case
// ends with 128 + SIGTERM, which is 143 on Linux, and the second with 2 after its limit of 1
// second.
TEST(Drain, ASecondSignalEndsTheDrainAtOnceAndTheLimitCutsWhatIsLeft) {
  const struct {
    std::string_view name;
    std::string_view drain_secs;
    bool second_signal;
    int exit_status;
    std::string_view last_line;
  } cases[] = {
      {"second signal", "35", true, 128 + SIGTERM, "[relay] a second termination signal: stopping at once"},
      {"limit", "1", false, 2, "[relay] drain limit of 1 s reached, cutting what is left (connections: 1, device links: 1)"},
  };
  for (const auto& c : cases) {
    testing::ScratchDirectory scratch;
    RelayProcess relay(drained_relay_environment(scratch.file("relay.db"), c.drain_secs));
    const unsigned short admin = relay.admin_port();
    ASSERT_NE(admin, 0) << relay.output();
    testing::EchoDevices device(relay.port(), "endless", 1, 1);
    const testing::Connected client = signed_in(relay.port(), device);
    ASSERT_FALSE(client.session.empty()) << relay.output();
    auto answer = call_in_background(relay.port(), endless_call, client);
    ASSERT_TRUE(testing::eventually([&] { return pending_calls(admin) == 1; })) << c.name;

    const auto signalled = std::chrono::steady_clock::now();
    relay.signal(SIGTERM);
    // Two SIGTERMs sent close together can merge into one while the first is pending, so the
    // second waits until the drain is seen to have begun.
    ASSERT_TRUE(testing::eventually([&] { return testing::fetch(admin, bhttp::verb::get, "/readyz").body() == "draining"; }))
        << c.name;
    if (c.second_signal) relay.signal(SIGTERM);
    EXPECT_EQ(relay.exit_status(), c.exit_status) << c.name << "\n" << relay.output();
    // Five seconds is far below the first case's limit of 35, so only the second signal can
    // explain that exit, and it leaves room for the 1 second of the other case.
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 5s) << c.name;
    EXPECT_NE(relay.output().find(c.last_line), std::string::npos) << c.name << "\n" << relay.output();
    // Waits without reading the result, as get would rethrow the error of an exchange that was cut
    // off.
    answer.wait();
  }
}

// With no store configured, the relay exits with the signal's status and prints nothing about
// draining.
TEST(Drain, InMemoryModeATerminationSignalEndsTheProcess) {
  RelayProcess relay({"KORVANE_RELAY_BASE_URL=http://127.0.0.1", "KORVANE_RELAY_HTTP_BIND=127.0.0.1:0"});
  ASSERT_NE(relay.port(), 0) << relay.output();
  relay.signal(SIGTERM);
  EXPECT_EQ(relay.exit_status(), 128 + SIGTERM);
  EXPECT_EQ(relay.output().find("draining"), std::string::npos) << relay.output();
}

}  // namespace
}  // namespace korvane
