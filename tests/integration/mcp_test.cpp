/*
 * Drives the relay's /mcp endpoint from both sides: HTTP clients post JSON-RPC messages with a
 * token and a session id, while test devices hold links to the same relay and answer or stay
 * silent. The fixture owns the relay and exposes its state, so tests can also check sessions,
 * pending requests, usage, metrics and the clock. The usual order is to connect the device, get a
 * token for it, initialize, and then post. A session belongs to the device connection of its
 * moment, so initializing before the device is linked gives a session that ends when it arrives.
 */
#include "device/device_link.hpp"
#include "device/forwarding.hpp"
#include "mcp/sessions.hpp"
#include "support/await.hpp"
#include "support/captured_log.hpp"
#include "support/echo_devices.hpp"
#include "support/eventually.hpp"
#include "support/grants.hpp"
#include "support/http_client.hpp"
#include "support/links.hpp"
#include "support/relay_under_test.hpp"
#include "support/test_device.hpp"
#include "util/json_reader.hpp"
#include "util/json_writer.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <future>
#include <sstream>
#include <thread>

namespace korvane {
namespace {

namespace bhttp = boost::beast::http;
namespace json = boost::json;
using namespace std::chrono_literals;
using testing::EchoDevices;
using testing::Reply;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Asks for protocol version 2025-03-26, while the echo device answers 2025-06-18. The version in
// an answer therefore shows that it came from the device and isn't the client's own value handed
// back.
constexpr std::string_view initialize_body =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},)"
    R"("clientInfo":{"name":"test","version":"1"}}})";

// An empty token or session leaves its header out altogether, which is how the tests post without
// signing in or without a session. The extra headers are set last and replace a header of the same
// name; a name given twice keeps its last value.
bhttp::request<bhttp::string_body> mcp_request(std::string_view body, std::string_view token,
                                               std::string_view session = {}, const Headers& headers = {}) {
  bhttp::request<bhttp::string_body> request{bhttp::verb::post, "/mcp", 11};
  request.set(bhttp::field::content_type, "application/json");
  if (!token.empty()) request.set(bhttp::field::authorization, "Bearer " + std::string(token));
  if (!session.empty()) request.set("Mcp-Session-Id", session);
  for (const auto& [name, value] : headers) request.set(name, value);
  request.body() = std::string(body);
  // Must follow the body, since it derives Content-Length from it.
  request.prepare_payload();
  return request;
}

// Gives each test a relay of its own, with empty links, sessions, limits and counters, so the
// exact counts in the tests hold whatever ran before.
class McpEndpoint : public ::testing::Test {
 protected:
  explicit McpEndpoint(std::chrono::milliseconds device_wait = device_reply_wait)
      : relay_(with_wait(device_wait)), state_(relay_.state) {}

  // Static, as it runs while the members are still being built. The backend and the wait have to
  // be in the state before the relay is started with it. The base URL ends with a slash on
  // purpose: the sign-in challenge is expected to join its path without doubling it.
  static RelayState with_wait(std::chrono::milliseconds wait) {
    RelayState state = memory("https://relay.example/");
    state.backend = std::make_shared<testing::BackendWithGrants>();
    state.device_waits.reply = wait;
    return state;
  }

  unsigned short port() { return relay_.server.port(); }

  Reply post(std::string_view body, std::string_view token, std::string_view session = {}, const Headers& headers = {}) {
    return testing::exchange(port(), mcp_request(body, token, session, headers));
  }

  // A session id from an answered "initialize".
  std::string initialize(std::string_view token) {
    // Status 200 isn't proof of a session, since JSON-RPC errors are also sent with 200. An answer
    // without the header gives an empty id here.
    const Reply reply = post(initialize_body, token);
    EXPECT_EQ(reply.result_int(), 200u) << reply.body();
    return std::string(reply["mcp-session-id"]);
  }

  // A new link of the device, once the relay has registered it in place of any older one.
  std::unique_ptr<EchoDevices> connect_device(const std::string& device_id, std::optional<std::string> instance = {}) {
    // The link of before is remembered because a device may connect again under the same id.
    // Waiting for just any link would then be satisfied by the old one, and the test would go on
    // before the new epoch is in place.
    const auto before = state_.live->links.find(device_id);
    auto device = std::make_unique<EchoDevices>(port(), device_id, std::move(instance));
    EXPECT_TRUE(testing::eventually([&] {
      const auto now = state_.live->links.find(device_id);
      return now && (!before || now->epoch != before->epoch);
    }));
    return device;
  }

  // Dropping a device only closes its end; the relay notices a little later. Tests that expect
  // offline answers must wait here first, or they may still meet the old link.
  void wait_until_offline(const std::string& device_id) {
    EXPECT_TRUE(testing::eventually_linked(state_, device_id, false));
  }

  // Two devices, each with a client's token and session, whose links are on the relay's two
  // runtimes: links are dealt to the runtimes in turn.
  struct DevicesOnBothRuntimes {
    // The three vectors run in parallel: index 0 is the same device in each. Tests unpack this
    // struct by position, so the order of the fields matters as well.
    std::vector<std::string> ids{"device-a", "device-b"};
    std::vector<std::unique_ptr<EchoDevices>> devices;
    std::vector<std::pair<std::string, std::string>> token_and_session;
  };
  DevicesOnBothRuntimes link_devices_on_both_runtimes() {
    DevicesOnBothRuntimes linked;
    for (const std::string& id : linked.ids) linked.devices.push_back(connect_device(id));
    // The executor of a link's socket tells which runtime it lives on. If both links were on one
    // runtime, the tests built on this would pass without ever crossing over, hence the check.
    const auto runtime_of = [&](const std::string& id) { return testing::link_of(state_, id)->sink->socket.get_executor(); };
    EXPECT_NE(runtime_of(linked.ids[0]), runtime_of(linked.ids[1]));
    // Comes after both devices are linked, because a session carries the epoch of the link it was
    // opened on. Each initialize reaches its device, so every device starts with one frame already
    // received.
    for (const std::string& id : linked.ids) {
      const std::string token = testing::connect_client(state_, id);
      linked.token_and_session.emplace_back(token, initialize(token));
    }
    return linked;
  }

  // Waits for at least this many frames. A test that needs an exact number compares the size again
  // afterwards.
  void wait_for_frames(EchoDevices& device, std::size_t count) {
    EXPECT_TRUE(testing::eventually([&] { return device.frames().size() >= count; }));
  }

  static json::value body_of(const Reply& reply) {
    boost::system::error_code error;
    return parse_json(reply.body(), error);
  }

  // Taking the rows empties them, so each call counts only what happened since the last one. Tests
  // call it once and ignore the result to drop the counts of their preparations.
  std::size_t usage_calls() {
    std::size_t calls = 0;
    for (const auto& row : state_.live->usage.take_rows()) calls += row.calls;
    return calls;
  }

  // Must stay above state_, which refers into it: members are built in the order they are
  // declared. The relay holds its own state, and the tests look at that one, not at the value
  // returned by with_wait.
  testing::RelayUnderTest relay_;
  RelayState& state_;
};

TEST_F(McpEndpoint, AConversationWithAnOnlineDevice) {
  auto device = connect_device("device-one");
  const std::string token = testing::connect_client(state_, "device-one");
  const Grant grant = testing::grant_of(state_, token);

  testing::capture_log();
  const Reply initialized = post(initialize_body, token);
  ASSERT_EQ(initialized.result_int(), 200u);
  EXPECT_EQ(initialized[bhttp::field::content_type], "application/json");
  EXPECT_EQ(initialized.body(),
            R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18","capabilities":{"tools":{}},)"
            R"("serverInfo":{"name":"echo-device","version":"1"}}})");
  const std::string session(initialized["mcp-session-id"]);
  // The session is bound to two things, the client's connection and the epoch of the device's
  // current link. Later tests change one of them at a time and expect 404.
  EXPECT_TRUE(session_valid(*state_.session_key, session, grant.connection, state_.live->links.find("device-one")->epoch));

  // A notification has no id and so gets no JSON-RPC answer: the client sees 202 with an empty
  // body, the device gets the same bytes, and the log has no line for it.
  const std::string notification = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
  const Reply accepted = post(notification, token, session);
  EXPECT_EQ(accepted.result_int(), 202u);
  EXPECT_TRUE(accepted.body().empty());

  const std::string list = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})";
  const Reply listed = post(list, token, session);
  EXPECT_EQ(listed.body(),
            R"({"jsonrpc":"2.0","id":2,"result":{"tools":[{"name":"recall"},{"name":"remember"},{"name":"secret_list"}]}})");

  const std::string call =
      R"({"jsonrpc":"2.0","id":"abc","method":"tools/call","params":{"name":"recall","arguments":{"query":"x"},)"
      R"("_meta":{"progressToken":1}}})";
  const Reply answered = post(call, token, session);
  // The relay adds its scope to the call's _meta next to the client's own progressToken, which
  // must survive. The echo device returns the params it received, so the same text is expected in
  // the answer and in the frame.
  const std::string stamped_params =
      R"({"name":"recall","arguments":{"query":"x"},"_meta":{"progressToken":1,"io.korvane/relay_scope":)"
      R"({"grant_id":")" + grant.connection + R"(","read_only":false,"partitions":[]}}})";
  EXPECT_EQ(answered.body(), R"({"jsonrpc":"2.0","id":"abc","result":{"echo":)" + stamped_params + "}}");
  const std::string log = testing::captured_log();

  const auto frames = device->frames();
  // In order: initialize, the notification, tools/list and tools/call.
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[1], notification);
  const json::value forwarded = json::parse(frames[3]);
  // The client's id "abc" never reaches the device. The relay sends an id of its own and puts the
  // client's back into the answer, which keeps equal ids of different clients apart on one link.
  const std::string relay_id(forwarded.at("id").as_string());
  EXPECT_TRUE(relay_id.starts_with("kvr-"));
  EXPECT_EQ(frames[3], R"({"jsonrpc":"2.0","id":")" + relay_id + R"(","method":"tools/call","params":)" +
                           stamped_params + "}");

  // A log line names the first eight characters of the device id, so "device-one" becomes
  // "device-o", then the sizes of the request and answer bodies in bytes. It has nothing of their
  // content.
  const auto line = [](std::string method, std::size_t in, std::size_t out) {
    return "[relay] device-o " + method + " in " + std::to_string(in) + "B out " + std::to_string(out) + "B\n";
  };
  EXPECT_EQ(log, line("initialize", initialize_body.size(), initialized.body().size()) +
                     line("tools/list", list.size(), listed.body().size()) +
                     line("tools/call", call.size(), answered.body().size()));
}

// The answer's bytes are the device's, its numbers, spacing and escapes, but for the id; what the
// relay keeps of an "initialize" answer and counts of an error is read from them all the same.
TEST_F(McpEndpoint, AnswersReachTheClientAsTheDeviceWroteThem) {
  testing::TestDevice device(port(), "dev-raw", "s");
  ASSERT_TRUE(testing::eventually_linked(state_, "dev-raw", true));
  const std::string token = testing::connect_client(state_, "dev-raw");
  // Posts the body while the device answers it with `answer`, where "%ID%" stands for the relay's id.
  const auto answered = [&](std::string_view body, std::string_view session, std::string answer) {
    // The post blocks until the device has answered, so it runs on another thread while this one
    // plays the device. The lambda waits for the reply before it returns, which keeps the captured
    // references valid.
    auto reply = std::async(std::launch::async, [&] { return post(body, token, session); });
    const std::string relay_id(device.receive_json().at("id").as_string());
    // The template has %ID% without quotes and the relay's id is a string, so the quotes are added
    // here. The relay must later replace them too when the client's id is the number 1.
    device.send(answer.replace(answer.find("%ID%"), 4, "\"" + relay_id + "\""));
    return reply.get();
  };

  const Reply initialized = answered(initialize_body, {},
                                     R"( {"jsonrpc": "2.0", "result": {"protocolVersion": "2025-06-18", )"
                                     R"("capabilities": {}, "serverInfo": {"name": "raw", "version": "1.0"}}, "id": %ID%} )");
  // The leading and trailing spaces, the blanks after the colons and the place of the id at the
  // end are all kept. Only the id's value differs.
  EXPECT_EQ(initialized.body(), R"( {"jsonrpc": "2.0", "result": {"protocolVersion": "2025-06-18", )"
                                R"("capabilities": {}, "serverInfo": {"name": "raw", "version": "1.0"}}, "id": 1} )");
  const std::string session(initialized["mcp-session-id"]);
  EXPECT_FALSE(session.empty());
  // The saved copy is written anew from the parsed answer and so has lost the device's spacing,
  // unlike the bytes the client received.
  EXPECT_EQ(testing::await(state_.backend->saved_answers("dev-raw")).initialize_result,
            R"({"protocolVersion":"2025-06-18","capabilities":{},"serverInfo":{"name":"raw","version":"1.0"}})");

  const std::string call = R"({"jsonrpc":"2.0","id":"abc","method":"tools/call","params":{"name":"recall"}})";
  // Chosen to break if the answer were parsed and written again: an escaped letter, 1.0, an
  // integer of 23 digits, 1e20 and -0 could all come out differently. The nested "id" must be left
  // alone, as only the id of the message itself is replaced.
  const std::string result =
      R"("result":{"content":[{"type":"text","text":"caf\u00e9 \"1.0\""}],)"
      R"("structuredContent":{"n":1.0,"big":12345678901234567890123,"e":1e20,"z":-0,"id":"kvr-not-this"},"isError":false}})";
  EXPECT_EQ(answered(call, session, R"({"jsonrpc":"2.0","id":%ID%,)" + result).body(),
            R"({"jsonrpc":"2.0","id":"abc",)" + result);
  EXPECT_EQ(answered(call, session, R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"broke"},"id":%ID%})").body(),
            R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"broke"},"id":"abc"})");
  std::size_t calls = 0, errors = 0;
  // Three calls are the initialize and two tool calls. The one error is the device's own error
  // answer, which the relay counts although it passes its bytes on.
  for (const auto& row : state_.live->usage.take_rows()) {
    calls += row.calls;
    errors += row.errors;
  }
  EXPECT_EQ(calls, 3u);
  EXPECT_EQ(errors, 1u);
}

TEST_F(McpEndpoint, AuthenticationRefusals) {
  // No device is linked in this test; a valid token still gets 200, as the relay answers
  // initialize itself for an offline device.
  const std::string token = testing::connect_client(state_, "dev-1");
  const Reply challenge = post(initialize_body, "");
  EXPECT_EQ(challenge.result_int(), 401u);
  EXPECT_EQ(challenge.body(), "missing, invalid, or expired access token");
  EXPECT_EQ(challenge[bhttp::field::www_authenticate],
            R"(Bearer resource_metadata="https://relay.example/.well-known/oauth-protected-resource")");

  // The scheme is matched with its exact case, so "bearer" fails even with a good token, while
  // extra spaces around the token are ignored. A request with this Origin header is refused with
  // 403 although its token is valid.
  const struct {
    Headers headers;
    unsigned status;
  } cases[] = {
      {{{"Authorization", "bearer " + token}}, 401},
      {{{"Authorization", "Bearer"}}, 401},
      {{{"Authorization", "Bearer "}}, 401},
      {{{"Authorization", "Bearer kvat_nope"}}, 401},
      {{{"Authorization", "Bearer   " + token + "  "}}, 200},
      {{{"Authorization", "Bearer " + token}, {"Origin", "https://chatgpt.com"}}, 403},
  };
  for (const auto& c : cases) {
    auto request = mcp_request(initialize_body, "");
    for (const auto& [name, value] : c.headers) request.set(name, value);
    EXPECT_EQ(testing::exchange(port(), std::move(request)).result_int(), c.status) << c.headers[0].second;
  }
  // The token is checked before the method: without one these requests get 401, and only a
  // signed-in client learns that the method isn't allowed.
  for (auto method : {bhttp::verb::get, bhttp::verb::delete_}) {
    bhttp::request<bhttp::string_body> request{method, "/mcp", 11};
    EXPECT_EQ(testing::exchange(port(), request).result_int(), 401u);
    request.set(bhttp::field::authorization, "Bearer " + token);
    const Reply refused = testing::exchange(port(), request);
    EXPECT_EQ(refused.result_int(), 405u);
    EXPECT_TRUE(refused.body().empty());
  }
  // 30 days of 86,400 seconds. The token worked in the cases above and has expired when exactly
  // this time has passed.
  state_.clock->advance(std::chrono::seconds(2'592'000));
  EXPECT_EQ(post(initialize_body, token).result_int(), 401u);
}

TEST_F(McpEndpoint, AnAddressWithTooManyFailuresIsThrottledButValidTokensStillWork) {
  const std::string token = testing::connect_client(state_, "dev-1");
  const Headers from_attacker{{"X-Forwarded-For", "203.0.113.66"}};
  testing::Connection connection(port());
  // The first 3,000 failures from one address still get 401, and the next one gets 429. They share
  // one connection so as not to open thousands.
  for (int i = 0; i < 3'000; ++i) {
    connection.send(mcp_request(initialize_body, "kvat_guess" + std::to_string(i), {}, from_attacker));
    ASSERT_EQ(connection.read_reply().result_int(), 401u) << i;
  }
  const Reply throttled = post(initialize_body, "kvat_guess", {}, from_attacker);
  EXPECT_EQ(throttled.result_int(), 429u);
  EXPECT_EQ(throttled.body(), "too many failed sign-ins from this address; wait a minute");
  EXPECT_EQ(throttled[bhttp::field::retry_after], "60");
  // A valid token is let in from the throttled address, so people who share it with someone
  // guessing aren't locked out. The next line shows that the neighbouring address has a count of
  // its own.
  EXPECT_EQ(post(initialize_body, token, {}, from_attacker).result_int(), 200u);
  EXPECT_EQ(post(initialize_body, "kvat_guess", {}, {{"X-Forwarded-For", "203.0.113.67"}}).result_int(), 401u);
  state_.clock->advance(std::chrono::seconds(60));
  EXPECT_EQ(post(initialize_body, "kvat_guess", {}, from_attacker).result_int(), 401u);
}

TEST_F(McpEndpoint, MessagesThatAreNotCarried) {
  const std::string token = testing::connect_client(state_, "dev-1");
  const std::string session = initialize(token);
  usage_calls();
  std::string big_with_id = R"({"id":"big","method":"tools/call","params":{"pad":")";
  // The 3 is the length of the closing characters, a quote and two braces. Prefix, padding and
  // ending make 1,048,577 bytes, one more than the limit. The message below is padded the same way
  // with an ending of 2, to exactly 1,048,576, and must pass.
  big_with_id += std::string(1'048'577 - big_with_id.size() - 3, 'x') + R"("}})";
  std::string exactly_limit = R"({"jsonrpc":"2.0","id":"max","method":"ping","pad":")";
  exactly_limit += std::string(1'048'576 - exactly_limit.size() - 2, 'x') + R"("})";
  // The cases follow one rule: a message with an id gets a JSON-RPC error under that id and status
  // 200, while one without an id that the relay won't carry gets an empty 202. An oversized array
  // has no id of its own, so its error says null. Missing or altered session ids are refused with
  // a plain 400 or 404 before the message is carried.
  const struct {
    std::string body;
    std::string session;
    unsigned status;
    std::string expected;  // exact body, or its beginning when it ends with "…"
  } cases[] = {
      {big_with_id, session, 200,
       R"({"jsonrpc":"2.0","id":"big","error":{"code":-32600,"message":"The message is larger than the relay )"
       R"(carries (1 MB).","data":{"status":"message_too_large"}}})"},
      {"[" + std::string(1'048'577, ' ') + "]", session, 200,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"The message is larger than the relay )"
       R"(carries (1 MB).","data":{"status":"message_too_large"}}})"},
      {exactly_limit, session, 200, R"({"jsonrpc":"2.0","id":"max","result":{}})"},
      {"{oops", session, 400, "invalid JSON-RPC body: …"},
      {R"({"jsonrpc":"2.0","id":7})", session, 200,
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32600,"message":"Not a JSON-RPC request.",)"
       R"("data":{"status":"invalid_request"}}})"},
      {R"({"id":null,"method":3})", session, 200,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Not a JSON-RPC request.",)"
       R"("data":{"status":"invalid_request"}}})"},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", session, 202, ""},
      {"5", session, 202, ""},
      {R"({"jsonrpc":"2.0","method":5})", session, 202, ""},
      {R"({"jsonrpc":"2.0","id":8,"method":"sampling/createMessage"})", session, 200,
       R"({"jsonrpc":"2.0","id":8,"error":{"code":-32601,"message":"That method isn't available through the relay.",)"
       R"("data":{"status":"method_not_allowed"}}})"},
      {R"({"jsonrpc":"2.0","method":"sampling/createMessage"})", session, 202, ""},
      {R"({"jsonrpc":"2.0","id":9,"method":"ping"})", "", 400, "missing Mcp-Session-Id"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", "", 400, "missing Mcp-Session-Id"},
      {R"({"jsonrpc":"2.0","id":9,"method":"ping"})", session + ".x", 404,
       "unknown or ended session (the device reconnected); initialize again"},
      {R"({"jsonrpc":"2.0","id":9,"method":"ping"})", "S1" + session.substr(2), 404,
       "unknown or ended session (the device reconnected); initialize again"},
  };
  for (const auto& c : cases) {
    const Reply reply = post(c.body, token, c.session);
    EXPECT_EQ(reply.result_int(), c.status) << c.body.substr(0, 80);
    if (c.expected.ends_with("…")) {
      // The ellipsis takes three bytes in UTF-8, so cutting 3 leaves just the beginning to
      // compare. It is used where the rest of the text comes from the JSON parser.
      EXPECT_TRUE(reply.body().starts_with(c.expected.substr(0, c.expected.size() - 3))) << reply.body();
    } else {
      EXPECT_EQ(reply.body(), c.expected) << c.body.substr(0, 80);
    }
  }
  // Only the ping of exactly 1 MB was carried, and so counted.
  EXPECT_EQ(usage_calls(), 1u);
}

TEST_F(McpEndpoint, RateWindowsRefuseAndCount) {
  const std::string token = testing::connect_client(state_, "dev-1");
  const std::string session = initialize(token);
  // Starts at 1 because the initialize has already used a place: with these 19 pings, 20 requests
  // have been carried, and the next one is refused.
  for (int i = 1; i < 20; ++i) {
    ASSERT_EQ(post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", token, session).result_int(), 200u);
  }
  usage_calls();
  const Reply limited = post(R"({"jsonrpc":"2.0","id":"r","method":"ping"})", token, session);
  EXPECT_EQ(limited.result_int(), 200u);
  EXPECT_EQ(limited.body(),
            R"({"jsonrpc":"2.0","id":"r","error":{"code":-32000,"message":"Rate limit: the relay carries 60 requests )"
            R"(a minute per account. Wait a moment and try again.","data":{"status":"rate_limited"}}})");
  // Without an id there is no message to put an error in, so the refusal of a notification has to
  // show in the HTTP status.
  const Reply notification = post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})", token, session);
  EXPECT_EQ(notification.result_int(), 429u);
  EXPECT_EQ(notification.body(), "rate limited");
  EXPECT_EQ(notification[bhttp::field::retry_after], "60");
  EXPECT_EQ(usage_calls(), 1u);  // the refused request with an id is counted
  // Ten seconds are enough, so the refusal came from a short burst window. The 60 a minute named
  // in the message weren't used up by about 20 requests.
  state_.clock->advance(std::chrono::seconds(10));
  EXPECT_EQ(post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", token, session).result_int(), 200u);
}

TEST_F(McpEndpoint, CallsAreCountedByWhatBecameOfThem) {
  const RelayMetrics& metrics = *state_.metrics;
  const auto calls = [&](CallOutcome outcome, MethodGroup group) {
    return metrics.calls_of(outcome).value(group);
  };
  const std::string token = testing::connect_client(state_, "dev-1");
  const std::string call = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"recall"}})";
  // With no device linked, this session and the call after it are answered by the relay and count
  // as offline, one in each method group.
  const std::string offline_session = initialize(token);
  EXPECT_EQ(post(call, token, offline_session).result_int(), 200u);

  auto device = connect_device("dev-1");
  // The device's arrival has ended the offline session. This call counts as session_ended and is
  // never forwarded, so it appears in neither the device count nor the durations.
  EXPECT_EQ(post(call, token, offline_session).result_int(), 404u);
  const std::string session = initialize(token);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(post(call, token, session).result_int(), 200u);
  EXPECT_EQ(post(call, "kvat_unknown", session).result_int(), 401u);

  EXPECT_EQ(calls(CallOutcome::offline, MethodGroup::initialize), 1u);
  EXPECT_EQ(calls(CallOutcome::offline, MethodGroup::tools), 1u);
  EXPECT_EQ(calls(CallOutcome::session_ended, MethodGroup::tools), 1u);
  EXPECT_EQ(calls(CallOutcome::device, MethodGroup::initialize), 1u);
  EXPECT_EQ(calls(CallOutcome::device, MethodGroup::tools), 3u);
  // One initialize and three tool calls went to the device. The gauge of pending requests must be
  // back at 0, which shows that each of them was taken off again.
  EXPECT_EQ(metrics.forward_duration.snapshot().count, 4u);
  EXPECT_EQ(metrics.pending_requests.value(), 0);
  // The unknown token of the last post is counted here and not among the calls.
  EXPECT_EQ(metrics.auth_challenges.value(), 1u);
}

// A device that names the process behind its links keeps its clients' sessions over its new links
// and the gaps between them, until a link comes from another process.
TEST_F(McpEndpoint, SessionsOfADeviceThatNamesItsProcessFollowTheProcess) {
  const std::string token = testing::connect_client(state_, "dev-1");
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  auto device = connect_device("dev-1", "process-a");
  const std::string session = initialize(token);
  EXPECT_NE(session.find(".i-process-a."), std::string::npos) << session;

  // The new link is registered before the assignment destroys the old device object, so this is a
  // change of links without a gap. The reset below makes a real gap, in which the relay answers
  // the ping itself and the session still holds.
  device = connect_device("dev-1", "process-a");
  EXPECT_EQ(post(ping, token, session).result_int(), 200u);
  device.reset();
  wait_until_offline("dev-1");
  EXPECT_EQ(post(ping, token, session).result_int(), 200u);
  device = connect_device("dev-1", "process-a");
  EXPECT_EQ(post(ping, token, session).result_int(), 200u);

  // Only the process name differs from the links before, so it alone ends the session.
  device = connect_device("dev-1", "process-b");
  const Reply ended = post(ping, token, session);
  EXPECT_EQ(ended.result_int(), 404u);
  EXPECT_EQ(ended.body(), "unknown or ended session (the device reconnected); initialize again");
}

TEST_F(McpEndpoint, SessionsFollowTheDevicesConnection) {
  const std::string token = testing::connect_client(state_, "dev-1");
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  const std::string offline_session = initialize(token);
  // With no link there is no epoch to name, and the id says "offline" in its place. That is why
  // the device's arrival ends this session.
  EXPECT_TRUE(offline_session.find(".offline.") != std::string::npos);
  EXPECT_EQ(post(ping, token, offline_session).result_int(), 200u);

  auto device = connect_device("dev-1");
  const Reply stale = post(ping, token, offline_session);
  EXPECT_EQ(stale.result_int(), 404u);
  EXPECT_EQ(stale.body(), "unknown or ended session (the device reconnected); initialize again");
  const std::string online_session = initialize(token);
  EXPECT_EQ(post(ping, token, online_session).result_int(), 200u);

  device = connect_device("dev-1");  // the same device again: a new epoch
  EXPECT_EQ(post(ping, token, online_session).result_int(), 404u);
  // Once the device is gone the offline session fits again, although it was refused while the
  // device was linked: validity is judged against the present state, and a refusal isn't
  // remembered.
  device.reset();
  wait_until_offline("dev-1");
  EXPECT_EQ(post(ping, token, offline_session).result_int(), 200u);

  // Another token of the same account cannot use the session.
  const std::string other_token = testing::connect_client(state_, "dev-1");
  EXPECT_EQ(post(ping, other_token, offline_session).result_int(), 404u);
}

TEST_F(McpEndpoint, FourSessionsPerAccount) {
  std::vector<std::string> tokens;
  for (int i = 0; i < 5; ++i) tokens.push_back(testing::connect_client(state_, "dev-1"));
  // The four connections start at 0, 10, 20 and 30 seconds, and the clock stands at 40 after the
  // loop. All four are then open, so the fifth token is refused.
  for (int i = 0; i < 4; ++i) {
    initialize(tokens[i]);
    initialize(tokens[i]);  // initializing again never counts against the same connection
    state_.clock->advance(std::chrono::seconds(10));
  }
  // The request has no id, so the refusal carries null.
  const Reply refused = post(R"({"jsonrpc":"2.0","method":"initialize","params":{}})", tokens[4]);
  EXPECT_EQ(refused.body(),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32000,"message":"This account already has 4 hosted-client )"
            R"(sessions open. Close one, or wait 30 minutes for an idle one to end.","data":{"status":"too_many_sessions"}}})");
  EXPECT_EQ(refused.find("mcp-session-id"), refused.end());
  // Brings the clock to 1,800 seconds. The first connection, last used at 0, has then been idle
  // for exactly 30 minutes and frees its place; the second has been idle for 1,790 seconds and
  // keeps its own.
  state_.clock->advance(std::chrono::seconds(1'800 - 40));
  initialize(tokens[4]);
  // A different account is not affected.
  initialize(testing::connect_client(state_, "dev-2"));
}

TEST_F(McpEndpoint, ReadOnlyConnectionsCannotCallChangingTools) {
  auto device = connect_device("dev-1");
  // Starts from an ordinary grant so that the device matches, then changes the connection and the
  // scope and has the test backend issue a token for the result.
  Grant grant = testing::grant_of(state_, testing::connect_client(state_, "dev-1"));
  grant.connection = "01READONLY0000000000000000";
  grant.scope.read_only = true;
  const std::string token = dynamic_cast<testing::BackendWithGrants&>(*state_.backend).token_for(grant);
  const std::string session = initialize(token);
  const std::string remember = R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"remember"}})";
  // The relay refuses this call by itself, from the tool's name and the grant. The device isn't
  // asked.
  EXPECT_EQ(post(remember, token, session).body(),
            R"({"jsonrpc":"2.0","id":4,"error":{"code":-32000,"message":"This connection is read-only. Reconnect )"
            R"(from the Korvane app with write access if you want ChatGPT to save or forget memories.",)"
            R"("data":{"status":"relay_scope"}}})");
  EXPECT_EQ(post(R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"recall"}})", token, session)
                .result_int(),
            200u);
  EXPECT_EQ(device->frames().size(), 2u);  // initialize and recall; never remember

  device.reset();
  wait_until_offline("dev-1");
  const std::string offline_session = initialize(token);
  const json::value offline = body_of(post(remember, token, offline_session));
  // With the device away, the offline answer comes before the scope check, so the client hears
  // that the computer is offline and not that the connection is read-only.
  EXPECT_EQ(offline.at("result").at("structuredContent").at("status"), "device_offline");
  const json::value tools = body_of(post(R"({"jsonrpc":"2.0","id":6,"method":"tools/list"})", token, offline_session));
  // Half of the 14 tools that a connection with write access is offered offline in the next test:
  // the changing ones are left out of the list as well as refused.
  EXPECT_EQ(tools.at("result").at("tools").as_array().size(), 7u);
}

TEST_F(McpEndpoint, OfflineAnswersComeFromTheSnapshotThenFromTheDevice) {
  const std::string token = testing::connect_client(state_, "dev-1");
  std::string session = initialize(token);
  const std::string list = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})";
  // This device has never been linked, so nothing of its own is saved yet and the list comes from
  // the relay's built-in snapshot.
  EXPECT_EQ(body_of(post(list, token, session)).at("result").at("tools").as_array().size(), 14u);
  const json::value call =
      body_of(post(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"recall"}})", token, session));
  EXPECT_EQ(call.at("result").at("isError"), false);
  EXPECT_EQ(usage_calls(), 3u);

  {
    auto device = connect_device("dev-1");
    // A new session is needed, because the device's arrival ended the offline one. This initialize
    // and the list after it are what the relay saves for the time when the device is away; the end
    // of the block then closes the link.
    session = initialize(token);
    post(list, token, session);
  }
  wait_until_offline("dev-1");
  session = initialize(token);
  // The saved list replaces the 14 tools of the snapshot. The device also names secret_list while
  // it is online, and that tool is missing from the offline list.
  EXPECT_EQ(body_of(post(list, token, session)).at("result"), json::parse(R"({"tools":[{"name":"recall"},{"name":"remember"}]})"));
  const json::value initialize_result = body_of(post(initialize_body, token)).at("result");
  EXPECT_EQ(initialize_result.at("serverInfo").at("name"), "echo-device");

  std::size_t errors = 0;
  post(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"recall"}})", token, session);
  for (const auto& row : state_.live->usage.take_rows()) errors += row.errors;
  // The answer to an offline call has isError set to false for the client, yet usage counts it as
  // an error.
  EXPECT_EQ(errors, 1u);  // the offline tool call
}

TEST_F(McpEndpoint, ADeviceThatLeavesDuringACallGetsTheMayHaveRunAnswer) {
  auto device = connect_device("dev-1");
  const std::string token = testing::connect_client(state_, "dev-1");
  const std::string session = initialize(token);
  // The post below blocks, so the device is closed from another thread. It must leave only after
  // its second frame, the call behind the initialize: leaving earlier would give the plain offline
  // answer, without the warning that the call may have run.
  std::thread leave([&] {
    wait_for_frames(*device, 2);
    device->disconnect();
  });
  const json::value answer = body_of(
      post(R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"never_answers"}})", token, session));
  // Joined before the checks, since the thread uses the device, which must outlive it.
  leave.join();
  EXPECT_EQ(answer.at("id"), 5);
  EXPECT_TRUE(std::string_view(answer.at("result").at("structuredContent").at("hint").as_string())
                  .ends_with(" This call may already have run on that computer, so check before trying it again."));
}

class McpEndpointWithAShortWait : public McpEndpoint {
 protected:
  // Shortens the relay's wait for a device to 300 ms, so the timeout can be reached within a test.
  McpEndpointWithAShortWait() : McpEndpoint(300ms) {}
};

TEST_F(McpEndpointWithAShortWait, ASilentDeviceGivesATimeout) {
  auto device = connect_device("dev-1");
  const std::string token = testing::connect_client(state_, "dev-1");
  const std::string session = initialize(token);
  usage_calls();
  const Reply timed_out =
      post(R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"never_answers"}})", token, session);
  // A timeout is a JSON-RPC error as well, but unlike the others it is sent with status 504.
  EXPECT_EQ(timed_out.result_int(), 504u);
  EXPECT_EQ(timed_out.body(),
            R"({"jsonrpc":"2.0","id":5,"error":{"code":-32000,"message":"Korvane on that computer didn't answer in )"
            R"(time. Try again.","data":{"status":"device_timeout"}}})");
  // The request must be forgotten once it has timed out. An entry left behind would stay on the
  // link for as long as the device is connected.
  EXPECT_FALSE(pending_relay_id(*testing::link_of(state_, "dev-1"), testing::grant_of(state_, token).connection, 5));
  EXPECT_EQ(usage_calls(), 1u);
}

TEST_F(McpEndpoint, CancellationsNameTheRelayIdOfTheClientsOwnRequest) {
  auto device = connect_device("dev-1");
  const std::string token = testing::connect_client(state_, "dev-1");
  const std::string session = initialize(token);
  // This call is never answered and blocks until the device leaves, so it needs a thread of its
  // own while the cancellations are sent.
  std::thread waiting([&] {
    post(R"({"jsonrpc":"2.0","id":"slow","method":"tools/call","params":{"name":"never_answers"}})", token, session);
  });
  wait_for_frames(*device, 2);
  const std::string relay_id(json::parse(device->frames()[1]).at("id").as_string());

  const std::string other_token = testing::connect_client(state_, "dev-1");
  const std::string other_session = initialize(other_token);
  const std::string cancel = R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"slow"}})";
  // The other client uses the same request id, "slow". Ids count only within a connection, so its
  // cancellation matches nothing. It still gets 202 and isn't told that nothing was cancelled, as
  // with the unknown id in the next post.
  EXPECT_EQ(post(cancel, other_token, other_session).result_int(), 202u);
  EXPECT_EQ(post(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"other"}})", token,
                 session)
                .result_int(),
            202u);
  EXPECT_EQ(post(cancel, token, session).result_int(), 202u);
  wait_for_frames(*device, 4);
  const auto frames = device->frames();
  ASSERT_EQ(frames.size(), 4u);  // call, second initialize, and the one rewritten cancellation
  EXPECT_EQ(frames[3], R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":")" + relay_id +
                           R"("}})");
  // The cancellation doesn't finish the waiting post, as the device still gives no answer. Closing
  // the link does, and without it the join would last until the relay's wait runs out.
  device->disconnect();
  waiting.join();
}

TEST_F(McpEndpoint, AClientThatClosesItsConnectionCancelsNothingOnTheDevice) {
  auto device = connect_device("dev-1");
  const std::string token = testing::connect_client(state_, "dev-1");
  const std::string session = initialize(token);
  auto leaving = std::make_unique<testing::Connection>(port());
  bhttp::request<bhttp::string_body> waiting =
      mcp_request(R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"never_answers"}})", token, session);
  waiting.prepare_payload();
  leaving->send(waiting);
  // The call has to be on the device before the client leaves, or there would be no running call
  // for the test to look at.
  wait_for_frames(*device, 2);
  leaving.reset();
  // The call goes on waiting for the device, which hears of nothing before the next call.
  EXPECT_EQ(body_of(post(R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"recall"}})", token,
                         session))
                .at("result")
                .at("echo")
                .at("name"),
            "recall");
  const auto frames = device->frames();
  // The initialize, the call that is never answered, and recall. As recall is the third, no
  // cancellation was sent in between.
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(json::parse(frames[2]).at("params").at("name"), "recall");
  // The entry for id 5 is still there: the relay keeps waiting although nobody is left to read the
  // answer.
  EXPECT_TRUE(pending_relay_id(*testing::link_of(state_, "dev-1"), testing::grant_of(state_, token).connection, 5));
}

TEST_F(McpEndpoint, ATokenReachesOnlyItsOwnDevice) {
  auto mine = connect_device("device-mine");
  auto other = connect_device("device-other");
  const std::string token = testing::connect_client(state_, "device-mine");
  const std::string session = initialize(token);
  post(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"recall"}})", token, session);
  EXPECT_EQ(mine->frames().size(), 2u);
  EXPECT_TRUE(other->frames().empty());
  // Nor can its session be used to reach the other device's epoch.
  const std::string other_token = testing::connect_client(state_, "device-other");
  // Both devices are linked, and the token is valid for its own. The session was opened with
  // another connection on another link, and is refused before anything is forwarded.
  EXPECT_EQ(post(R"({"jsonrpc":"2.0","id":3,"method":"ping"})", other_token, session).result_int(), 404u);
  EXPECT_TRUE(other->frames().empty());
}

// A connection moves to the runtime of its calls' device link, taking the requests it has already
// read with it.
TEST_F(McpEndpoint, OneConnectionCarriesPipelinedCallsToDevicesOnEveryRuntimeInOrder) {
  const auto [device_ids, devices, token_and_session] = link_devices_on_both_runtimes();

  // Under each device's burst window. Four calls in a row for the other runtime's device move the
  // connection there, whichever runtime it began on, and the notification after them follows it.
  constexpr int calls = 16;
  // Calls 0 to 3 go to the first device, 4 to 7 to the second, 8 to 11 to the first again and 12
  // to 15 to the second.
  const auto device_of_call = [](int call) { return (call / 4) % 2; };
  std::vector<std::size_t> frames_expected(devices.size(), 1);  // the initialize
  std::ostringstream pipelined;
  for (int call = 0; call < calls; ++call) {
    const auto& [token, session] = token_and_session[device_of_call(call)];
    // Each fourth call is followed by a notification, which is one more frame. A device so gets 1
    // initialize, 8 calls and 2 notifications, 11 frames in all, below the 20 at which the rate
    // limit refuses.
    frames_expected[device_of_call(call)] += call % 4 == 3 ? 2 : 1;
    pipelined << mcp_request(R"({"jsonrpc":"2.0","id":)" + std::to_string(call) +
                                 R"(,"method":"tools/call","params":{"name":"recall","arguments":{"query":")" +
                                 device_ids[device_of_call(call)] + R"("}}})",
                             token, session);
    if (call % 4 == 3) pipelined << mcp_request(R"({"jsonrpc":"2.0","method":"notifications/progress"})", token, session);
  }
  testing::Connection connection(port());
  // Everything is written at once, so later requests have already been read by the relay when the
  // connection moves. If the move lost them, the loop below would wait for answers in vain.
  connection.send_raw(pipelined.str());
  boost::system::error_code ignored;
  for (int call = 0; call < calls; ++call) {
    const json::value answer = body_of(connection.read_reply());
    EXPECT_EQ(answer.at("id"), call);
    const json::value* query = answer.find_pointer("/result/echo/arguments/query", ignored);
    ASSERT_TRUE(query) << answer;
    EXPECT_EQ(query->as_string(), device_ids[device_of_call(call)]);
    if (call % 4 == 3) {
      // The 202 must come between the answers of calls 3 and 4, and so on: answers keep the order
      // of the requests, even across runtimes.
      EXPECT_EQ(connection.read_reply().result_int(), 202u);
    }
  }
  for (std::size_t device = 0; device < devices.size(); ++device) {
    // A 202 doesn't say that the device already has the notification, so the frames are waited for
    // first. The exact comparison then catches one that was sent twice.
    wait_for_frames(*devices[device], frames_expected[device]);
    EXPECT_EQ(devices[device]->frames().size(), frames_expected[device]);
  }
}

// Calls in turn for devices on both runtimes never move the connection: the answers from the other
// runtime's link are written there. What the client's socket does not take at once, while the
// client reads nothing, is finished where the connection is; an answer that closes the connection
// closes it once written.
TEST_F(McpEndpoint, CallsInTurnForDevicesOnEveryRuntimeAreAnsweredWholeAndInOrder) {
  const auto [device_ids, devices, token_and_session] = link_devices_on_both_runtimes();
  const auto call_of = [&](int id, std::size_t device, std::string_view tool_and_arguments, const Headers& headers = {}) {
    return mcp_request(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{)" +
                           std::string(tool_and_arguments) + "}}",
                       token_and_session[device].first, token_and_session[device].second, headers);
  };
  const auto recall = [&](std::size_t device) { return R"("name":"recall","arguments":{"query":")" + device_ids[device] + R"("})"; };
  // Returns nothing, as ASSERT needs a void function. A failed ASSERT leaves only this lambda, and
  // the test goes on.
  const auto expect_echo = [&](const Reply& reply, int id, std::size_t device) {
    ASSERT_EQ(reply.result_int(), 200u) << reply.body();
    const json::value answer = body_of(reply);
    EXPECT_EQ(answer.at("id"), id);
    boost::system::error_code ignored;
    const json::value* query = answer.find_pointer("/result/echo/arguments/query", ignored);
    ASSERT_TRUE(query) << reply.body();
    EXPECT_EQ(query->as_string(), device_ids[device]);
  };

  testing::Connection connection(port());
  for (int call = 0; call < 4; ++call) {
    connection.send(call_of(call, call % 2, recall(call % 2)));
    expect_echo(connection.read_reply(), call, call % 2);
  }
  // Answers of 900 kB, asked for at once and read only once all are due, over connections with a
  // small receive window: four for one device, then two for the other, more than a socket holds
  // (4 MiB at most). New connections are dealt to the runtimes in turn, so over two of them, one
  // device's link is on the other runtime while the socket is full.
  constexpr int large_answer_bytes = 900'000;
  const std::string sized = R"("name":"sized_answer","arguments":{"bytes":)" + std::to_string(large_answer_bytes) + "}";
  // Calls 4 to 7 ask the first device for 3.6 MB together, and calls 8 and 9 ask the second for
  // 1.8 MB more. The 5.4 MB are above the 4 MiB a socket may hold, so part of the answers has to
  // wait in the relay.
  const auto device_of_large = [](int call) { return call < 8 ? 0 : 1; };
  for (int connections = 0; connections < 2; ++connections) {
    auto unread = testing::Connection::receiving_at_most(port(), 16 * 1024);
    for (int call = 4; call < 10; ++call) unread.send(call_of(call, device_of_large(call), sized));
    // Gives the answers time to fill the socket before anything is read; reading at once would
    // drain it and leave nothing waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (int call = 4; call < 10; ++call) {
      const Reply reply = unread.read_reply();
      ASSERT_EQ(reply.result_int(), 200u);
      const json::value answer = body_of(reply);
      EXPECT_EQ(answer.at("id"), call);
      boost::system::error_code ignored;
      const json::value* text = answer.find_pointer("/result/content/0/text", ignored);
      ASSERT_TRUE(text && text->is_string());
      // Compares the whole text, so a part that was lost, repeated or mixed with another answer
      // while the socket was full shows here.
      EXPECT_EQ(text->as_string(), std::string(large_answer_bytes, 'x'));
    }
  }
  // New connections are dealt to the runtimes in turn: each device is called from both.
  for (std::size_t device : {0u, 0u, 1u, 1u}) {
    testing::Connection closing(port());
    closing.send(call_of(10, device, recall(device), {{"Connection", "close"}}));
    expect_echo(closing.read_reply(), 10, device);
    // The answer was read whole before this check, so the close came after the write and didn't
    // cut it short.
    EXPECT_TRUE(closing.closed_by_server());
  }
}

TEST_F(McpEndpoint, WebOnlyGrantsNeverReachADevice) {
  const std::string web_device(64, '0');
  // The device is really linked under the id of the grant. The empty list of frames at the end
  // therefore shows that the relay held the messages back, not that there was nobody to send them
  // to.
  auto device = connect_device(web_device);
  const std::string token = testing::connect_client(state_, web_device);
  const Grant grant = testing::grant_of(state_, token);
  testing::capture_log();
  const std::string unavailable =
      R"(,"error":{"code":-32000,"message":"Korvane couldn't confirm this connection just now. Try again in a moment; )"
      R"(if it keeps happening, disconnect and reconnect Korvane in this app.","data":{"status":"live_unavailable"}}})";
  const Reply initialized = post(initialize_body, token);
  EXPECT_EQ(initialized.body(), R"({"jsonrpc":"2.0","id":1)" + unavailable);
  EXPECT_EQ(initialized.find("mcp-session-id"), initialized.end());

  // The initialize was refused and gave no session, so one is made here directly with the relay's
  // key. Without it the call would stop at the missing session and never reach the check this test
  // is about.
  const std::string session = new_session_id(*state_.session_key, grant.connection, "web");
  const std::string call = R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"recall"}})";
  const Reply called = post(call, token, session);
  EXPECT_EQ(called.body(), R"({"jsonrpc":"2.0","id":2)" + unavailable);
  // Accepted like any other notification, but neither passed on nor logged.
  EXPECT_EQ(post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})", token, session).result_int(), 202u);
  EXPECT_EQ(testing::captured_log(),
            "[relay] 00000000 initialize in " + std::to_string(initialize_body.size()) + "B out " +
                std::to_string(initialized.body().size()) + "B\n[relay] 00000000 tools/call in " +
                std::to_string(call.size()) + "B out " + std::to_string(called.body().size()) + "B\n");
  EXPECT_TRUE(device->frames().empty());
}

}  // namespace
}  // namespace korvane
