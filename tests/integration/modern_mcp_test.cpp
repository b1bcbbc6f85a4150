/*
 * Runs a relay on in-memory state and stands at both of its ends: as a client that posts JSON-RPC
 * requests to /mcp, and as the device whose link the relay forwards them over. The client side
 * speaks revision 2026-07-28, which needs no session, while the device side is spoken to in
 * 2025-11-25, so the relay has to do the device's handshake itself before the first forwarded
 * request. Tests that only need an answer use the echo device and then read the frames it
 * recorded; tests that need to control timing script a device by hand and must answer that
 * handshake first. The shared fixture gives each test its own relay, and the tests also read the
 * relay's state directly for links, grants and metrics.
 */
#include "device/device_link.hpp"
#include "device/forwarding.hpp"
#include "support/echo_devices.hpp"
#include "support/eventually.hpp"
#include "support/grants.hpp"
#include "support/http_client.hpp"
#include "support/links.hpp"
#include "support/await.hpp"
#include "support/relay_under_test.hpp"
#include "support/test_device.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <thread>

namespace korvane {
namespace {

namespace bhttp = boost::beast::http;
namespace json = boost::json;
using testing::EchoDevices;
using testing::Reply;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The envelope every modern request carries, and a request's body around it.
constexpr std::string_view envelope =
    R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
    R"("io.modelcontextprotocol/clientInfo":{"name":"pinned","version":"1"},)"
    R"("io.modelcontextprotocol/clientCapabilities":{}})";

// Builds the body by plain concatenation, so the arguments must already be valid JSON text. The
// members in params_before_meta come without a trailing comma, which is added here only when there
// are any: an empty string gives "params":{"_meta":…}, not a stray comma. The id is pasted in raw,
// so the default is the number 7; a string id would have to bring its own quotes.
std::string modern_body(std::string_view method, std::string_view params_before_meta = {}, std::string_view id = "7") {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"method":")" + std::string(method) + R"(","params":{)" +
         std::string(params_before_meta) + (params_before_meta.empty() ? "" : ",") + std::string(envelope) + "}}";
}

// The headers have to agree with the body they accompany, and nothing here checks that. Leaving
// the name empty omits Mcp-Name altogether instead of sending an empty one, which is how the
// refusal cases below leave it out.
Headers standard_headers(std::string_view method, std::string_view name = {}) {
  Headers headers{{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", std::string(method)}};
  if (!name.empty()) headers.emplace_back("Mcp-Name", std::string(name));
  return headers;
}

// Fixture with one relay for each test. Clients reach it only over HTTP, while state_ lets a test
// look behind it, for instance to wait for a link or read a counter that no reply shows.
class ModernMcp : public ::testing::Test {
 protected:
  // state_ is bound to a member of relay_, so relay_ must be built first. Members are initialized
  // in the order of their declaration, not of this list, so the two declarations at the end of the
  // class must keep their order.
  ModernMcp() : relay_(relay_state()), state_(relay_.state) {}

  // The backend is replaced before the relay is built from this state. The read-only test later
  // casts the backend back to BackendWithGrants to get a token for a grant it edited, so another
  // type here would make that cast throw.
  static RelayState relay_state() {
    RelayState state = memory("https://relay.example/");
    state.backend = std::make_shared<testing::BackendWithGrants>();
    return state;
  }

  static bhttp::request<bhttp::string_body> mcp_request(std::string_view body, const Headers& headers,
                                                         std::string_view token) {
    // Returns the request unsent, because some tests need to write it to a connection they hold
    // open themselves, while post() sends it and waits for the reply.
    bhttp::request<bhttp::string_body> request{bhttp::verb::post, "/mcp", 11};
    request.set(bhttp::field::host, "127.0.0.1");
    request.set(bhttp::field::content_type, "application/json");
    request.set(bhttp::field::authorization, "Bearer " + std::string(token));
    // set() replaces a field of the same name, compared without regard to case, so a header passed
    // twice is sent once with its last value, and a caller could even override the fields set
    // above.
    for (const auto& [name, value] : headers) request.set(name, value);
    request.body() = std::string(body);
    // Must come after the body is assigned, since it derives Content-Length from the body's size.
    request.prepare_payload();
    return request;
  }

  Reply post(std::string_view body, const Headers& headers, std::string_view token) {
    return testing::exchange(relay_.server.port(), mcp_request(body, headers, token));
  }

  // Answers the relay's own "initialize" as a 2025 device does, up to "notifications/initialized".
  static void answer_handshake(testing::TestDevice& device) {
    // This reads the next frame whatever it is, so call it once for a link, before reading any
    // forwarded request. The relay starts the handshake only when a client's request needs the
    // device, so that request has to be on its way already, or the read has nothing to wait for.
    // The id is serialized back as it came, which keeps the quotes if it is a string.
    const json::value initialize = device.receive_json();
    device.send(R"({"jsonrpc":"2.0","id":)" + json::serialize(initialize.at("id")) +
                R"(,"result":{"protocolVersion":"2025-11-25","capabilities":{},"serverInfo":{"name":"d","version":"1"}}})");
    EXPECT_EQ(device.receive_json().at("method"), "notifications/initialized");
  }

  // Waits until the relay itself counts the device as linked. Without the wait, a request posted
  // straight after the connect could still get the offline answer. The caller owns the device, and
  // resetting the pointer is how a test drops the link.
  std::unique_ptr<EchoDevices> connect_echo_device(const std::string& device_id) {
    auto device = std::make_unique<EchoDevices>(relay_.server.port(), device_id);
    EXPECT_TRUE(testing::eventually_linked(state_, device_id, true));
    return device;
  }

  // Searches the raw text, so it counts on frames being serialized without spaces. The closing
  // quote and the quote right after the colon keep "notifications/initialized" from being counted
  // as well.
  static std::size_t count_initialize(const std::vector<std::string>& frames) {
    return std::count_if(frames.begin(), frames.end(),
                         [](const std::string& frame) { return frame.find(R"("method":"initialize")") != frame.npos; });
  }

  // Owns the server and the state that state_ refers to, so it has to stay declared before that
  // reference.
  testing::RelayUnderTest relay_;
  RelayState& state_;
};

// No device is linked in this test, so each of these answers is the relay's own. The table covers
// protocol errors, which change the HTTP status to 400 or 404, and ends with an error of a
// handler, which keeps status 200 and shows only in the JSON-RPC body.
TEST_F(ModernMcp, EveryRefusalOfTheRevisionsChecksHasItsStatusAndCode) {
  const std::string token = testing::connect_client(state_, "dev-1");
  const std::string call = modern_body("tools/call", R"("name":"recall","arguments":{})");
  // Claims the supported version but leaves out clientCapabilities. The version and header checks
  // therefore pass, and the answer is -32602 for the incomplete envelope instead of one of their
  // codes.
  const std::string no_capabilities =
      R"({"jsonrpc":"2.0","id":7,"method":"tools/list","params":{"_meta":)"
      R"({"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})";
  // The two claim bodies are complete except for an unsupported version, and most of their cases
  // send a version header that agrees with them. That way the version alone is what gets refused.
  const std::string claim_2099 = R"({"jsonrpc":"2.0","id":7,"method":"tools/list","params":{"_meta":)"
                                 R"({"io.modelcontextprotocol/protocolVersion":"2099-01-01",)"
                                 R"("io.modelcontextprotocol/clientCapabilities":{}}}})";
  const std::string claim_2025 = R"({"jsonrpc":"2.0","id":7,"method":"tools/list","params":{"_meta":)"
                                 R"({"io.modelcontextprotocol/protocolVersion":"2025-06-18",)"
                                 R"("io.modelcontextprotocol/clientCapabilities":{}}}})";
  // Some cases fix the order of the checks. An unsupported version in the body gives -32022 even
  // with no headers at all, whereas a supported one without its version header gives -32020. In
  // the base64 cases, cmVjYWxs is "recall": its eight characters encode exactly six bytes, so the
  // extra "=" before "?=" makes the form non-canonical and it is refused although the name would
  // match. cmVtZW1iZXI= is a proper encoding, but of "remember", while the body calls "recall".
  const struct {
    std::string what;
    std::string body;
    Headers headers;
    unsigned status;
    std::int64_t code;
    std::string_view data = {};  // the error's "data", where the revision sets it
  } cases[] = {
      {"header names another version", modern_body("tools/list"),
       {{"MCP-Protocol-Version", "2025-11-25"}, {"Mcp-Method", "tools/list"}}, 400, -32020},
      {"unknown version", claim_2099, {{"MCP-Protocol-Version", "2099-01-01"}, {"Mcp-Method", "tools/list"}}, 400, -32022,
       R"({"supported":["2026-07-28"],"requested":"2099-01-01"})"},
      {"older version", claim_2025, {{"MCP-Protocol-Version", "2025-06-18"}, {"Mcp-Method", "tools/list"}}, 400, -32022,
       R"({"supported":["2026-07-28"],"requested":"2025-06-18"})"},
      {"older version, no header", claim_2025, {}, 400, -32022},
      {"version header missing", modern_body("tools/list"), {{"Mcp-Method", "tools/list"}}, 400, -32020},
      {"Mcp-Method missing", modern_body("tools/list"), {{"MCP-Protocol-Version", "2026-07-28"}}, 400, -32020},
      {"Mcp-Method in other case", modern_body("tools/list"), standard_headers("TOOLS/LIST"), 400, -32020},
      {"Mcp-Name missing", call, standard_headers("tools/call"), 400, -32020},
      {"Mcp-Name names another tool", call, standard_headers("tools/call", "remember"), 400, -32020},
      {"Mcp-Name not canonical base64", call, standard_headers("tools/call", "=?base64?cmVjYWxs=?="), 400, -32020},
      {"Mcp-Name in base64 names another tool", call, standard_headers("tools/call", "=?base64?cmVtZW1iZXI=?="), 400,
       -32020},
      {"clientCapabilities missing", no_capabilities, standard_headers("tools/list"), 400, -32602},
      {"modern header, no _meta", R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})", standard_headers("tools/list"),
       400, -32602},
      {"modern header, no version in _meta",
       R"({"jsonrpc":"2.0","id":7,"method":"tools/list","params":{"_meta":{"progressToken":1}}})",
       standard_headers("tools/list"), 400, -32602},
      {"ping", modern_body("ping"), standard_headers("ping"), 404, -32601},
      {"initialize", modern_body("initialize"), standard_headers("initialize"), 404, -32601},
      {"logging/setLevel", modern_body("logging/setLevel", R"("level":"info")"), standard_headers("logging/setLevel"), 404,
       -32601},
      {"resources/subscribe", modern_body("resources/subscribe", R"("uri":"x:y")"),
       standard_headers("resources/subscribe"), 404, -32601},
      {"subscriptions/listen", modern_body("subscriptions/listen"), standard_headers("subscriptions/listen"), 404,
       -32601},
      {"unknown method", modern_body("tools/juggle"), standard_headers("tools/juggle"), 404, -32601},
      {"an error of the handler stays in-band", modern_body("resources/read", R"("uri":"x:y")"),
       standard_headers("resources/read", "x:y"), 200, -32000},
  };
  // One client token serves all cases, which works because a refusal leaves nothing behind that
  // could affect the next request.
  for (const auto& c : cases) {
    const Reply reply = post(c.body, c.headers, token);
    EXPECT_EQ(reply.result_int(), c.status) << c.what << ": " << reply.body();
    const json::value body = json::parse(reply.body());
    // Even a refused request is answered under its own id, the number 7 in each body above, so
    // that a client can match the error to its call.
    EXPECT_EQ(body.at("id"), 7) << c.what;
    EXPECT_EQ(body.at("error").at("code"), c.code) << c.what << ": " << reply.body();
    EXPECT_EQ(reply.count("mcp-session-id"), 0u) << c.what;
    // An empty data means the case makes no claim about it, not that the error has none: the case
    // without headers gets the same code as the one before it but leaves its data unchecked. Both
    // sides are compared as parsed JSON, so key order does not matter here.
    if (!c.data.empty()) {
      EXPECT_EQ(body.at("error").at("data"), json::parse(c.data)) << c.what;
    }
  }
}

// One token is used for both kinds of request in turn, which shows that the relay decides from
// each request's own body and headers and does not remember how the client spoke before.
TEST_F(ModernMcp, EachRequestIsClassifiedOnItsOwn) {
  const std::string token = testing::connect_client(state_, "dev-1");
  // Without a claim or a modern header, the 2025 rules hold: no session, no call.
  const Reply legacy = post(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})",
                            {{"MCP-Protocol-Version", "2025-06-18"}}, token);
  EXPECT_EQ(legacy.result_int(), 400u);
  EXPECT_EQ(legacy.body(), "missing Mcp-Session-Id");
  // server/discover belongs to the modern revision, so without the envelope or a modern header it
  // is refused as a method, and not for its missing session as tools/list was just before.
  const Reply server_discover = post(R"({"jsonrpc":"2.0","id":1,"method":"server/discover"})", {}, token);
  EXPECT_EQ(json::parse(server_discover.body()).at("error").at("data").at("status"), "method_not_allowed");
  // With one, no session is needed, none is made, and one sent along is ignored.
  const Reply modern = post(modern_body("tools/list"), {{"MCP-Protocol-Version", "2026-07-28"},
                                                        {"Mcp-Method", "tools/list"},
                                                        {"Mcp-Session-Id", "s1.not.a.session"}},
                            token);
  EXPECT_EQ(modern.result_int(), 200u) << modern.body();
  EXPECT_EQ(modern.count("mcp-session-id"), 0u);
  // A notification that carries the envelope goes no further than the relay.
  const Reply notice = post(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":7,)" +
                                std::string(envelope) + "}}",
                            {{"MCP-Protocol-Version", "2026-07-28"}}, token);
  // A notification has no id to answer, so acceptance is a bare 202. It passes with the version
  // header alone; Mcp-Method, whose absence is refused for a request, is not sent here.
  EXPECT_EQ(notice.result_int(), 202u);
  // Modern requests open no sessions: all four sessions of the account are still free.
  for (int i = 0; i < 4; ++i) {
    // Each pass registers another client on the same device, and each must get a session id. A
    // session opened by one of the modern requests above would leave the last pass without a free
    // one.
    const std::string other = testing::connect_client(state_, "dev-1");
    const Reply opened = post(
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},)"
        R"("clientInfo":{"name":"t","version":"1"}}})",
        {}, other);
    EXPECT_EQ(opened.count("mcp-session-id"), 1u) << opened.body();
  }
}

// Asks the same question twice, before and after a device is linked, to tell the relay's built-in
// answer from the one it takes from the device's own initialize result.
TEST_F(ModernMcp, DiscoverIsAnsweredByTheRelayFromWhatTheDeviceSaid) {
  const std::string token = testing::connect_client(state_, "dev-1");
  const Reply snapshot = post(modern_body("server/discover"), standard_headers("server/discover"), token);
  ASSERT_EQ(snapshot.result_int(), 200u);
  // With no device ever seen, the relay describes itself: the server name is its own
  // "korvane-memory", not that of a device.
  const json::value offline = json::parse(snapshot.body());
  EXPECT_EQ(offline.at("result").at("supportedVersions"), json::parse(R"(["2026-07-28"])"));
  EXPECT_EQ(offline.at("result").at("capabilities"), json::parse(R"({"tools":{}})"));
  EXPECT_EQ(offline.at("result").at("_meta").at("io.modelcontextprotocol/serverInfo").at("name"), "korvane-memory");
  EXPECT_TRUE(offline.at("result").at("instructions").is_string());

  // A device that no client initialized is asked first, and speaks for itself.
  auto device = connect_echo_device("dev-1");
  const Reply discovered = post(modern_body("server/discover"), standard_headers("server/discover"), token);
  // Compared as text, so this also fixes the order of the keys. The protocolVersion of the
  // device's handshake does not show through: the client is told only the version that the relay
  // speaks to it.
  EXPECT_EQ(discovered.body(),
            R"({"jsonrpc":"2.0","id":7,"result":{"supportedVersions":["2026-07-28"],"capabilities":{"tools":{}},)"
            R"("resultType":"complete","ttlMs":0,"cacheScope":"private",)"
            R"("_meta":{"io.modelcontextprotocol/serverInfo":{"name":"echo-device","version":"1"}}}})");
  const Reply listed = post(modern_body("tools/list"), standard_headers("tools/list"), token);
  // The tools are passed on as the device listed them, and the relay adds the fields that a 2025
  // device does not send: resultType, ttlMs, cacheScope and the server's name from the handshake.
  EXPECT_EQ(listed.body(),
            R"({"jsonrpc":"2.0","id":7,"result":{"tools":[{"name":"recall"},{"name":"remember"},)"
            R"({"name":"secret_list"}],"resultType":"complete","ttlMs":0,"cacheScope":"private",)"
            R"("_meta":{"io.modelcontextprotocol/serverInfo":{"name":"echo-device","version":"1"}}}})");
}

// Covers three promises about what the device gets to see: one handshake for a link however many
// requests race for it, no key of the client's protocol envelope, and a fresh handshake on a new
// link.
TEST_F(ModernMcp, TheDeviceIsInitializedOncePerLinkAndNeverSeesAReservedKey) {
  const std::string token = testing::connect_client(state_, "dev-1");
  // The grant is needed for its connection id, which the relay writes into the scope it adds to
  // each forwarded tool call and which the expected text below has to contain.
  const Grant grant = testing::grant_of(state_, token);
  auto device = connect_echo_device("dev-1");
  std::vector<std::thread> clients;
  // Four requests at once on a link that has had no handshake yet. All of them need it, so a relay
  // that checked and started it without coordination would send "initialize" more than once.
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&] {
      EXPECT_EQ(post(modern_body("tools/list"), standard_headers("tools/list"), token).result_int(), 200u);
    });
  }
  // The joins also put the four list requests ahead of the call that follows, which is why
  // frames.back() can be taken for that call further down.
  for (auto& client : clients) client.join();
  const std::string call = modern_body("tools/call", R"("name":"recall","arguments":{"query":"x"})");
  // The 9 is the length of "_meta":{ including its quotes, so the text goes in right behind the
  // opening brace. It ends in a comma because the envelope's own keys follow it.
  const std::string with_foreign_meta = std::string(call).replace(
      call.find(R"("_meta":{)") + 9, 0, R"("progressToken":"p1","example.com/trace":"t",)");
  // The encoded name decodes to "recall", and the spaces around the header value are not part of
  // it, so this passes where the malformed encodings of the first test fail.
  const Reply answered = post(with_foreign_meta, standard_headers("tools/call", " =?base64?cmVjYWxs?= "), token);
  // What is left of _meta after the relay's work: the client's foreign keys stay in place, the
  // three io.modelcontextprotocol/ keys are gone, and the relay's scope is added at the end.
  const std::string forwarded_params =
      R"({"name":"recall","arguments":{"query":"x"},"_meta":{"progressToken":"p1","example.com/trace":"t",)"
      R"("io.korvane/relay_scope":{"grant_id":")" + grant.connection + R"(","read_only":false,"partitions":[]}}})";
  EXPECT_EQ(answered.body(), R"({"jsonrpc":"2.0","id":7,"result":{"echo":)" + forwarded_params +
                                 R"(,"resultType":"complete","_meta":{"io.modelcontextprotocol/serverInfo":)"
                                 R"({"name":"echo-device","version":"1"}}}})");

  const auto frames = device->frames();
  // Two handshake frames, four lists and one call make seven. This is an ASSERT because the lines
  // below index into the frames.
  ASSERT_EQ(frames.size(), 7u);
  EXPECT_EQ(count_initialize(frames), 1u);
  // The relay introduces itself to the device. The client's own name "pinned" and its version
  // 2026-07-28 do not get this far.
  EXPECT_EQ(json::parse(frames[0]).at("params"),
            json::parse(R"({"protocolVersion":"2025-11-25","capabilities":{},)"
                        R"("clientInfo":{"name":"korvane-relay","version":"1"}})"));
  EXPECT_EQ(frames[1], R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  for (const auto& frame : frames) EXPECT_EQ(frame.find("io.modelcontextprotocol/"), frame.npos) << frame;
  EXPECT_NE(frames.back().find(R"("params":)" + forwarded_params), std::string::npos) << frames.back();

  // A new link is a new device process: it gets the handshake again.
  device.reset();
  auto again = connect_echo_device("dev-1");
  EXPECT_EQ(post(modern_body("tools/list"), standard_headers("tools/list"), token).result_int(), 200u);
  EXPECT_EQ(count_initialize(again->frames()), 1u);
}

// With no device linked, the relay answers from what it holds itself, yet the results still carry
// the fields the modern revision asks for.
TEST_F(ModernMcp, OfflineAnswersComeInTheRevisionsShape) {
  const std::string token = testing::connect_client(state_, "dev-1");
  const Reply listed = post(modern_body("tools/list"), standard_headers("tools/list"), token);
  const json::value list = json::parse(listed.body());
  EXPECT_EQ(list.at("result").at("tools").as_array().size(), 14u);
  EXPECT_EQ(list.at("result").at("cacheScope"), "private");
  EXPECT_EQ(list.at("result").at("_meta").at("io.modelcontextprotocol/serverInfo").at("name"), "korvane-memory");
  const Reply called = post(modern_body("tools/call", R"("name":"recall","arguments":{})"),
                            standard_headers("tools/call", "recall"), token);
  const json::value call = json::parse(called.body());
  // Being offline is reported as a completed tool result with a status inside it, not as a
  // JSON-RPC error, so the answer can be read like that of any other call.
  EXPECT_EQ(call.at("result").at("structuredContent").at("status"), "device_offline");
  EXPECT_EQ(call.at("result").at("resultType"), "complete");
  // ttlMs goes with list and discover results, which a client may cache. The result of a tool call
  // must not carry it.
  EXPECT_EQ(call.at("result").as_object().count("ttlMs"), 0u);
}

// A device may send requests of its own while it works on a call. A modern client has no session
// through which to receive them, so the relay must answer the device itself and still deliver the
// result of the waiting call.
TEST_F(ModernMcp, RequestsOfTheDeviceAreRefusedWhileAModernCallWaits) {
  const std::string token = testing::connect_client(state_, "dev-1");
  testing::TestDevice device(relay_.server.port(), "dev-1", "echo-secret");
  ASSERT_TRUE(testing::eventually_linked(state_, "dev-1", true));
  // post() blocks until the reply is there, so the client needs its own thread while this one
  // plays the device. Until the join, use EXPECT and not ASSERT: an ASSERT would leave the
  // function and destroy a joinable thread, which ends the whole program.
  std::thread client([&] {
    const Reply reply = post(modern_body("tools/call", R"("name":"recall","arguments":{})"),
                             standard_headers("tools/call", "recall"), token);
    EXPECT_EQ(json::parse(reply.body()).at("result").at("done"), true) << reply.body();
  });
  answer_handshake(device);
  // Reading the call before asking anything makes sure that it is really pending on the device
  // when the device's own request arrives.
  const json::value call = device.receive_json();
  device.send(R"({"jsonrpc":"2.0","id":"ask-1","method":"roots/list"})");
  const json::value refusal = device.receive_json();
  EXPECT_EQ(refusal.at("id"), "ask-1");
  EXPECT_EQ(refusal.at("error").at("code"), -32601);
  // The answer has to use the id the relay chose for the call, not the client's 7, since the relay
  // finds the waiting client by it.
  device.send(R"({"jsonrpc":"2.0","id":)" + json::serialize(call.at("id")) + R"(,"result":{"done":true}})");
  client.join();
}

// The modern revision has no session to end, so a closed connection is the sign that nobody wants
// the answer any more. The test follows that sign to the device, the pending table and the
// metrics.
TEST_F(ModernMcp, AClientThatClosesItsConnectionCancelsItsCallOnTheDevice) {
  const std::string token = testing::connect_client(state_, "dev-1");
  auto device = connect_echo_device("dev-1");
  auto leaving = std::make_unique<testing::Connection>(relay_.server.port());
  // Sent without reading a reply, which would block, because the device leaves "never_answers"
  // unanswered.
  leaving->send(mcp_request(modern_body("tools/call", R"("name":"never_answers","arguments":{})"),
                            standard_headers("tools/call", "never_answers"), token));
  // Two handshake frames and the call. The connection may be closed only after the call has
  // reached the device; closed earlier, there might be nothing to cancel there.
  ASSERT_TRUE(testing::eventually([&] { return device->frames().size() == 3; }));
  const json::value call = json::parse(device->frames()[2]);
  ASSERT_EQ(call.at("method"), "tools/call");
  const std::string relay_id(call.at("id").as_string());

  leaving.reset();
  ASSERT_TRUE(testing::eventually([&] { return device->frames().size() == 4; }));
  // The cancellation names the relay's id, the only one the device knows. The client's id 7 would
  // mean nothing to it.
  EXPECT_EQ(device->frames()[3], R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":")" +
                                     relay_id + R"(","reason":"The client closed its connection."}})");
  const Grant grant = testing::grant_of(state_, token);
  // Looks up the client's own id under its connection and must find nothing. An entry left here
  // would tie the id 7 to a call that is already gone.
  EXPECT_FALSE(pending_relay_id(*testing::link_of(state_, "dev-1"), grant.connection, json::value(7)));
  // The call is counted once its cancellation has gone out, which the device may see first.
  EXPECT_TRUE(testing::eventually(
      [&] { return state_.metrics->calls_of(CallOutcome::cancelled, CallEra::modern).value(MethodGroup::tools) == 1; }));
  EXPECT_TRUE(testing::eventually([&] { return state_.metrics->pending_requests.value() == 0; }));

  // The relay goes on serving the device and the client.
  const Reply answered = post(modern_body("tools/call", R"("name":"recall","arguments":{})"),
                              standard_headers("tools/call", "recall"), token);
  EXPECT_EQ(json::parse(answered.body()).at("result").at("echo").at("name"), "recall") << answered.body();
  // The two handshake frames, the cancelled call, its cancellation and this call. A sixth frame
  // would mean that the link was initialized again or the cancellation sent twice.
  EXPECT_EQ(device->frames().size(), 5u);
}

// Connections are dealt to the relay's two runtimes in turn: of two opened one after the other, one
// is served on the runtime of the device's link and one on the other, whose call runs on the link's
// runtime all the same. Each client's leaving cancels its own call, and only that one.
TEST_F(ModernMcp, ClientsLeavingFromEitherRuntimeCancelTheirOwnCalls) {
  const std::string token = testing::connect_client(state_, "dev-1");
  auto device = connect_echo_device("dev-1");
  std::vector<std::unique_ptr<testing::Connection>> leaving;
  for (int client = 0; client < 2; ++client) {
    leaving.push_back(std::make_unique<testing::Connection>(relay_.server.port()));
    // Both requests carry the JSON-RPC id 7 and the same token, so this argument is the only thing
    // in the frames that tells the two calls apart.
    const std::string arguments = R"("name":"never_answers","arguments":{"client":)" + std::to_string(client) + "}";
    leaving.back()->send(mcp_request(modern_body("tools/call", arguments), standard_headers("tools/call", "never_answers"),
                                     token));
  }
  // The relay's own "initialize" and "notifications/initialized", then the two calls in either order.
  ASSERT_TRUE(testing::eventually([&] { return device->frames().size() == 4; }));
  std::vector<std::string> relay_ids(2);
  for (std::size_t frame = 2; frame < 4; ++frame) {
    const json::value call = json::parse(device->frames()[frame]);
    // Files each relay id under the client that made the call, whichever of the two arrived first,
    // so the checks below do not depend on their order.
    relay_ids[call.at("params").at("arguments").at("client").to_number<std::size_t>()] = call.at("id").as_string();
  }

  for (std::size_t client = 0; client < 2; ++client) {
    leaving[client].reset();
    // The clients leave one at a time. After client 0 there must be five frames, with its
    // cancellation at index 4; after client 1 six, with the next one at index 5. A leaving client
    // that took both calls down would be noticed through the ids or the counts.
    ASSERT_TRUE(testing::eventually([&] { return device->frames().size() == 5 + client; }));
    const json::value cancellation = json::parse(device->frames()[4 + client]);
    EXPECT_EQ(cancellation.at("method"), "notifications/cancelled");
    EXPECT_EQ(cancellation.at("params").at("requestId").as_string(), relay_ids[client]);
  }
  EXPECT_TRUE(testing::eventually(
      [&] { return state_.metrics->calls_of(CallOutcome::cancelled, CallEra::modern).value(MethodGroup::tools) == 2; }));
  EXPECT_TRUE(testing::eventually([&] { return state_.metrics->pending_requests.value() == 0; }));
}

// While a call waits, the relay watches the connection for its end. Bytes that arrive there may
// also be the next request, and this test makes sure that they are kept and served instead of
// being read as a disconnect.
TEST_F(ModernMcp, ARequestSentWhileAnotherWaitsIsServedNextNotTakenForALeavingClient) {
  const std::string token = testing::connect_client(state_, "dev-1");
  testing::TestDevice device(relay_.server.port(), "dev-1", "echo-secret");
  ASSERT_TRUE(testing::eventually_linked(state_, "dev-1", true));
  testing::Connection connection(relay_.server.port());
  // The two calls get the ids 1 and 2 and different tools, so that the device side can tell them
  // apart by name.
  connection.send(mcp_request(modern_body("tools/call", R"("name":"recall","arguments":{})", "1"),
                              standard_headers("tools/call", "recall"), token));
  answer_handshake(device);
  const json::value first = device.receive_json();
  connection.send(mcp_request(modern_body("tools/call", R"("name":"remember","arguments":{})", "2"),
                              standard_headers("tools/call", "remember"), token));
  // The second request reaches the relay while the first waits; only then does the first get its answer.
  EXPECT_TRUE(testing::eventually([&] { return state_.metrics->pending_requests.value() == 1; }));
  // No counter shows that the second request has arrived, since it does not count as pending
  // before its turn and the gauge stays at 1. The pause gives its bytes time to reach the relay.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  device.send(R"({"jsonrpc":"2.0","id":)" + json::serialize(first.at("id")) + R"(,"result":{"n":1}})");
  EXPECT_EQ(json::parse(connection.read_reply().body()).at("result").at("n"), 1);
  // The second call is read only after the first reply has come back, which keeps to the order in
  // which HTTP/1.1 answers requests on one connection.
  const json::value second = device.receive_json();
  EXPECT_EQ(second.at("params").at("name"), "remember");
  device.send(R"({"jsonrpc":"2.0","id":)" + json::serialize(second.at("id")) + R"(,"result":{"n":2}})");
  EXPECT_EQ(json::parse(connection.read_reply().body()).at("result").at("n"), 2);
  EXPECT_EQ(state_.metrics->calls_of(CallOutcome::cancelled, CallEra::modern).value(MethodGroup::tools), 0u);
}

// A tool's schema can mark an argument with x-mcp-header, and then its value has to appear in a
// matching Mcp-Param- header too. The relay must check this before it forwards the call.
TEST_F(ModernMcp, ArgumentsTheToolMarksMustBeMirroredInMcpParamHeaders) {
  const std::string token = testing::connect_client(state_, "dev-1");
  // The marks come from this saved tools list. It is stored before the device connects, so the
  // relay has it from the first call on.
  testing::await(state_.backend->save_answers(
      "dev-1", SavedAnswers{.initialize_result = std::nullopt,
                            .tools_result = R"({"tools":[{"name":"recall","inputSchema":{"type":"object",)"
                                                        R"("properties":{"region":{"type":"string","x-mcp-header":"Region"},)"
                                                        R"("limit":{"type":"integer","x-mcp-header":"Limit"}}}}]})"}));
  auto device = connect_echo_device("dev-1");
  const auto call = [](std::string_view arguments) {
    return modern_body("tools/call", R"("name":"recall","arguments":)" + std::string(arguments));
  };
  // Takes the extra headers by value and appends them to the standard ones, so the mirrored
  // arguments are the only thing in which the cases differ.
  const auto with = [](Headers headers) {
    Headers all = standard_headers("tools/call", "recall");
    all.insert(all.end(), headers.begin(), headers.end());
    return all;
  };
  // The encoded case stands for " padded ", whose outer spaces would be lost in a plain header
  // value. The lower-case mcp-param-limit shows that header names are matched without regard to
  // case, and its "5" that an integer is mirrored as its digits. A header is refused when its
  // marked argument is absent, but ignored when the schema has no mark for it.
  const struct {
    std::string what;
    std::string body;
    Headers headers;
    unsigned status;
  } cases[] = {
      {"both mirrored", call(R"({"region":"us-west1","limit":5})"), with({{"Mcp-Param-Region", "us-west1"}, {"mcp-param-limit", "5"}}),
       200},
      {"mirrored in the encoded form", call(R"({"region":" padded "})"), with({{"Mcp-Param-Region", "=?base64?IHBhZGRlZCA=?="}}),
       200},
      {"no marked argument, no header", call(R"({"query":"x"})"), with({}), 200},
      {"a header the schema does not mark", call(R"({"query":"x"})"), with({{"Mcp-Param-Query", "y"}}), 200},
      {"the header missing", call(R"({"region":"us-west1"})"), with({}), 400},
      {"another value", call(R"({"region":"us-west1"})"), with({{"Mcp-Param-Region", "eu-west1"}}), 400},
      {"another number", call(R"({"limit":5})"), with({{"Mcp-Param-Limit", "6"}}), 400},
      {"a header for an argument not sent", call(R"({})"), with({{"Mcp-Param-Region", "us-west1"}}), 400},
  };
  // Counted from the table rather than written as a number, so that new cases keep the final check
  // right. With the four accepted cases here, the device must have seen 2 + 4 = 6 frames.
  std::size_t forwarded = 0;
  for (const auto& c : cases) {
    const Reply reply = post(c.body, c.headers, token);
    EXPECT_EQ(reply.result_int(), c.status) << c.what << ": " << reply.body();
    const json::value body = json::parse(reply.body());
    if (c.status == 200) {
      ++forwarded;
      EXPECT_EQ(body.at("result").at("echo").at("name"), "recall") << c.what << ": " << reply.body();
    } else {
      EXPECT_EQ(body.at("error").at("code"), -32020) << c.what << ": " << reply.body();
    }
  }
  // A refused call never reaches the device: after the handshake, it saw only the others.
  EXPECT_EQ(device->frames().size(), 2 + forwarded);
}

TEST_F(ModernMcp, AReadOnlyConnectionIsRefusedWriteToolsAsBefore) {
  // The grant is a copy: setting read_only on it changes nothing in the backend until token_for
  // issues a token for the edited version, and that token is the one to post with.
  Grant grant = testing::grant_of(state_, testing::connect_client(state_, "dev-1"));
  grant.scope.read_only = true;
  const std::string token = dynamic_cast<testing::BackendWithGrants&>(*state_.backend).token_for(grant);
  auto device = connect_echo_device("dev-1");
  // The headers agree with the body and the device is linked, so the only reason left to refuse
  // the call is the scope of the grant.
  const Reply refused = post(modern_body("tools/call", R"("name":"remember","arguments":{"text":"x"})"),
                             standard_headers("tools/call", "remember"), token);
  // The refusal is an error inside a 200 reply. It comes from handling the call, unlike the header
  // and version errors, which change the HTTP status.
  EXPECT_EQ(refused.result_int(), 200u);
  EXPECT_EQ(json::parse(refused.body()).at("error").at("data").at("status"), "relay_scope");
}

}  // namespace
}  // namespace korvane
