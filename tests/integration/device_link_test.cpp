/*
 * Runs a relay inside the test process and connects test devices to it over real sockets, checking
 * how a device link is opened, used, replaced and ended. A test first waits until its device is
 * linked, then starts a request through request_on, which yields a future. The device side reads
 * the forwarded frame, takes the relay's own id from it and sends an answer under that id. The
 * future then gives the outcome, with the client's id put back. Log checks call capture_log before
 * the frames of interest are sent and read the log only after something has shown that the relay
 * handled them.
 */
#include "device/device_link.hpp"
#include "device/forwarding.hpp"
#include "device/link_closing.hpp"
#include "support/await.hpp"
#include "support/captured_log.hpp"
#include "support/eventually.hpp"
#include "support/http_client.hpp"
#include "support/links.hpp"
#include "support/relay_under_test.hpp"
#include "support/test_device.hpp"
#include "util/json_writer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

namespace korvane {
namespace {

namespace bhttp = boost::beast::http;
namespace json = boost::json;
using namespace std::chrono_literals;
using testing::Reply;
using testing::TestDevice;

using testing::eventually_linked;
using testing::link_of;

// A request to the device's current link, waiting as long as the state says.
std::future<DeviceReply> request_on(const RelayState& state, boost::asio::any_io_executor runtime,
                                    std::string_view device_id, json::value message, std::string owner = "conn-1",
                                    AnswerUse use = AnswerUse::read) {
  // The link is looked up here on the calling thread, before the coroutine runs, so a request
  // stays with the link that was current at the call even if the device connects again later. The
  // reply wait is read from the state at the same moment, which is how tests shorten it.
  return boost::asio::co_spawn(runtime,
                               request_device(link_of(state, device_id), std::move(owner), std::move(message),
                                              state.device_waits.reply, nullptr, use),
                               boost::asio::use_future);
}

// state_ and server_ are references into relay_, so relay_ has to stay declared before them. Tests
// that need other waits build a relay of their own instead of using this one.
class DeviceLinks : public ::testing::Test {
 protected:
  std::future<DeviceReply> request(std::string_view device_id, json::value message, std::string owner = "conn-1",
                                   AnswerUse use = AnswerUse::read) {
    return request_on(state_, server_.executor(), device_id, std::move(message), std::move(owner), use);
  }

  // Dereferences the looked-up link unchecked, so the device must already be linked. Nothing is
  // awaited, as a notification has no answer.
  bool notify(std::string_view device_id, json::value message) {
    return notify_device(*link_of(state_, device_id), message);
  }

  // Builds the upgrade request by hand rather than through TestDevice, so that a case can leave
  // out or distort a header and read the relay's plain HTTP reply. With upgrade false the
  // websocket headers are absent and the request is an ordinary GET.
  Reply handshake(std::vector<std::pair<std::string, std::string>> headers, bool upgrade = true) {
    bhttp::request<bhttp::string_body> request{bhttp::verb::get, "/device", 11};
    if (upgrade) {
      request.set(bhttp::field::connection, "Upgrade");
      request.set(bhttp::field::upgrade, "websocket");
      request.set(bhttp::field::sec_websocket_version, "13");
      request.set(bhttp::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    }
    // insert adds a field without replacing one of the same name, and it keeps empty values, which
    // the empty Origin and instance cases depend on.
    for (const auto& [name, value] : headers) request.insert(name, value);
    return testing::exchange(server_.port(), std::move(request));
  }

  // Tests wait on this after connecting because request and notify use the current link, and after
  // a disconnect because the relay notices the end on its own threads.
  bool linked(std::string_view device_id, bool expected) { return eventually_linked(state_, device_id, expected); }

  testing::RelayUnderTest relay_{memory("https://relay.example")};
  RelayState& state_ = relay_.state;
  testing::TestServer& server_ = relay_.server;
};

// The id is any JSON value, since tests pass numbers, strings and null. Members keep this order
// when written, and some tests compare the forwarded text byte for byte.
json::value tool_call(json::value id) {
  return json::object{{"jsonrpc", "2.0"}, {"id", std::move(id)}, {"method", "tools/call"},
                      {"params", json::object{{"name", "recall"}}}};
}

// The first device connects only to bind "dev-bound" to its secret and is gone before the cases
// run. The binding outlasts the link, which is why "Bearer other" is refused further down.
TEST_F(DeviceLinks, HandshakeRefusals) {
  { TestDevice bound(server_.port(), "dev-bound", "secret-S"); }
  // Each case breaks one rule and otherwise sends what that check needs to be reached. The
  // cross-origin case carries a valid id and secret, for instance, so only its Origin header can
  // explain the 403.
  const struct {
    std::vector<std::pair<std::string, std::string>> headers;
    bool upgrade;
    unsigned status;
    std::string_view body;
  } cases[] = {
      {{{"X-Korvane-Device-Id", "dev-bound"}, {"Authorization", "Bearer secret-S"}}, false, 426, ""},
      {{{"Origin", "https://evil.example"}, {"X-Korvane-Device-Id", "dev-bound"}, {"Authorization", "Bearer secret-S"}},
       true, 403, "cross-origin browser requests are not supported"},
      {{{"Origin", ""}}, true, 403, "cross-origin browser requests are not supported"},
      {{{"Authorization", "Bearer secret-S"}}, true, 401, "missing X-Korvane-Device-Id header"},
      {{{"X-Korvane-Device-Id", "dev-\xC3\xA9"}, {"Authorization", "Bearer secret-S"}}, true, 401,
       "missing X-Korvane-Device-Id header"},
      {{{"X-Korvane-Device-Id", "dev-new"}}, true, 401, "missing or invalid bearer token"},
      {{{"X-Korvane-Device-Id", "dev-new"}, {"Authorization", "bearer secret-S"}}, true, 401,
       "missing or invalid bearer token"},
      {{{"X-Korvane-Device-Id", "dev-new"}, {"Authorization", "Basic abc"}}, true, 401, "missing or invalid bearer token"},
      {{{"X-Korvane-Device-Id", std::string(257, 'd')}, {"Authorization", "Bearer secret-S"}}, true, 401,
       "X-Korvane-Device-Id is longer than 256 bytes"},
      {{{"X-Korvane-Device-Id", "dev-bound"}, {"Authorization", "Bearer other"}}, true, 401,
       "this device id is already registered with a different secret"},
      {{{"X-Korvane-Device-Id", "dev-new"}, {"Authorization", "Bearer secret-S"}, {"X-Korvane-Device-Instance", ""}},
       true, 400, "X-Korvane-Device-Instance must be 1 to 64 letters, digits, '-' or '_'"},
      {{{"X-Korvane-Device-Id", "dev-new"}, {"Authorization", "Bearer secret-S"},
        {"X-Korvane-Device-Instance", "s1.forged"}},
       true, 400, "X-Korvane-Device-Instance must be 1 to 64 letters, digits, '-' or '_'"},
      {{{"X-Korvane-Device-Id", "dev-new"}, {"Authorization", "Bearer secret-S"},
        {"X-Korvane-Device-Instance", std::string(65, 'i')}},
       true, 400, "X-Korvane-Device-Instance must be 1 to 64 letters, digits, '-' or '_'"},
  };
  for (const auto& c : cases) {
    const Reply reply = handshake(c.headers, c.upgrade);
    EXPECT_EQ(reply.result_int(), c.status) << reply.body();
    // An empty body in a case means that only the status is compared, as for the 426.
    if (!c.body.empty()) {
      EXPECT_EQ(reply.body(), c.body);
      EXPECT_EQ(reply[bhttp::field::content_type], "text/plain; charset=utf-8");
      // Even the 401 replies carry no authentication challenge header.
      EXPECT_EQ(reply.find(bhttp::field::www_authenticate), reply.end());
    }
  }
  // Refusals stored nothing: "dev-new" is still free for any secret. An id of 256 bytes is one.
  TestDevice fresh(server_.port(), "dev-new", "any");
  EXPECT_TRUE(linked("dev-new", true));
  // 256 bytes is the longest id accepted; the table above shows 257 refused.
  TestDevice longest(server_.port(), std::string(256, 'd'), "any");
  EXPECT_TRUE(linked(std::string(256, 'd'), true));
  // The instance name is 6 + 58 = 64 characters and uses each permitted kind, so it sits on the
  // upper limit that the 65-character case exceeds.
  EXPECT_EQ(handshake({{"X-Korvane-Device-Id", "dev-named"},
                       {"Authorization", "Bearer any"},
                       {"X-Korvane-Device-Instance", "Az09-_" + std::string(58, 'i')}})
                .result_int(),
            101u);
}

// The devices live in blocks of their own, so each has disconnected before the next one connects.
// What is tested is thus the stored binding and not a clash between live links.
TEST_F(DeviceLinks, AnIdIsBoundToItsFirstSecret) {
  { TestDevice first(server_.port(), "Dev-A", "S"); }
  { TestDevice again(server_.port(), "Dev-A", "  S "); }  // the bearer token is trimmed
  EXPECT_EQ(handshake({{"X-Korvane-Device-Id", "Dev-A"}, {"Authorization", "Bearer T"}}).result_int(), 401u);
  { TestDevice still(server_.port(), "Dev-A", "S"); }
  // Case matters: "dev-a" is another device, free to bind its own secret; secrets may repeat.
  { TestDevice other(server_.port(), "dev-a", "T"); }
  { TestDevice shared(server_.port(), "dev-b", "S"); }
  // The handshake offers no subprotocol, so the reply must not name one.
  const Reply upgraded = handshake({{"X-Korvane-Device-Id", "dev-a"}, {"Authorization", "Bearer T"}});
  EXPECT_EQ(upgraded.result_int(), 101u);
  EXPECT_EQ(upgraded.find(bhttp::field::sec_websocket_protocol), upgraded.end());
  EXPECT_EQ(upgraded[bhttp::field::server], "korvane-relay");
}

// A code has to work after the device that asked for it has disconnected, and asking for another
// must not cancel the first.
TEST_F(DeviceLinks, PairingCodesOutliveTheLink) {
  // Declared outside the block so that the codes outlive the device.
  std::string first, second;
  {
    TestDevice device(server_.port(), "dev-1", "s");
    device.send(R"({"korvane_relay_control":"pair_start"})");
    const auto text = device.receive();
    ASSERT_TRUE(text);
    const json::value message = json::parse(*text);
    first = std::string(message.at("pairing_code").as_string());
    // Compares the raw text, which fixes the member order and has expires_in as a number.
    EXPECT_EQ(*text, R"({"korvane_relay_control":"pairing_code","pairing_code":")" + first + R"(","expires_in":600})");
    EXPECT_EQ(first.size(), 11u);
    // With 11 characters and a dash at index 5, a code is two groups of five around the dash.
    EXPECT_EQ(first[5], '-');

    // An extra id member does not turn the control message into an answer; it still yields a code.
    device.send(R"({"korvane_relay_control":"pair_start","id":"x"})");
    second = std::string(device.receive_json().at("pairing_code").as_string());
    EXPECT_NE(first, second);
  }
  EXPECT_TRUE(linked("dev-1", false));
  // Both codes are redeemed only once the link is known to be gone, so the backend cannot be
  // leaning on the live connection.
  for (const std::string& code : {first, second}) {
    EXPECT_TRUE(testing::await(state_.backend->authorize(
        CodeRequest{code, "client", "http://127.0.0.1/cb", "challenge"}, state_.clock->now())))
        << code;
  }
}

// The relay swaps the client's id for one of its own on the way out and back again on the way in.
// Client ids need not be unique across connections, so they could not serve to match answers.
TEST_F(DeviceLinks, RepliesComeBackUnderTheClientsId) {
  TestDevice device(server_.port(), "dev-1", "s");
  ASSERT_TRUE(linked("dev-1", true));
  auto reply = request("dev-1", tool_call(5));

  const std::string forwarded = *device.receive();
  const json::value frame = json::parse(forwarded);
  const std::string relay_id(frame.at("id").as_string());
  // The id is "kvr-" and 26 more characters. The size test below relies on this length of 30.
  EXPECT_EQ(relay_id.size(), 30u);
  EXPECT_TRUE(relay_id.starts_with("kvr-"));
  // Only the id differs from tool_call(5), and it stands in its original position.
  EXPECT_EQ(forwarded, R"({"jsonrpc":"2.0","id":")" + relay_id +
                           R"(","method":"tools/call","params":{"name":"recall"}})");

  device.send(R"({"jsonrpc":"2.0","id":")" + relay_id + R"(","result":{"n":1.0},"extra":[true]})");
  const DeviceReply answer = reply.get();
  EXPECT_EQ(answer.outcome, DeviceOutcome::answered);
  // The client's id returns as the number 5, not a string; 1.0 keeps its fraction and the unknown
  // member "extra" survives.
  EXPECT_EQ(write_json(answer.answer), R"({"jsonrpc":"2.0","id":5,"result":{"n":1.0},"extra":[true]})");
}

// "%ID%" stands for the relay id's string literal in a device's answer, "%ESCAPED_ID%" for one that
// spells its first letter with an escape.
std::string answer_with(std::string_view answer, const std::string& relay_id) {
  // Only the first occurrence of a mark is replaced, and an absent mark leaves the text as it is,
  // so a case may use either mark.
  std::string text(answer);
  const auto put = [&text](std::string_view mark, const std::string& literal) {
    if (const auto at = text.find(mark); at != std::string::npos) text.replace(at, mark.size(), literal);
  };
  put("%ID%", "\"" + relay_id + "\"");
  put("%ESCAPED_ID%", "\"\\u006b" + relay_id.substr(1) + "\"");
  return text;
}

// An answer must pass through with only the bytes of its top-level id changed. Parsing and
// rewriting it would alter the spacing, the escapes and numbers such as 1E0, 0.1000 or the
// 30-digit integer in the cases below.
TEST_F(DeviceLinks, AnswersComeBackAsTheDeviceWroteThemButForTheirId) {
  TestDevice device(server_.port(), "dev-1", "s");
  ASSERT_TRUE(linked("dev-1", true));
  // is_error is expected for an "error" member and also for a result whose structured content has
  // the status device_offline. The ids nested inside a result must stay untouched, as in the -1.5
  // case.
  const struct {
    json::value client_id;
    std::string_view answer;
    std::string_view passed_on;
    bool is_error;
  } cases[] = {
      {5, " { \"jsonrpc\" : \"2.0\" ,\n  \"id\" : %ID% , \"result\" : { \"n\" : 1.0 } }\n",
       " { \"jsonrpc\" : \"2.0\" ,\n  \"id\" : 5 , \"result\" : { \"n\" : 1.0 } }\n", false},
      {"abc", R"({"id":%ID%,"result":{"a":1e20,"b":-0,"c":123456789012345678901234567890,"d":1E0,"e":-0.0,"f":0.1000}})",
       R"({"id":"abc","result":{"a":1e20,"b":-0,"c":123456789012345678901234567890,"d":1E0,"e":-0.0,"f":0.1000}})", false},
      {-1.5, R"({"jsonrpc":"2.0","result":{"id":"kvr-nested","items":[{"id":1}]},"id":%ID%})",
       R"({"jsonrpc":"2.0","result":{"id":"kvr-nested","items":[{"id":1}]},"id":-1.5})", false},
      {"q\"/\xC3\xA9", R"({"jsonrpc":"2.0","\u0069d":%ESCAPED_ID%,"result":{"t\u00e9xt":"a\nb \"q\" \ud83d\ude00 \/"}})",
       "{\"jsonrpc\":\"2.0\",\"\\u0069d\":\"q\\\"/\xC3\xA9\",\"result\":{\"t\\u00e9xt\":\"a\\nb \\\"q\\\" \\ud83d\\ude00 \\/\"}}",
       false},
      {nullptr, R"({"jsonrpc":"2.0","id":%ID%,"error":{"code":-32601,"message":"no"}})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32601,"message":"no"}})", true},
      {7, R"({"jsonrpc":"2.0","id":%ID%,"result":{"structuredContent":{"status":"device_offline"}}})",
       R"({"jsonrpc":"2.0","id":7,"result":{"structuredContent":{"status":"device_offline"}}})", true},
      // An id named twice: the parsed document, which keeps the last in the first one's place, written anew.
      {8, R"({"id":"kvr-other", "result":{"n":1.0}, "id":%ID%})", R"({"id":8,"result":{"n":1.0}})", false},
  };
  for (const auto& c : cases) {
    // The same answer is sent for both uses: the text to pass on must not depend on the use, while
    // the parsed document is filled in for read alone.
    for (const AnswerUse use : {AnswerUse::pass_on, AnswerUse::read}) {
      auto reply = request("dev-1", tool_call(c.client_id), "conn-1", use);
      device.send(answer_with(c.answer, std::string(device.receive_json().at("id").as_string())));
      const DeviceReply answer = reply.get();
      ASSERT_EQ(answer.outcome, DeviceOutcome::answered) << c.answer;
      EXPECT_EQ(answer.text, c.passed_on);
      EXPECT_EQ(answer.is_error, c.is_error) << c.answer;
      // A default json::value is null, which is what pass_on leaves in the answer.
      EXPECT_EQ(answer.answer, use == AnswerUse::read ? json::parse(c.passed_on) : json::value()) << c.answer;
    }
  }

  // Named twice, the id that counts is the last, whatever the first says.
  auto reply = request("dev-1", tool_call(9), "conn-1", AnswerUse::pass_on);
  // The first frame starts with the right id but ends with kvr-x, so it is dropped and the request
  // keeps waiting. The second frame then settles it, which also shows that the drop did not use up
  // the pending entry.
  const std::string relay_id(device.receive_json().at("id").as_string());
  testing::capture_log();
  device.send(answer_with(R"({"id":%ID%,"result":{"first":true},"id":"kvr-x"})", relay_id));
  device.send(answer_with(R"({"id":%ID%,"result":{"second":true}})", relay_id));
  EXPECT_EQ(reply.get().text, R"({"id":9,"result":{"second":true}})");
  EXPECT_EQ(testing::captured_log(), "[relay] device dev-1 response for unknown/expired id kvr-x; dropping\n");
}

// Eight frames give seven log lines, since the binary one is passed over without a word. An id
// that is not a string, such as 7, is logged as blank.
TEST_F(DeviceLinks, FramesThatAnswerNothingAreLoggedAndDropped) {
  TestDevice device(server_.port(), "dev-1", "s");
  ASSERT_TRUE(linked("dev-1", true));
  testing::capture_log();
  device.send("not json");
  device.send(R"([{"jsonrpc":"2.0","id":"kvr-x","result":{}}])");
  device.send(R"({"jsonrpc":"2.0","method":"notifications/progress"})");
  device.send(R"({"jsonrpc":"2.0","id":7,"result":{}})");
  // The raw string holds the JSON escape \n, so the parsed id contains a real line break. The log
  // writes it as \x0a, which keeps this frame to a single log line.
  device.send(R"({"jsonrpc":"2.0","id":"kvr-made-up\n[relay] forged","result":{}})");
  device.send(R"({"korvane_relay_control":"other"})");
  device.send_binary("binary frames are ignored");
  device.send("");
  // The pairing exchange travels the same link after the frames, so once it completes the relay
  // has worked through them and the log can be compared.
  device.pair();
  EXPECT_EQ(testing::captured_log(),
            "[relay] device dev-1 sent a non-JSON message; ignoring\n"
            "[relay] device dev-1 sent a message with no id; dropping\n"
            "[relay] device dev-1 sent a message with no id; dropping\n"
            "[relay] device dev-1 response for unknown/expired id ; dropping\n"
            "[relay] device dev-1 response for unknown/expired id kvr-made-up\\x0a[relay] forged; dropping\n"
            "[relay] device dev-1 sent a message with no id; dropping\n"
            "[relay] device dev-1 sent a non-JSON message; ignoring\n");
  // None of these frames costs the device its link.
  EXPECT_TRUE(link_of(state_, "dev-1"));
}

TEST_F(DeviceLinks, RepliesOverOneMegabyteBecomeAnError) {
  TestDevice device(server_.port(), "dev-1", "s");
  ASSERT_TRUE(linked("dev-1", true));
  // Pads the text so that the whole frame has exactly the given size. The size must be at least
  // that of head and tail together, or the unsigned subtraction would wrap.
  const auto reply_of_size = [](const std::string& relay_id, std::size_t size) {
    const std::string head = R"({"jsonrpc":"2.0","id":")" + relay_id + R"(","result":{"text":")";
    const std::string tail = R"("}})";
    return head + std::string(size - head.size() - tail.size(), 'a') + tail;
  };

  // 1,048,576 bytes is 1024 * 1024, the largest answer still delivered.
  auto exact = request("dev-1", tool_call("a"));
  device.send(reply_of_size(std::string(device.receive_json().at("id").as_string()), 1'048'576));
  const DeviceReply delivered = exact.get();
  EXPECT_EQ(delivered.outcome, DeviceOutcome::answered);
  EXPECT_EQ(delivered.answer.at("id"), "a");
  // The bare frame is 46 bytes and the relay id adds 30, so 76 bytes are framing and the text
  // holds 1,048,500.
  const std::size_t framing = std::string_view(R"({"jsonrpc":"2.0","id":"","result":{"text":""}})").size() + 30;
  EXPECT_EQ(delivered.answer.at("result").at("text").as_string().size(), 1'048'576u - framing);

  testing::capture_log();
  auto over = request("dev-1", tool_call(nullptr));
  const std::string relay_id(device.receive_json().at("id").as_string());
  device.send(reply_of_size(relay_id, 1'048'577));
  const DeviceReply refused = over.get();
  EXPECT_EQ(testing::captured_log(),
            "[relay] device dev-1 response of 1048577 bytes is over the 1 MB cap\n");
  // The outcome is still answered: the relay writes the error itself, under the client's id, here
  // null, so the caller gets a normal JSON-RPC reply instead of waiting for the timeout.
  EXPECT_EQ(refused.outcome, DeviceOutcome::answered);
  EXPECT_EQ(write_json(refused.answer),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32000,"message":"The answer was larger than the relay )"
            R"(carries (1 MB). Ask for less at once.","data":{"status":"message_too_large"}}})");
  // The refused answer has also removed the pending entry, even though its content was not
  // delivered.
  EXPECT_FALSE(pending_relay_id(*link_of(state_, "dev-1"), "conn-1", nullptr));
}

TEST_F(DeviceLinks, MessagesOverFourMegabytesEndTheLink) {
  TestDevice device(server_.port(), "dev-1", "s");
  ASSERT_TRUE(linked("dev-1", true));
  device.send(std::string(4'194'304, ' '));  // the largest message: accepted (and not JSON)
  // Completing a pairing shows that the link survived the 4 MiB message, and it lets the
  // "non-JSON" log line for that message go by before capturing starts.
  device.pair();
  testing::capture_log();
  try {
    device.send(std::string(4'194'305, ' '));
  } catch (const boost::system::system_error&) {
    // The relay may cut the link before the whole message is out.
  }
  EXPECT_TRUE(linked("dev-1", false));
  const std::string log = testing::captured_log();
  // Only the start of the line is compared, because the rest is the error's own text, which can
  // differ with how the connection broke.
  EXPECT_TRUE(log.starts_with("[relay] device dev-1 connection read error: ")) << log;
}

TEST_F(DeviceLinks, ANewConnectionTakesOverWhileTheOldOneFinishesItsCalls) {
  auto first = std::make_unique<TestDevice>(server_.port(), "dev-1", "s");
  ASSERT_TRUE(linked("dev-1", true));
  // Both connections use the same device id, so linked() could not tell them apart. The epoch
  // identifies the link and shows when the second has taken over.
  const std::string first_epoch = state_.live->links.find("dev-1")->epoch;
  auto on_first = request("dev-1", tool_call(1));
  const std::string first_relay_id(first->receive_json().at("id").as_string());

  TestDevice second(server_.port(), "dev-1", "s");
  ASSERT_TRUE(testing::eventually([&] {
    const auto linked = state_.live->links.find("dev-1");
    return linked && linked->epoch != first_epoch;
  }));
  // New calls go over the new link, while the old one still carries the answer it owes.
  auto on_second = request("dev-1", tool_call(2));
  const std::string second_relay_id(second.receive_json().at("id").as_string());
  // Still pending after 200ms, so the takeover has not failed the call that belongs to the old
  // link.
  EXPECT_EQ(on_first.wait_for(200ms), std::future_status::timeout);
  first->send(R"({"jsonrpc":"2.0","id":")" + first_relay_id + R"(","result":{"from":"first"}})");
  const DeviceReply first_reply = on_first.get();
  ASSERT_EQ(first_reply.outcome, DeviceOutcome::answered);
  EXPECT_EQ(first_reply.answer.at("result").at("from"), "first");

  // Its calls answered, the old link closes without code or reason.
  const auto reason = first->closed_by_relay();
  ASSERT_TRUE(reason);
  EXPECT_EQ(reason->code, boost::beast::websocket::close_code::none);
  EXPECT_TRUE(reason->reason.empty());
  first.reset();

  // Sent only after the old connection is closed and destroyed, to show that its end did not
  // disturb the call on the new link.
  second.send(R"({"jsonrpc":"2.0","id":")" + second_relay_id + R"(","result":{}})");
  EXPECT_EQ(on_second.get().outcome, DeviceOutcome::answered);
  // The first task's clean-up left the second link registered.
  EXPECT_NE(state_.live->links.find("dev-1")->epoch, first_epoch);
}

// A draining relay sends its devices away: an idle link closes with 1001 at once; one that carries a
// call first asks its device to link anew, carries the answer, then closes with 1001.
TEST_F(DeviceLinks, ADepartingLinkAsksItsDeviceToRelinkCarriesItsAnswersThenGoesAway) {
  TestDevice idle(server_.port(), "dev-idle", "s");
  TestDevice busy(server_.port(), "dev-busy", "s");
  ASSERT_TRUE(linked("dev-idle", true));
  ASSERT_TRUE(linked("dev-busy", true));
  // This pending call is what sets the two devices apart; without it "dev-busy" would be closed at
  // once like the idle one.
  auto waiting = request("dev-busy", tool_call(4));
  const std::string relay_id(busy.receive_json().at("id").as_string());

  depart(link_of(state_, "dev-idle"));
  depart(link_of(state_, "dev-busy"));
  const auto idle_reason = idle.closed_by_relay();
  ASSERT_TRUE(idle_reason);
  EXPECT_EQ(idle_reason->code, boost::beast::websocket::close_code::going_away);

  EXPECT_EQ(busy.receive(), R"({"korvane_relay_control":"relink"})");
  // Asking the device to relink must not end the call in progress, so it has to be still waiting
  // here.
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
  busy.send(R"({"jsonrpc":"2.0","id":")" + relay_id + R"(","result":{"late":true}})");
  const DeviceReply reply = waiting.get();
  ASSERT_EQ(reply.outcome, DeviceOutcome::answered);
  EXPECT_EQ(reply.answer.at("result").at("late"), true);
  const auto busy_reason = busy.closed_by_relay();
  ASSERT_TRUE(busy_reason);
  // Unlike a link replaced by a newer connection, which closes without a code, a departing link
  // says going_away.
  EXPECT_EQ(busy_reason->code, boost::beast::websocket::close_code::going_away);
  EXPECT_TRUE(linked("dev-busy", false));
}

// Requests overlap on one link, and each future must receive the answer to its own call.
TEST_F(DeviceLinks, ManyConcurrentRequestsGetTheirOwnAnswers) {
  TestDevice device(server_.port(), "dev-1", "s");
  ASSERT_TRUE(linked("dev-1", true));
  constexpr int count = 200;
  std::vector<std::future<DeviceReply>> replies;
  for (int i = 0; i < count; ++i) {
    json::value message = tool_call(i);
    // The padding grows from 0 to 199 * 50 = 9,950 bytes, so frames of very different lengths
    // follow one another. The owners rotate over conn-0 to conn-2.
    message.as_object()["params"].as_object()["arguments"] = json::object{{"n", i}, {"pad", std::string(i * 50, 'p')}};
    replies.push_back(request("dev-1", std::move(message), "conn-" + std::to_string(i % 3)));
  }
  for (int i = 0; i < count; ++i) {
    const json::value frame = device.receive_json();  // a frame that does not parse would throw here
    // Echoes the arguments under the id that came with them, in order of arrival, which need not
    // be the order in which the calls were started.
    json::object answer{{"jsonrpc", "2.0"}, {"id", frame.at("id")}, {"result", frame.at("params").at("arguments")}};
    device.send(write_json(answer));
  }
  for (int i = 0; i < count; ++i) {
    const DeviceReply reply = replies[i].get();
    ASSERT_EQ(reply.outcome, DeviceOutcome::answered);
    // Both the restored id and the echoed n must equal i; a mix-up between two calls would break
    // one of them.
    EXPECT_EQ(reply.answer.at("id"), i);
    EXPECT_EQ(reply.answer.at("result").at("n"), i);
  }
}

TEST(DeviceSendLine, FramesFromManyThreadsReachASlowDeviceWholeWithItsPongsBetweenThem) {
  RelayState relay_state = memory("https://relay.example");
  testing::RelayUnderTest relay(relay_state);
  TestDevice device(relay.server.port(), "dev-1", "s");
  ASSERT_TRUE(eventually_linked(relay.state, "dev-1", true));

  // Far more than the socket buffers of loopback grow to (4 MiB to send, 6 MiB to receive) while
  // the device does not read: most frames wait in line, handed over from the threads of a pool and
  // from the link's own runtime at once.
  constexpr int senders = 4;
  // 4 * 16 frames of about 400,000 bytes make some 25.6 MB, well over the 10 MiB the socket
  // buffers can take.
  constexpr int frames_per_sender = 16;
  boost::asio::thread_pool pool(senders - 1);
  std::vector<boost::asio::any_io_executor> runtimes{relay.server.executor()};
  // Each strand runs its own work one piece at a time, but the three strands and the server's
  // runtime can run side by side, so frames are handed over concurrently.
  for (int i = 1; i < senders; ++i) runtimes.emplace_back(boost::asio::make_strand(pool));
  std::vector<std::future<DeviceReply>> replies;
  std::set<std::string> texts_sent;
  for (int n = 0; n < senders * frames_per_sender; ++n) {
    json::value call = tool_call(n);
    // The fill letter repeats after 26 frames, so the number appended below keeps each text
    // unique: n = 0 and n = 26 are both filled with 'a' but end in "0" and "26".
    std::string text(400'000, static_cast<char>('a' + n % 26));
    text += std::to_string(n);
    call.at("params").as_object()["arguments"] = json::object{{"text", text}};
    texts_sent.insert(std::move(text));
    replies.push_back(request_on(relay.state, runtimes[n % senders], "dev-1", std::move(call)));
  }
  // Its pongs join the line while it is full.
  for (int i = 0; i < 5; ++i) device.ping();

  // A set, because the order of frames from different threads is not fixed. Equality with
  // texts_sent still catches a frame that was lost, cut or mixed with another.
  std::set<std::string> texts_received;
  for (int n = 0; n < senders * frames_per_sender; ++n) {
    const auto frame = device.receive();
    ASSERT_TRUE(frame) << "frame " << n << " did not come whole";
    const json::value request = json::parse(*frame);
    texts_received.insert(std::string(request.at("params").at("arguments").at("text").as_string()));
    device.send(write_json(json::object{{"jsonrpc", "2.0"}, {"id", request.at("id")}, {"result", json::object{}}}));
  }
  EXPECT_EQ(texts_received, texts_sent);
  for (auto& reply : replies) EXPECT_EQ(reply.get().outcome, DeviceOutcome::answered);
  EXPECT_TRUE(link_of(relay.state, "dev-1"));
}

TEST_F(DeviceLinks, ASilentDeviceTimesOutAndItsLateAnswerIsDropped) {
  RelayState quick = memory("https://relay.example");
  // request_on takes its reply wait from this state, so the request below gives up after 200ms.
  quick.device_waits.reply = 200ms;
  testing::RelayUnderTest relay(quick);
  TestDevice device(relay.server.port(), "dev-1", "s");
  ASSERT_TRUE(eventually_linked(quick, "dev-1", true));
  auto reply = request_on(quick, relay.server.executor(), "dev-1", tool_call(9));
  const std::string relay_id(device.receive_json().at("id").as_string());
  EXPECT_EQ(reply.get().outcome, DeviceOutcome::timed_out);
  // The timeout has removed the pending entry, which is why the late answer below counts as
  // unknown.
  EXPECT_FALSE(pending_relay_id(*link_of(quick, "dev-1"), "conn-1", 9));

  testing::capture_log();
  device.send(R"({"jsonrpc":"2.0","id":")" + relay_id + R"(","result":{}})");
  // Waits until the relay has handled the late answer, as no future is left to signal it.
  device.pair();
  EXPECT_EQ(testing::captured_log(),
            "[relay] device dev-1 response for unknown/expired id " + relay_id + "; dropping\n");
}

// A device that does not read must not hold its requests for ever: once a write has stalled for
// the send limit, the link ends and the waiting requests fail with it.
TEST(DeviceSendLimit, ADeviceThatStopsReadingIsCutOffAndItsRequestsFail) {
  RelayState quick = memory("https://relay.example");
  quick.device_waits.send = 300ms;
  testing::RelayUnderTest relay(quick);
  TestDevice device(relay.server.port(), "dev-1", "s");
  device.shrink_receive_buffer();
  ASSERT_TRUE(eventually_linked(quick, "dev-1", true));

  // Far more than the socket buffers hold, so writes stall once they are full.
  json::value large = tool_call(1);
  large.at("params").as_object()["arguments"] = json::object{{"text", std::string(1'000'000, 'x')}};
  std::vector<std::future<DeviceReply>> replies;
  // 24 requests of 1 MB each against a shrunken receive buffer make sure that writes really stall.
  for (int i = 0; i < 24; ++i) {
    replies.push_back(request_on(quick, relay.server.executor(), "dev-1", large));
  }
  for (auto& reply : replies) {
    // The bound turns a relay that never cuts the device off into a test failure instead of a
    // hang.
    ASSERT_EQ(reply.wait_for(10s), std::future_status::ready);
    const DeviceOutcome outcome = reply.get().outcome;
    // Either outcome is right, because the link can end while some requests already wait for an
    // answer and others have not been sent.
    EXPECT_TRUE(outcome == DeviceOutcome::link_gone || outcome == DeviceOutcome::not_delivered);
  }
  EXPECT_TRUE(eventually_linked(quick, "dev-1", false));
}

TEST(DeviceSendLimit, ADeviceThatTakesEachFrameInTimeStaysLinkedPastTheLimit) {
  RelayState quick = memory("https://relay.example");
  // The limit applies to each frame and not to the life of the link: the loop below runs for
  // 500ms, five times the limit, with each frame read promptly.
  quick.device_waits.send = 100ms;
  testing::RelayUnderTest relay(quick);
  TestDevice device(relay.server.port(), "dev-1", "s");
  ASSERT_TRUE(eventually_linked(quick, "dev-1", true));

  const auto until = std::chrono::steady_clock::now() + 500ms;
  for (int n = 0; std::chrono::steady_clock::now() < until; ++n) {
    auto reply = request_on(quick, relay.server.executor(), "dev-1", tool_call(n));
    const json::value frame = device.receive_json();
    device.send(write_json(json::object{{"jsonrpc", "2.0"}, {"id", frame.at("id")}, {"result", json::object{}}}));
    ASSERT_EQ(reply.get().outcome, DeviceOutcome::answered);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(link_of(quick, "dev-1"));
}

TEST_F(DeviceLinks, ALinkThatEndsFailsItsWaitingRequestsAtOnce) {
  auto device = std::make_unique<TestDevice>(server_.port(), "dev-1", "s");
  ASSERT_TRUE(linked("dev-1", true));
  auto reply = request("dev-1", tool_call(3));
  // Reading the frame makes sure the request was delivered before the close, so the expected
  // outcome is link_gone and not not_delivered.
  device->receive();
  testing::capture_log();
  device->close();
  EXPECT_EQ(reply.get().outcome, DeviceOutcome::link_gone);
  EXPECT_TRUE(linked("dev-1", false));
  // An orderly close is logged as closed, not as a read error, and the failed request adds no line
  // of its own.
  EXPECT_EQ(testing::captured_log(), "[relay] device dev-1 connection closed\n");
}

TEST_F(DeviceLinks, NotificationsAndPendingLookups) {
  TestDevice device(server_.port(), "dev-1", "s");
  ASSERT_TRUE(linked("dev-1", true));
  EXPECT_TRUE(notify("dev-1", json::object{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}));
  // The notification goes out unchanged, with no relay id added, since no answer is expected.
  EXPECT_EQ(*device.receive(), R"({"jsonrpc":"2.0","method":"notifications/initialized"})");

  auto reply = request("dev-1", tool_call(1), "conn-A");
  const std::string relay_id(device.receive_json().at("id").as_string());
  // The reference does not keep the link alive, so the lookups are made while the device is still
  // connected.
  DeviceLink& link = *link_of(state_, "dev-1");
  // A lookup needs the same owner and the same id, JSON type included: the integer 1 is not
  // matched by 1.0 or "1". It has to come before the device answers, while the request is still
  // pending.
  EXPECT_EQ(pending_relay_id(link, "conn-A", 1), relay_id);
  EXPECT_FALSE(pending_relay_id(link, "conn-B", 1));
  EXPECT_FALSE(pending_relay_id(link, "conn-A", 1.0));
  EXPECT_FALSE(pending_relay_id(link, "conn-A", "1"));
  device.send(R"({"jsonrpc":"2.0","id":")" + relay_id + R"(","result":{}})");
  EXPECT_EQ(reply.get().outcome, DeviceOutcome::answered);
}

}  // namespace
}  // namespace korvane
