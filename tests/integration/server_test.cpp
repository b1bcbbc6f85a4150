/*
 * Runs a real server on the loopback interface and checks what a client sees on the wire. The
 * coroutine handlers at the top are small targets, registered on a router from which the fixture
 * starts its server; each provokes one behaviour, such as a slow answer, an exception or an
 * upgrade. Tests then talk to the server through a Connection, which stays open across requests,
 * through fetch for one request at a time, or through a Beast WebSocket client. Keep-alive and
 * closing are checked as closely as status and body.
 */
#include "http/extract.hpp"
#include "http/server.hpp"
#include "support/eventually.hpp"
#include "support/http_client.hpp"
#include "support/test_server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace korvane::http {
namespace {

using testing::Connection;
using testing::fetch;
using testing::TestServer;
namespace websocket = beast::websocket;

net::awaitable<Response> echo_target(Request request) {
  co_return text_response(Status::ok, std::string(request.target()));
}

const FieldRule form_rules[] = {{"name", true}};

// A failed extraction carries a ready response as its error, so the rejection goes out unchanged;
// the 415 and 422 expected below come about this way.
net::awaitable<Response> greet_form(Request request) {
  auto form = extract_form(request, form_rules);
  if (!form.ok()) co_return std::move(form).error();
  co_return text_response(Status::ok, "hello " + form.value().required("name"));
}

// The 300 ms must outlast the 100 ms pause in the stopping test, so that this request is still
// under way when the server is told to stop.
net::awaitable<Response> answer_after_a_moment(Request) {
  net::steady_timer moment(co_await net::this_coro::executor, std::chrono::milliseconds(300));
  co_await moment.async_wait(as_result);
  co_return text_response(Status::ok, "done");
}

net::awaitable<Response> fail(Request) {
  throw std::runtime_error("handler bug");
  // Never reached, but a co_return makes this function a coroutine. Without it the exception would
  // leave the plain call instead of the awaited result.
  co_return empty_response(Status::ok);
}

// Both parameters are taken by value, so they live in the coroutine frame and stay valid across
// its suspensions.
net::awaitable<void> echo_socket(beast::tcp_stream stream, Request request) {
  websocket::stream<beast::tcp_stream> socket(std::move(stream));
  // The server has already read the upgrade request off the stream, so the handshake is completed
  // from that request instead of waiting for another.
  if (auto [error] = co_await socket.async_accept(request, as_result); error) co_return;
  beast::flat_buffer buffer;
  for (;;) {
    auto [read_error, bytes] = co_await socket.async_read(buffer, as_result);
    // A close by the peer also arrives as a read error, so this is the normal way out of the loop.
    if (read_error) co_return;
    // Answers in the kind of frame that came in: text for text, binary for binary.
    socket.text(socket.got_text());
    auto [write_error, written] = co_await socket.async_write(buffer.data(), as_result);
    if (write_error) co_return;
    // async_read appends to the buffer. Without emptying it, the answer to "second" after "first"
    // would be "firstsecond".
    buffer.consume(bytes);
  }
}

net::awaitable<Response> upgrade_to_echo(Request request) {
  if (!websocket::is_upgrade(request)) co_return text_response(Status::bad_request, "not a WebSocket handshake");
  Response response;
  // The request is captured by copy because the function runs after this coroutine has finished
  // and its own parameter is gone.
  response.upgrade = [request](beast::tcp_stream stream) { return echo_socket(std::move(stream), request); };
  co_return response;
}

std::shared_ptr<const Router> test_router() {
  auto router = std::make_shared<Router>();
  router->add("/echo", Verb::get, BodyUse::ignore, echo_target);
  router->add("/form", Verb::post, BodyUse::read, greet_form);
  router->add("/fail", Verb::get, BodyUse::ignore, fail);
  router->add("/slow", Verb::get, BodyUse::ignore, answer_after_a_moment);
  router->add("/socket", Verb::get, BodyUse::ignore, upgrade_to_echo);
  return router;
}

// 11 means HTTP/1.1, where a connection stays open unless one side says otherwise.
bhttp::request<bhttp::string_body> get(std::string_view target) {
  bhttp::request<bhttp::string_body> request{Verb::get, target, 11};
  request.set(bhttp::field::host, "127.0.0.1");
  return request;
}

// GoogleTest builds a new fixture for each test, so a test that stops its server leaves the others
// untouched.
class HttpServer : public ::testing::Test {
 protected:
  TestServer server_{test_router()};
};

TEST_F(HttpServer, KeepsConnectionsAliveAcrossRequests) {
  Connection connection(server_.port());
  for (std::string_view target : {"/echo?a=1", "/echo?b=2", "/echo"}) {
    connection.send(get(target));
    const auto reply = connection.read_reply();
    EXPECT_EQ(reply.result_int(), 200u);
    EXPECT_TRUE(reply.keep_alive());
    EXPECT_EQ(reply.body(), target);
  }
}

// One send carries three requests, so bytes read beyond one request must be kept for the next. The
// body "name=Ann" is exactly 8 bytes and the next GET follows at once; a body end off by one would
// spoil the third request.
TEST_F(HttpServer, AnswersPipelinedRequestsInOrder) {
  Connection connection(server_.port());
  connection.send_raw(
      "GET /echo?first HTTP/1.1\r\nHost: a\r\n\r\n"
      "POST /form HTTP/1.1\r\nHost: a\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: 8\r\n\r\nname=Ann"
      "GET /echo?third HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(connection.read_reply().body(), "/echo?first");
  EXPECT_EQ(connection.read_reply().body(), "hello Ann");
  EXPECT_EQ(connection.read_reply().body(), "/echo?third");
}

// Each piece reaches the server on its own, so a request is parsed partly from what was read
// with an earlier piece and partly from later reads.
TEST_F(HttpServer, RequestsArrivingInPiecesAreAnsweredWhole) {
  const std::vector<std::vector<std::string>> requests = {
      {"GET /echo?split-", "in-the-line HTTP/1.1\r\nHo", "st: a\r\n", "\r\n"},
      {"POST /form HTTP/1.1\r\nHost: a\r\nContent-Type: application/x-www-form-urlencoded\r\n"
       "Content-Length: 8\r\n\r\nna",
       "me=", "Eve"},
      {"POST /form HTTP/1.1\r\nHost: a\r\nContent-Type: application/x-www-form-urlencoded\r\n"
       "Transfer-Encoding: chunked\r\n\r\n5\r\nname=\r\n",
       "3\r\nIda\r\n", "0\r\n", "\r\nGET /echo?pipelined HTTP/1.1\r\nHost: a\r\n\r\n"},
  };
  // Three lists give four answers: the last piece ends the chunked body ("name=" plus "Ida") and
  // also holds a whole further GET.
  const std::vector<std::string> answers = {"/echo?split-in-the-line", "hello Eve", "hello Ida", "/echo?pipelined"};
  Connection connection(server_.port());
  for (const auto& pieces : requests) {
    for (const auto& piece : pieces) {
      connection.send_raw(piece);
      // TCP may join sends that follow closely; the pause lets the server read one piece before
      // the next arrives.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  for (const auto& answer : answers) EXPECT_EQ(connection.read_reply().body(), answer);
}

TEST_F(HttpServer, HandlersGetTheirExtractedFieldsOrTheRejection) {
  // Covers both form decodings: %C3%BC is the UTF-8 for ü, and + stands for a space.
  EXPECT_EQ(fetch(server_.port(), Verb::post, "/form", "name=J%C3%BCrgen+K", "application/x-www-form-urlencoded").body(),
            "hello Jürgen K");
  const auto wrong_type = fetch(server_.port(), Verb::post, "/form", "name=x", "text/plain");
  EXPECT_EQ(wrong_type.result_int(), 415u);
  EXPECT_EQ(wrong_type[bhttp::field::content_type], "text/plain; charset=utf-8");
  // The content type is right here, but the required "name" is missing, so the refusal is 422 and
  // not 415.
  EXPECT_EQ(fetch(server_.port(), Verb::post, "/form", "other=x", "application/x-www-form-urlencoded").result_int(),
            422u);
}

TEST_F(HttpServer, SendsContinueBeforeReadingAnExpectedBody) {
  Connection connection(server_.port());
  connection.send_raw(
      "POST /form HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 8\r\n\r\n");
  // The body is held back until the interim reply has come. A server that waited for the body
  // first would leave both sides waiting.
  const auto interim_reply = connection.read_head_reply();
  EXPECT_EQ(interim_reply.result_int(), 100u);
  connection.send_raw("name=Bob");
  EXPECT_EQ(connection.read_reply().body(), "hello Bob");
}

TEST_F(HttpServer, HandlerFailureIsA500AndTheConnectionCloses) {
  Connection connection(server_.port());
  connection.send(get("/fail"));
  const auto reply = connection.read_reply();
  EXPECT_EQ(reply.result_int(), 500u);
  EXPECT_FALSE(reply.keep_alive());
  EXPECT_TRUE(connection.closed_by_server());
  // A new connection is still served, so the exception ended one connection and not the server.
  EXPECT_EQ(fetch(server_.port(), Verb::get, "/echo").result_int(), 200u);
}

TEST_F(HttpServer, Http10WithoutKeepAliveIsClosedAfterTheAnswer) {
  Connection connection(server_.port());
  connection.send_raw("GET /echo HTTP/1.0\r\n\r\n");
  // Reading the raw bytes up to the close shows that the body is the last thing sent, with nothing
  // after it.
  const std::string received = connection.read_until_closed();
  EXPECT_TRUE(received.starts_with("HTTP/1.0 200 OK\r\n")) << received;
  EXPECT_TRUE(received.ends_with("\r\n\r\n/echo")) << received;
}

TEST_F(HttpServer, UpgradesToWebSocketAndHandsTheConnectionOver) {
  net::io_context io;
  websocket::stream<net::ip::tcp::socket> socket(io);
  socket.next_layer().connect({net::ip::make_address("127.0.0.1"), server_.port()});
  socket.handshake("127.0.0.1", "/socket");
  // Two messages are needed to show that the echo loop goes on and that nothing of the first is
  // left in the second.
  for (std::string_view message : {"first", "second"}) {
    socket.write(net::buffer(message.data(), message.size()));
    beast::flat_buffer buffer;
    socket.read(buffer);
    EXPECT_EQ(beast::buffers_to_string(buffer.data()), message);
  }
  socket.close(websocket::close_code::normal);

  // The same route without the upgrade headers gets an ordinary 400.
  EXPECT_EQ(fetch(server_.port(), Verb::get, "/socket").result_int(), 400u);
}

// As a draining relay stops serving: nothing new is accepted, a request under way gets its answer,
// which closes its connection; so do the first request of a connection accepted just before and a
// request that a client promised the connection sends soon after; a connection that stays silent
// between requests is closed.
TEST_F(HttpServer, StoppingClosesWaitingConnectionsAnswersTheBusyOnesAndAcceptsNothingNew) {
  Connection between_requests(server_.port());
  between_requests.send(get("/echo"));
  ASSERT_TRUE(between_requests.read_reply().keep_alive());
  Connection promised(server_.port());
  promised.send(get("/echo"));
  ASSERT_TRUE(promised.read_reply().keep_alive());
  // Connected but silent: the server has yet to see a request on it when stop is called.
  Connection before_its_first(server_.port());
  Connection busy(server_.port());
  busy.send(get("/slow"));
  // Gives the server time to accept the silent connection and to start /slow, which then still has
  // about 200 ms to run.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  server_.serving().stop();
  promised.send(get("/echo?after"));
  const auto promised_answer = promised.read_reply();
  EXPECT_EQ(promised_answer.body(), "/echo?after");
  EXPECT_FALSE(promised_answer.keep_alive());
  EXPECT_TRUE(between_requests.closed_by_server());
  // Sent after the idle connection was seen closed, so one awaiting its first request must be
  // given longer than one waiting between requests.
  before_its_first.send(get("/echo"));
  const auto first_answer = before_its_first.read_reply();
  EXPECT_EQ(first_answer.body(), "/echo");
  EXPECT_FALSE(first_answer.keep_alive());
  const auto answer = busy.read_reply();
  EXPECT_EQ(answer.body(), "done");
  EXPECT_FALSE(answer.keep_alive());
  EXPECT_TRUE(busy.closed_by_server());
  EXPECT_THROW(Connection{server_.port()}, boost::system::system_error);
  // The server may finish its own bookkeeping slightly after the client sees the close, so the
  // count is polled.
  EXPECT_TRUE(testing::eventually([&] { return server_.serving().open_connections() == 0; }));
}

}  // namespace
}  // namespace korvane::http
