#include "device/device_link.hpp"
#include "device/forwarding.hpp"
#include "support/captured_log.hpp"
#include "support/eventually.hpp"
#include "support/grants.hpp"
#include "support/links.hpp"
#include "support/relay_under_test.hpp"
#include "support/test_device.hpp"
#include "util/json_writer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include <poll.h>
#include <sys/socket.h>

namespace korvane {
namespace {

namespace net = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;

// A device that speaks raw WebSocket frames, so it can break the protocol on purpose.
class RawDevice {
 public:
  // Performs the handshake by hand and returns only once the relay has accepted it. A refusal
  // throws with the relay's answer as the message, so the test stops there.
  RawDevice(unsigned short port, std::string_view device_id) : socket_(io_) {
    socket_.connect({net::ip::make_address("127.0.0.1"), port});
    const std::string handshake = "GET /device HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                                  "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                  "X-Korvane-Device-Id: " + std::string(device_id) + "\r\nAuthorization: Bearer raw\r\n\r\n";
    net::write(socket_, net::buffer(handshake));
    std::string response;
    // read_until may take in more than the headers, and anything after them would be lost with
    // this string. The tests make their requests only after the constructor has returned.
    net::read_until(socket_, net::dynamic_buffer(response), "\r\n\r\n");
    if (!response.starts_with("HTTP/1.1 101")) throw std::runtime_error(response);
  }

  // Waits until the relay has sent this device something (the request a test is waiting on).
  void await_request() {
    // One byte is enough to know that a frame has arrived. The rest stays unread in the socket, so
    // a second call could return at once on the same frame.
    char byte;
    net::read(socket_, net::buffer(&byte, 1));
  }

  // One frame: the first byte (FIN, RSV bits, opcode) as given, masked unless told otherwise.
  void send_frame(unsigned char first_byte, std::string_view payload, bool masked = true) {
    net::write(socket_, net::buffer(frame_of(first_byte, payload, masked)));
  }

  // Sends a masked text frame unless the relay stops taking it for `limit`.
  bool send_text_within(std::string_view payload, std::chrono::milliseconds limit) {
    const std::string frame = frame_of(0x81, payload, true);
    for (std::size_t sent = 0; sent < frame.size();) {
      pollfd writable{socket_.native_handle(), POLLOUT, 0};
      if (::poll(&writable, 1, static_cast<int>(limit.count())) != 1) return false;
      const ssize_t taken = ::send(socket_.native_handle(), frame.data() + sent, frame.size() - sent, MSG_DONTWAIT);
      if (taken < 0 && errno != EAGAIN) return false;
      if (taken > 0) sent += static_cast<std::size_t>(taken);
    }
    return true;
  }

 private:
  static std::string frame_of(unsigned char first_byte, std::string_view payload, bool masked) {
    std::string frame(1, static_cast<char>(first_byte));
    const unsigned char mask_bit = masked ? 0x80 : 0x00;
    if (payload.size() < 126) {
      frame += static_cast<char>(mask_bit | payload.size());
    } else {
      frame += static_cast<char>(mask_bit | 126);
      frame += static_cast<char>(payload.size() >> 8);
      frame += static_cast<char>(payload.size() & 0xff);
    }
    const char key[4] = {0x11, 0x22, 0x33, 0x44};
    if (masked) frame.append(key, 4);
    for (std::size_t i = 0; i < payload.size(); ++i) frame += masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i];
    return frame;
  }

  // Declared before the socket, which is built from it and must be destroyed first.
  net::io_context io_;
  net::ip::tcp::socket socket_;
};

json::value tool_call(int id) {
  return json::object{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", json::object{{"name", "recall"}}}};
}

class HostileDevices : public ::testing::Test {
 protected:
  // Every request has the same owner, "conn", so the id alone must tell requests on one link
  // apart.
  std::future<DeviceReply> request(const std::string& device_id, int id) {
    return net::co_spawn(relay_.server.executor(),
                         request_device(testing::link_of(relay_.state, device_id), "conn", tool_call(id),
                                        relay_.state.device_waits.reply),
                         net::use_future);
  }

  bool linked(const std::string& device_id, bool expected) {
    return testing::eventually_linked(relay_.state, device_id, expected);
  }

  testing::RelayUnderTest relay_{memory("https://relay.example")};
};

TEST_F(HostileDevices, ProtocolViolationsEndOnlyThatLinkAndFailItsRequestsAtOnce) {
  const struct {
    std::string_view name;
    // 0x80 marks a final frame and the low four bits are the opcode: 0x81 is a whole text message,
    // 0xC1 adds a reserved bit, 0x89 is a ping, and 0x09 is a ping that claims to have more parts.
    // Control frames may hold at most 125 bytes, so 126 is one too many.
    unsigned char first_byte;
    std::string payload;
    bool masked;
  } violations[] = {
      {"unmasked frame", 0x81, R"({"id":"x"})", false},
      {"reserved bit", 0xC1, R"({"id":"x"})", true},
      {"reserved opcode", 0x83, "x", true},
      {"oversized control frame", 0x89, std::string(126, 'p'), true},
      {"fragmented control frame", 0x09, "ping", true},
      {"text that is not UTF-8", 0x81, "\xff\xfe", true},
  };
  // Stays connected through every round and answers a request after each violation, which shows
  // that the other link's end did not touch it.
  testing::TestDevice bystander(relay_.server.port(), "bystander", "s");
  ASSERT_TRUE(linked("bystander", true));
  int id = 0;
  for (const auto& violation : violations) {
    // id goes up twice a round, so the devices are raw-0, raw-2, raw-4 and so on, and no round
    // meets a link left from an earlier one.
    const std::string device_id = "raw-" + std::to_string(id);
    RawDevice device(relay_.server.port(), device_id);
    ASSERT_TRUE(linked(device_id, true)) << violation.name;
    auto waiting = request(device_id, ++id);
    // The request has to be with the device before the violation. Otherwise it might fail as
    // undelivered and not as link_gone.
    device.await_request();
    device.send_frame(violation.first_byte, violation.payload, violation.masked);
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready) << violation.name;
    EXPECT_EQ(waiting.get().outcome, DeviceOutcome::link_gone) << violation.name;
    EXPECT_TRUE(linked(device_id, false)) << violation.name;

    auto answered = request("bystander", ++id);
    const json::value frame = json::parse(*bystander.receive());
    bystander.send(write_json(json::object{{"jsonrpc", "2.0"}, {"id", frame.at("id")}, {"result", json::object{}}}));
    EXPECT_EQ(answered.get().outcome, DeviceOutcome::answered) << violation.name;
  }
}

// One reply larger than the first read of a message takes, in one frame, then one split into
// frames, on the same link.
TEST_F(HostileDevices, RepliesArriveWholeWhateverTheirSizeAndFraming) {
  RawDevice device(relay_.server.port(), "replies");
  ASSERT_TRUE(linked("replies", true));
  DeviceLink& link = *testing::link_of(relay_.state, "replies");
  auto large = request("replies", 1);
  auto split = request("replies", 2);
  std::optional<std::string> large_id;
  std::optional<std::string> split_id;
  // RawDevice does not decode what it receives, so the test takes the relay ids from the link's
  // pending list. Both requests must be listed before either can be answered.
  ASSERT_TRUE(testing::eventually([&] {
    large_id = pending_relay_id(link, "conn", 1);
    split_id = pending_relay_id(link, "conn", 2);
    return large_id && split_id;
  }));

  const std::string text(5'000, 'x');
  device.send_frame(0x81, R"({"jsonrpc":"2.0","id":")" + *large_id + R"(","result":{"text":")" + text + R"("}})");
  const std::string reply = R"({"jsonrpc":"2.0","id":")" + *split_id + R"(","result":{"n":2}})";
  device.send_frame(0x01, "");  // the message begins with an empty frame
  // 0x00 continues the message with more to come and 0x80 carries its last part. The cut after ten
  // bytes falls inside the JSON, so neither part parses alone.
  device.send_frame(0x00, reply.substr(0, 10));
  device.send_frame(0x89, "between the parts");  // a ping, answered on the way
  device.send_frame(0x80, reply.substr(10));

  ASSERT_EQ(large.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(split.wait_for(5s), std::future_status::ready);
  const DeviceReply large_answer = large.get();
  const DeviceReply split_answer = split.get();
  EXPECT_EQ(large_answer.outcome, DeviceOutcome::answered);
  EXPECT_EQ(write_json(large_answer.answer), R"({"jsonrpc":"2.0","id":1,"result":{"text":")" + text + R"("}})");
  EXPECT_EQ(split_answer.outcome, DeviceOutcome::answered);
  EXPECT_EQ(write_json(split_answer.answer), R"({"jsonrpc":"2.0","id":2,"result":{"n":2}})");
}

// The relay answers a device's own requests while a modern client waits on the link; a device that
// sends them without reading its answers must meet a full socket, not make the relay hold them all.
TEST_F(HostileDevices, RequestsSentWithoutReadingTheAnswersAreReadNoFasterThanTheDeviceReads) {
  RawDevice device(relay_.server.port(), "asker");
  ASSERT_TRUE(linked("asker", true));
  ++testing::link_of(relay_.state, "asker")->modern_requests_waiting;
  // Each answer repeats the request's id: 1000 of them are far more than the socket buffers hold.
  const std::string request = R"({"jsonrpc":"2.0","id":")" + std::string(60'000, '7') + R"(","method":"roots/list"})";
  int sent = 0;
  while (sent < 1000 && device.send_text_within(request, 2s)) ++sent;
  EXPECT_LT(sent, 1000);
}

// Sends 2,000 answers to requests that were never made and 2,000 pairing requests, then counts
// what the relay kept: nothing pending, one log line about pairing and five codes.
TEST_F(HostileDevices, FloodsOfPairingRequestsAndMadeUpAnswersAreBounded) {
  testing::capture_log();
  {
    testing::TestDevice device(relay_.server.port(), "flooder", "s");
    ASSERT_TRUE(linked("flooder", true));
    for (int i = 0; i < 2'000; ++i) {
      device.send(R"({"jsonrpc":"2.0","id":"kvr-made-up-)" + std::to_string(i) + R"(","result":{}})");
    }
    for (int i = 0; i < 2'000; ++i) device.send(R"({"korvane_relay_control":"pair_start"})");
    // A link gets ten codes a minute.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(device.receive()) << i;
    EXPECT_EQ(testing::link_of(relay_.state, "flooder")->pending.entries.size(), 0u);
    device.close();
  }
  ASSERT_TRUE(linked("flooder", false));  // every frame before the close was handled
  const std::string log = testing::captured_log();
  constexpr std::string_view turned_away =
      "[relay] device flooder asks for pairing codes too often; ignoring its requests for now\n";
  // The second search starts one character after the first hit, so finding nothing means the line
  // was logged a single time.
  const auto first = log.find(turned_away);
  EXPECT_NE(first, std::string::npos);
  EXPECT_EQ(log.find(turned_away, first + 1), std::string::npos) << "logged once, not once a frame";
  // The device holds its last five codes.
  EXPECT_EQ(testing::record_counts(relay_.state).pairings, 5u);

  // Codes nobody typed are gone once they expire, at the next pairing.
  relay_.state.clock->advance(std::chrono::minutes(11));
  testing::TestDevice again(relay_.server.port(), "flooder", "s");
  again.pair();
  // One record, not six: the five expired codes were removed when the new one was stored.
  EXPECT_EQ(testing::record_counts(relay_.state).pairings, 1u);
}

}  // namespace
}  // namespace korvane
