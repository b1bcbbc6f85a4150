/*
 * Sends a running HTTP server malformed, ambiguous, oversized, slow and abandoned requests, and
 * checks the answer, the end of the connection and that other clients still get theirs. Each test
 * has its own server from the fixture, with three small routes and time limits below one second.
 * Requests are mostly written as raw bytes, since a proper client would refuse to build them, and
 * the reply is then read until the server closes. That read also ends for a connection kept alive
 * after a good answer, because the idle limit closes it soon afterwards.
 */
#include "http/server.hpp"
#include "support/http_client.hpp"
#include "support/test_server.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace korvane::http {
namespace {

using namespace std::chrono_literals;
using testing::Connection;
using testing::fetch;
using testing::TestServer;

net::awaitable<Response> answer_ok(Request) { co_return text_response(Status::ok, "ok"); }

// More than the buffers of the two sockets between the server and a client hold.
std::string_view large_text() {
  // Static because the function returns a view: the bytes must outlive the call and any response
  // still being written from them. It is built on the first call and is 32 * 1,048,576 =
  // 33,554,432 bytes long.
  static const std::string text(32 << 20, 'x');
  return text;
}

net::awaitable<Response> answer_large(Request) { co_return static_response(text_plain, large_text()); }

// Only /upload reads its body, so the tests of body size and body time go there. A path that isn't
// added here, such as /nothing in the framing cases, is answered with 404.
std::shared_ptr<const Router> small_router() {
  auto router = std::make_shared<Router>();
  router->add("/ok", Verb::get, BodyUse::ignore, answer_ok);
  router->add("/upload", Verb::post, BodyUse::read, answer_ok);
  router->add("/large", Verb::get, BodyUse::ignore, answer_large);
  return router;
}

// Short limits so that the time limits show within a test.
ServerLimits quick_limits() {
  ServerLimits limits;
  limits.header_time = 600ms;
  limits.idle_time = 800ms;
  limits.body_time = 800ms;
  limits.write_time = 800ms;
  // The body tests are built around this number: 65 bytes are refused, 40 + 24 = 64 are accepted,
  // and the announced 60 bytes of the unfinished body stay below it, so that one ends by time and
  // not by size.
  limits.body_bytes = 64;
  return limits;
}

class HostileClients : public ::testing::Test {
 protected:
  // Goes through its own request to the same server, so it fails if an earlier connection has
  // stopped the server or keeps it busy.
  bool others_are_served() { return fetch(server_.port(), Verb::get, "/ok").body() == "ok"; }

  TestServer server_{small_router(), quick_limits()};
};

TEST_F(HostileClients, MalformedRequestsGet400AndAClosedConnection) {
  const std::string_view requests[] = {
      "GARBAGE\r\n\r\n",
      "GET\r\n\r\n",
      "GET /ok HTTP/1.1 extra\r\n\r\n",
      "GET /ok HTTP/2.0x\r\n\r\n",
      "GET /ok HTTP/1.1\r\nNo colon here\r\n\r\n",
      "GET /ok HTTP/1.1\r\nBad Name: x\r\n\r\n",
      "GET /o\x01k HTTP/1.1\r\n\r\n",
      "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n",
      "POST /upload HTTP/1.1\r\nContent-Length: abc\r\n\r\n",
      "POST /upload HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
  };
  for (std::string_view request : requests) {
    Connection connection(server_.port());
    connection.send_raw(request);
    const std::string received = connection.read_until_closed();
    EXPECT_TRUE(received.starts_with("HTTP/1.1 400 Bad Request\r\n")) << request << " → " << received;
    // The idle limit would close a connection in the end anyway, so the closing alone proves
    // little. This header shows that the server itself gave up on the connection because of the
    // request.
    EXPECT_NE(received.find("Connection: close\r\n"), std::string::npos) << request;
  }
  EXPECT_TRUE(others_are_served());
}

// Requests whose framing is ambiguous or broken: each gets a correct answer for what it says, or
// a 400 and a closed connection; never an answer that belongs to a request smuggled in its body.
TEST_F(HostileClients, FramingAndSmugglingAttempts) {
  // Each expected text lists the status of every answer in order, so a smuggled request shows up
  // as one status too many. In the last case the chunk size 1d is 29, exactly the length of the
  // hidden GET /ok request with its line ends. Read as a body it gives "200 404"; taken for a
  // request it would add another 200. In the pipelined case the 5 body bytes are "GET /", and the
  // real request starts right behind them.
  const struct {
    std::string_view name;
    std::string request;
    std::string_view expected;  // what the server sends, exactly: a sequence of status lines
  } cases[] = {
      {"content length with chunked",
       "POST /upload HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\nGET /ok HTTP/1.1\r\nHost: a\r\n\r\n",
       "400"},
      // Repeats of one length are one length.
      {"two equal content lengths",
       "POST /upload HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc", "200"},
      {"two different content lengths",
       "POST /upload HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nContent-Length: 30\r\n\r\nabc", "400"},
      {"content length in a list", "POST /upload HTTP/1.1\r\nHost: a\r\nContent-Length: 3, 3\r\n\r\nabc", "200"},
      {"overflowing content length",
       "POST /upload HTTP/1.1\r\nHost: a\r\nContent-Length: 184467440737095516160\r\n\r\n", "400"},
      {"negative content length", "POST /upload HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n", "400"},
      {"chunk size that is not hex",
       "POST /upload HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n4x\r\nabcd\r\n0\r\n\r\n", "400"},
      {"overflowing chunk size",
       "POST /upload HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffff\r\n", "400"},
      {"chunked not last", "POST /upload HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", "400"},
      {"bare line feeds", "GET /ok HTTP/1.1\nHost: a\n\n", "400"},
      {"space before the colon", "GET /ok HTTP/1.1\r\nHost : a\r\n\r\n", "400"},
      {"pipelined after a body",
       "POST /upload HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nGET /"
       "GET /ok HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
       "200 200"},
      // Trailer fields would otherwise join the header fields, a caller's address among them.
      {"trailer field on a body that is read",
       "POST /upload HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n0\r\nCF-Connecting-IP: 192.0.2.1\r\n\r\nGET /ok HTTP/1.1\r\nHost: a\r\n\r\n",
       "400"},
      {"trailer field on a body that is discarded",
       "GET /ok HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\nX-Forwarded-For: 192.0.2.1\r\n\r\n",
       "400"},
      {"chunked body hiding a request",
       "POST /upload HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
       "1d\r\nGET /ok HTTP/1.1\r\nHost: a\r\n\r\n\r\n0\r\n\r\n"
       "GET /nothing HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
       "200 404"},
  };
  for (const auto& c : cases) {
    Connection connection(server_.port());
    connection.send_raw(c.request);
    const std::string received = connection.read_until_closed();
    std::string statuses;
    // "HTTP/1.1 " is 9 characters long, so the three characters after it are the status: "HTTP/1.1
    // 200 OK" gives "200", and two answers give "200 200". The bodies must not contain that text
    // themselves, or they would be counted too.
    for (auto at = received.find("HTTP/1.1 "); at != std::string::npos; at = received.find("HTTP/1.1 ", at + 1)) {
      if (!statuses.empty()) statuses += ' ';
      statuses += received.substr(at + 9, 3);
    }
    EXPECT_EQ(statuses, c.expected) << c.name << ":\n" << received;
  }
  EXPECT_TRUE(others_are_served());
}

TEST_F(HostileClients, OversizedHeadersGet431) {
  // The same 20,000 bytes once in a header field and once in the request line: both count as part
  // of the header and get the same answer.
  for (const std::string& request :
       {"GET /ok HTTP/1.1\r\nX-Big: " + std::string(20'000, 'a') + "\r\n\r\n",
        "GET /" + std::string(20'000, 'a') + " HTTP/1.1\r\n\r\n"}) {
    Connection connection(server_.port());
    connection.send_raw(request);
    const std::string received = connection.read_until_closed();
    EXPECT_TRUE(received.starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n")) << received;
  }
  EXPECT_TRUE(others_are_served());
}

TEST_F(HostileClients, HeadersSentOneByteAtATimeRunOutOfTime) {
  // 140 bytes at one per 50 ms would take 7 s; the server cuts the connection long before.
  Connection connection(server_.port());
  const std::string request = "GET /ok HTTP/1.1\r\nHost: a\r\nX-Slow: " + std::string(100, 'a') + "\r\n\r\n";
  bool cut_off = false;
  // The gaps of 50 ms are far below every limit, so a timer that started again with each byte
  // would never run out. The header time has to cover the whole header. The client notices the cut
  // only when a later write fails, which is why any byte of the loop may be the one that throws.
  for (char byte : request) {
    try {
      connection.send_raw(std::string_view(&byte, 1));
    } catch (const boost::system::system_error&) {
      cut_off = true;
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(cut_off);
  EXPECT_TRUE(others_are_served());
}

TEST_F(HostileClients, BodiesOverTheLimitGet413WhateverTheirFraming) {
  const std::string chunk(40, 'x');
  // The first body announces its size, one byte over the limit. The second announces none: its
  // chunks are 0x28 = 40 bytes each, so either one alone would fit and only their sum of 80 is too
  // large.
  const std::string requests[] = {
      "POST /upload HTTP/1.1\r\nHost: a\r\nContent-Length: 65\r\n\r\n" + std::string(65, 'x'),
      "POST /upload HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n28\r\n" + chunk + "\r\n28\r\n" +
          chunk + "\r\n0\r\n\r\n",
  };
  for (const std::string& request : requests) {
    Connection connection(server_.port());
    connection.send_raw(request);
    const std::string received = connection.read_until_closed();
    EXPECT_TRUE(received.starts_with("HTTP/1.1 413 Payload Too Large\r\n")) << received;
  }
  Connection connection(server_.port());
  // Chunks of 0x28 = 40 and 0x18 = 24 bytes make exactly 64, which is still allowed.
  connection.send_raw("POST /upload HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n28\r\n" + chunk +
                      "\r\n18\r\n" + std::string(24, 'y') + "\r\n0\r\n\r\n");
  EXPECT_EQ(connection.read_reply().body(), "ok");
}

TEST_F(HostileClients, BodiesThatStopHalfWayAreClosed) {
  Connection connection(server_.port());
  connection.send_raw("POST /upload HTTP/1.1\r\nHost: a\r\nContent-Length: 60\r\n\r\nonly ten b");
  // Asked while the server is still waiting for the other 50 bytes of the body.
  EXPECT_TRUE(others_are_served());
  EXPECT_TRUE(connection.closed_by_server());
}

TEST_F(HostileClients, IdleKeepAliveConnectionsAreClosed) {
  Connection connection(server_.port());
  connection.send_raw("GET /ok HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(connection.read_reply().body(), "ok");
  EXPECT_TRUE(connection.closed_by_server());
}

TEST_F(HostileClients, SilentConnectionsAreClosed) {
  Connection connection(server_.port());
  EXPECT_TRUE(connection.closed_by_server());
}

TEST_F(HostileClients, ConnectionsDroppedMidRequestHarmNobody) {
  for (int i = 0; i < 50; ++i) {
    Connection connection(server_.port());
    // Odd rounds leave in the middle of the header, even ones after 3 of 50 body bytes. The
    // connection is closed at the end of each round, when it goes out of scope.
    connection.send_raw(i % 2 ? "GET /ok HTTP/1.1\r\nHo" : "POST /upload HTTP/1.1\r\nContent-Length: 50\r\n\r\nabc");
  }
  EXPECT_TRUE(others_are_served());
}

// The server writes what the client's connection takes at once, then waits for it to take the
// rest, at most the write time: a client that reads gets the whole answer, one that stops reading
// is cut off, and nobody waits for it meanwhile.
TEST_F(HostileClients, AnAnswerLargerThanTheSocketsHoldReachesAReaderAndIsCutOffForOneThatStops) {
  Connection reader(server_.port());
  reader.send_raw("GET /large HTTP/1.1\r\nHost: a\r\n\r\n");
  // Its idle connection is closed once it has read the answer.
  const std::string read = reader.read_until_closed();
  EXPECT_TRUE(read.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(read.ends_with("\r\n\r\n" + std::string(large_text())));

  Connection stopped(server_.port());
  stopped.send_raw("GET /large HTTP/1.1\r\nHost: a\r\n\r\n");
  // One connection for each of the server's runtimes.
  EXPECT_TRUE(others_are_served());
  EXPECT_TRUE(others_are_served());
  // Twice the write time, so the server has given up before the client starts to read. Reading
  // earlier would make room in the sockets and let the answer go on.
  std::this_thread::sleep_for(2 * quick_limits().write_time);
  const std::string received = stopped.read_until_closed();
  EXPECT_TRUE(received.starts_with("HTTP/1.1 200 OK\r\n"));
  // What was received includes the header and is still shorter than the body alone. It is what the
  // sockets held before the cut.
  EXPECT_LT(received.size(), large_text().size());
}

TEST_F(HostileClients, ManySlowClientsDoNotHoldUpOthers) {
  std::vector<std::unique_ptr<Connection>> slow;
  for (int i = 0; i < 200; ++i) {
    slow.push_back(std::make_unique<Connection>(server_.port()));
    slow.back()->send_raw("GET /ok HTTP/1.1\r\nHost:");
  }
  EXPECT_TRUE(others_are_served());
  // Keeping the connections in the vector holds all 200 open during the check above; each then
  // ends because its header never did.
  for (auto& connection : slow) EXPECT_TRUE(connection->closed_by_server());
}

}  // namespace
}  // namespace korvane::http
