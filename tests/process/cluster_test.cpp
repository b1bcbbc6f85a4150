/*
 * Runs real relay processes against one PostgreSQL database and checks how they pass calls to each
 * other over their hop listeners, and what they print about that database at startup. The hop
 * tests sign a client in first, then compare the reply with each relay's metrics, which show which
 * process did the work. Two tests take one side of the hop themselves: one signs requests as a
 * relay would, the other listens as a holder would. Work in the background is waited for with
 * eventually, since a claim or a printed line can come later than the step that caused it.
 */
#include "http/hop_signature.hpp"
#include "process/cluster_relay.hpp"
#include "support/echo_devices.hpp"
#include "support/eventually.hpp"
#include "support/http_client.hpp"
#include "support/metrics_page.hpp"
#include "support/postgres_server.hpp"
#include "support/relay_process.hpp"
#include "support/scratch_directory.hpp"
#include "support/sign_in_steps.hpp"
#include "support/test_device.hpp"
#include "util/cluster_keys.hpp"
#include "util/ulid.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>

#include <poll.h>

namespace korvane {
namespace {

namespace bhttp = boost::beast::http;
using testing::ClusterRelay;
using testing::RelayProcess;
using testing::cluster_environment;
using testing::cluster_secret;
using testing::initialize_call;
using testing::mcp_post;
using testing::sample;
using testing::settle_time;

// Keeps a call open at the device, so that the holder can be killed while the front still waits.
// Its id, 7, is looked for in the reply.
constexpr std::string_view never_answers_call =
    R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"never_answers"}})";

// The device links to one relay and the client talks only to the other, so both the initialize and
// the tool call have to cross the hop.
TEST(Cluster, ACallThroughAnyRelayIsCarriedOutByTheRelayThatHoldsTheDevice) {
  const std::string database = testing::shared_postgres().new_database();
  ClusterRelay holder(database);
  ClusterRelay front(database);
  ASSERT_NE(holder.hop, 0) << holder.process.output();
  ASSERT_NE(front.hop, 0) << front.process.output();

  const std::string token = testing::token_for_device(front.port, holder.port, "cluster-device");
  ASSERT_FALSE(token.empty());
  testing::EchoDevices device(holder.port, "cluster-device");
  // Until the claim is in the database, the front has no way to learn which relay holds the
  // device, so the first call waits for it.
  ASSERT_TRUE(testing::eventually([&] { return testing::holds_one_claimed_link(holder.admin); }, settle_time));

  const auto initialized = testing::initialize_with(front.port, token);
  ASSERT_EQ(initialized.result(), bhttp::status::ok) << initialized.body();
  const std::string session(initialized["mcp-session-id"]);
  EXPECT_NE(initialized.body().find("echo-device"), std::string::npos) << initialized.body();
  const auto called = testing::exchange(
      front.port, mcp_post(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"recall"}})", token,
                           session));
  ASSERT_EQ(called.result(), bhttp::status::ok);
  EXPECT_EQ(boost::json::parse(called.body()).at("result").at("echo").at("name"), "recall");

  EXPECT_EQ(sample(holder.admin, "korvane_relay_device_links"), 1);
  EXPECT_EQ(sample(front.admin, "korvane_relay_device_links"), 0);
  // Two requests crossed: the initialize and the tool call. Both relays count them, one as sent
  // and one as received.
  EXPECT_EQ(sample(front.admin, R"(korvane_relay_hop_requests_sent_total{result="answered"})"), 2);
  EXPECT_EQ(sample(holder.admin, R"(korvane_relay_hop_requests_received_total{result="trusted"})"), 2);
  // The holder alone counts the tool call, so a call that crosses the hop is not counted twice.
  // Expecting 0 at the front, not -1, also requires the series to be on its page.
  EXPECT_EQ(sample(holder.admin, R"(korvane_relay_mcp_calls_total{outcome="device",method_group="tools",era="legacy"})"), 1);
  EXPECT_EQ(sample(front.admin, R"(korvane_relay_mcp_calls_total{outcome="device",method_group="tools",era="legacy"})"), 0);
}

// Once the holder has passed the call to the device, the front cannot know whether the tool ran.
// It has to say so in a normal 200 result and must not send the call again.
TEST(Cluster, AHolderThatDiesDuringACallLeavesTheMayHaveRunAnswerAndNoSecondSend) {
  const std::string database = testing::shared_postgres().new_database();
  auto holder = std::make_unique<ClusterRelay>(database);
  ClusterRelay front(database);
  const std::string token = testing::token_for_device(front.port, holder->port, "dying-holder-device");
  ASSERT_FALSE(token.empty());
  testing::EchoDevices device(holder->port, "dying-holder-device");
  ASSERT_TRUE(testing::eventually([&] { return testing::holds_one_claimed_link(holder->admin); }, settle_time));
  const auto initialized = testing::initialize_with(front.port, token);
  ASSERT_EQ(initialized.result(), bhttp::status::ok) << initialized.body();

  // The exchange blocks until the front replies, so it runs on its own thread while this one kills
  // the holder.
  auto answer = std::async(std::launch::async, [&] {
    return testing::exchange(front.port, mcp_post(never_answers_call, token, initialized["mcp-session-id"]));
  });
  // The first frame is the initialize and the second the tool call. Waiting for both puts the kill
  // after the device has the call, which is the case the hint in the answer describes.
  ASSERT_TRUE(testing::eventually([&] { return device.frames().size() == 2; }, settle_time))
      << device.frames().size() << " frames after " << initialized.body();
  holder->process.kill();
  // The front has to notice the lost holder by itself within 10 seconds. If this assertion fails,
  // the future's destructor still waits for the thread to end.
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto reply = answer.get();
  ASSERT_EQ(reply.result(), bhttp::status::ok);
  const auto body = boost::json::parse(reply.body());
  EXPECT_EQ(body.at("id"), 7);
  EXPECT_TRUE(std::string_view(body.at("result").at("structuredContent").at("hint").as_string())
                  .ends_with(" This call may already have run on that computer, so check before trying it again."))
      << reply.body();
  EXPECT_EQ(sample(front.admin, R"(korvane_relay_hop_requests_sent_total{result="lost"})"), 1);
  // Still the same two frames, so the call reached the device once.
  EXPECT_EQ(device.frames().size(), 2u);
}

// The hop listener carries out a request only when another relay of the address signed it as it
// stands, recently, and it was not carried out before; everything else is refused before a lookup.
TEST(Cluster, TheHopListenerServesOnlyFreshlySignedRequestsAndEachOnce) {
  const std::string database = testing::shared_postgres().new_database();
  ClusterRelay relay(database);
  ASSERT_NE(relay.hop, 0) << relay.process.output();
  const ClusterKey hop_key = derive_cluster_key(cluster_secret, hop_key_label);
  // Derived with the same label from another secret, so the secret is the one thing that differs
  // from the relay's own key.
  const ClusterKey other_key = derive_cluster_key(std::string(32, 'x'), hop_key_label);
  const auto now = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // The token is made up, so even a request that passes the signature check ends in a 401. The
  // forwarded address is set here, before signing, so that a later change to it can be tested.
  const auto guess = [](std::string_view token) {
    auto request = mcp_post(initialize_call, token);
    request.set("X-Forwarded-For", "203.0.113.10");
    return request;
  };
  // The signature is computed over the finished request, so each field it covers must be set
  // before this call. Every call takes a new nonce, while a copy of a signed request keeps the old
  // one.
  const auto signed_by = [](const ClusterKey& key, std::int64_t time, bhttp::request<bhttp::string_body> request) {
    request.set(http::hop_header, http::sign_hop(key, time, http::new_hop_nonce(), http::hop_signed_parts(request)));
    return request;
  };
  // Signed once and then copied: the variants below keep its time, nonce and signature, and differ
  // from it in one header.
  const auto captured = signed_by(hop_key, now(), guess("kvat_first"));
  auto other_token = captured;
  other_token.set(bhttp::field::authorization, "Bearer kvat_second");
  auto other_address = captured;
  other_address.set("X-Forwarded-For", "203.0.113.11");
  auto as_sent = guess("kvat_unsigned");
  as_sent.set(http::hop_header, "v1;t=0;s=" + std::string(64, '0'));

  // Both answers come with status 401, so the body tells them apart. The first means the hop
  // signature was refused, the second that it was accepted and the token was then found wanting.
  const std::string refused = "this listener serves only requests passed on by the relays of this address";
  const std::string challenged = "missing, invalid, or expired access token";
  // The order of the cases matters: the captured request must be accepted once before its copies
  // can count as replays. The stale case is signed 31 seconds in the past and has to be too old
  // already.
  const struct {
    std::string_view name;
    bhttp::request<bhttp::string_body> request;
    const std::string& answer;
  } cases[] = {
      {"unsigned", guess("kvat_a"), refused},
      {"old format", as_sent, refused},
      {"another key", signed_by(other_key, now(), guess("kvat_b")), refused},
      {"stale", signed_by(hop_key, now() - 31, guess("kvat_c")), refused},
      {"signed and fresh", captured, challenged},
      {"replayed", captured, refused},
      {"replayed with another token", other_token, refused},
      {"replayed from another address", other_address, refused},
  };
  // One connection carries all the cases, so the relay must keep it open after each refusal for
  // the next request to get a reply.
  testing::Connection connection(relay.hop);
  for (const auto& c : cases) {
    connection.send(c.request);
    const auto reply = connection.read_reply();
    EXPECT_EQ(reply.result_int(), 401) << c.name;
    EXPECT_EQ(reply.body(), c.answer) << c.name;
  }
  // Of the eight cases, one passes the signature check and seven do not.
  EXPECT_EQ(sample(relay.admin, R"(korvane_relay_hop_requests_received_total{result="trusted"})"), 1);
  EXPECT_EQ(sample(relay.admin, R"(korvane_relay_hop_requests_received_total{result="untrusted"})"), 7);
}

// Takes one request passed over the hop to `listener`, as it arrived, and answers it as a holder
// would; none when nothing comes within a few seconds.
std::optional<bhttp::request<bhttp::string_body>> hold_one_call(boost::asio::ip::tcp::acceptor& listener) {
  pollfd waiting{listener.native_handle(), POLLIN, 0};
  // accept would block without limit, so it is reached only when a connection is waiting. A
  // timeout gives 0 and an error -1, and both end here.
  if (::poll(&waiting, 1, 10'000) != 1) return std::nullopt;
  boost::asio::ip::tcp::socket socket(listener.get_executor());
  listener.accept(socket);
  boost::beast::flat_buffer buffer;
  bhttp::request<bhttp::string_body> request;
  bhttp::read(socket, buffer, request);
  bhttp::response<bhttp::string_body> answer{bhttp::status::ok, 11};
  answer.set(bhttp::field::content_type, "application/json");
  answer.body() = R"({"jsonrpc":"2.0","id":1,"result":{}})";
  // Tells the front not to reuse the connection, as the socket closes when this function returns.
  answer.keep_alive(false);
  answer.prepare_payload();
  bhttp::write(socket, answer);
  return request;
}

// What the relay that takes a call passes to the device's holder: the fields the holder reads and
// none the client meant for its first hop, under a signature that holds for no other token.
TEST(Cluster, AHopCarriesOnlyWhatTheHolderReadsUnderASignatureNoOtherTokenCanReuse) {
  const std::string database = testing::shared_postgres().new_database();
  ClusterRelay front(database);
  ClusterRelay other(database);
  ASSERT_NE(other.hop, 0) << other.process.output();
  const std::string token = testing::token_for_device(front.port, front.port, "held-elsewhere");
  ASSERT_FALSE(token.empty());
  // Pairing leaves a holder row for the front itself. It has to be gone before the test writes its
  // own row, or the front could still count as the holder.
  ASSERT_TRUE(testing::eventually(
      [&] { return testing::query_number(database, "SELECT count(*) FROM device_holders") == 0; }, settle_time));

  // The device now seems held by a relay whose hop listener is the test's own.
  boost::asio::io_context io;
  // Port 0 lets the system choose. The acceptor already listens here, so the port can go into the
  // database and an early connection waits in the queue.
  boost::asio::ip::tcp::acceptor listener(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  testing::execute_sql(database, "INSERT INTO relays (relay_id, hop_url, heartbeat_at) VALUES ('stand-in', "
                                 "'http://127.0.0.1:" + std::to_string(listener.local_endpoint().port()) +
                                     "', now()); INSERT INTO device_holders (device_id, relay_id, epoch) VALUES "
                                     "('held-elsewhere', 'stand-in', '" + new_ulid() + "')");
  // The Connection header names X-First-Hop-Only, which in HTTP limits that field to the first
  // hop. The cookie is not named there, so leaving it out has to be the relay's own choice.
  auto call = mcp_post(initialize_call, token);
  call.set("X-Forwarded-For", "203.0.113.20");
  call.set(bhttp::field::connection, "keep-alive, X-First-Hop-Only");
  call.set("X-First-Hop-Only", "for the proxy in front");
  call.set(bhttp::field::cookie, "session=of-the-browser");
  // The front replies only after hold_one_call has answered it, so the client's exchange cannot
  // run on this thread.
  auto answer = std::async(std::launch::async, [&] { return testing::exchange(front.port, call); });
  const auto passed = hold_one_call(listener);
  ASSERT_TRUE(passed) << front.process.output();
  EXPECT_EQ(answer.get().result(), bhttp::status::ok);

  EXPECT_EQ((*passed)[bhttp::field::authorization], "Bearer " + token);
  EXPECT_EQ((*passed)["X-Forwarded-For"], "203.0.113.20");
  EXPECT_EQ(passed->body(), call.body());
  for (const std::string_view field : {"X-First-Hop-Only", "Cookie"}) {
    EXPECT_EQ(passed->count(field), 0u) << field << ": " << (*passed)[field];
  }

  // With another token, the signed request is refused before its token is looked up or counted.
  auto swapped = *passed;
  // The request went to the test's listener, so no relay has received it before and it is not a
  // replay. The swapped token is its one change, and the signature has to fail because of it.
  swapped.set(bhttp::field::authorization, "Bearer kvat_" + new_ulid());
  const auto replayed = testing::exchange(other.hop, swapped);
  EXPECT_EQ(replayed.result(), bhttp::status::unauthorized);
  EXPECT_EQ(replayed.body(), "this listener serves only requests passed on by the relays of this address");
  EXPECT_EQ(sample(other.admin, R"(korvane_relay_hop_requests_received_total{result="trusted"})"), 0);
}

// libpq reads a password from places a pattern over the URI misses: percent-encoded, in an encoded
// key, or holding the characters that end a URI's parts.
TEST(Cluster, TheStartupLineNamesWhereTheDatabaseIsAndNeverItsPassword) {
  const std::string uri = testing::shared_postgres().new_database();  // postgresql:///DB?host=DIR&user=relay
  const std::string database = uri.substr(uri.find(":///") + 4, uri.find('?') - uri.find(":///") - 4);
  const std::string query = uri.substr(uri.find('?'));
  // Skips the 6 characters of "?host=" and stops at the first "&", so this relies on host being
  // the first parameter.
  const std::string host = query.substr(6, query.find('&') - 6);
  // "%3F" stands for "?", "%23" for "#", and "pass%77ord" for "password". The password sits in the
  // user part twice and in the query three times.
  const std::string variants[] = {
      "postgresql://relay:hunter%3F2@/" + database + query,
      "postgresql://relay:hunter%232@/" + database + query,
      uri + "&pass%77ord=hunter2",
      uri + "&password=hunter%3F2",
      uri + "&password=hunter%232",
  };
  for (const std::string& variant : variants) {
    RelayProcess relay(cluster_environment(variant));
    EXPECT_TRUE(testing::eventually([&] { return relay.output().find("postgresql store: ") != std::string::npos; },
                                    settle_time))
        << variant << "\n" << relay.output();
    const std::string output = relay.output();
    EXPECT_NE(output.find("[relay] postgresql store: host " + host + ", database " + database + ", user relay "),
              std::string::npos)
        << output;
    // Each password here begins with "hunter", so searching for that also catches one that is
    // shown only in part.
    EXPECT_EQ(output.find("hunter"), std::string::npos) << variant << "\n" << output;
  }
  // Written as they are, "?" and "#" end the URI's user part early: whatever the relay makes of such a
  // URI, refusing it or not, no part of the password is shown.
  for (const std::string& raw : {"postgresql://relay:hunter?2@/" + database + query,
                                 "postgresql://relay:hunter#2@/" + database + query}) {
    RelayProcess relay(cluster_environment(raw));
    EXPECT_TRUE(testing::eventually(
        [&] {
          // Taken once, so that both searches look at the same text. Either line ends the wait, as
          // the relay may accept or refuse such a URI.
          const std::string output = relay.output();
          return output.find("postgresql store: ") != std::string::npos || output.find("Error: ") != std::string::npos;
        },
        settle_time))
        << raw << "\n" << relay.output();
    EXPECT_EQ(relay.output().find("hunter"), std::string::npos) << raw << "\n" << relay.output();
  }
}

TEST(Cluster, ADatabaseThatCannotBeReachedRefusesTheStartWithOneLine) {
  testing::ScratchDirectory scratch;
  // A host that is a path makes libpq look for a Unix socket in that directory. The scratch
  // directory holds none, so the connection fails without any server taking part.
  const std::string uri = "postgresql:///korvane?host=" + scratch.path().string() + "&user=relay&password=hunter2";
  RelayProcess relay(cluster_environment(uri));
  EXPECT_EQ(relay.exit_status(), 1);
  const std::string output = relay.all_output();
  EXPECT_TRUE(output.starts_with("Error: \"the PostgreSQL database cannot be used: the database is unreachable: "))
      << output;
  // One newline in all of the output means the error is the only line printed.
  EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
  EXPECT_EQ(output.find("hunter2"), std::string::npos) << output;
}

}  // namespace
}  // namespace korvane
