/*
 * Checks how HopClient forwards a request to another relay, over real sockets on 127.0.0.1.
 * ClientRuntime is the sending side, one thread on which forward runs. The receiving side is a
 * TestServer where the passed fields matter, or a ScriptedListener that answers, closes, stays
 * silent or answers too much. Reuse of connections is read from the listener's counts and from the
 * number in "answer N", which starts at 0 on each connection. An outcome has two parts that are
 * checked apart: the response, and whether the request may have been sent.
 */
#include "http/hop_client.hpp"
#include "support/eventually.hpp"
#include "support/scratch_directory.hpp"
#include "support/test_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace korvane::http {
namespace {

using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// Only a ceiling for requests that should succeed; tests in which the limit has to run out pass a
// shorter one.
constexpr auto generous = 5s;

// A runtime of the forwarding relay: one thread that runs the requests given to it.
class ClientRuntime {
 public:
  ClientRuntime() : thread_([this] { runtime_.run(); }) {}
  // stop() makes run() return even with requests unfinished, and the join must come before the
  // members go: destroying a thread that is still joinable ends the program.
  ~ClientRuntime() {
    work_.reset();
    runtime_.stop();
    thread_.join();
  }

  // Hands the request to the runtime's thread and returns at once. The future brings back the
  // outcome, or the exception that ended the coroutine. The client is held by reference, so it
  // must outlive the request.
  std::future<HopOutcome> start(HopClient& client, std::string url, Request request,
                                std::chrono::milliseconds time_limit = generous) {
    return net::co_spawn(runtime_, client.forward(std::move(url), std::move(request), time_limit), net::use_future);
  }
  // Blocks the calling thread until the outcome is there, so it must not be called on the
  // runtime's own thread, which would then wait for itself.
  HopOutcome forward(HopClient& client, std::string url, Request request,
                     std::chrono::milliseconds time_limit = generous) {
    return start(client, std::move(url), std::move(request), time_limit).get();
  }
  // Holds the runtime's thread until the promise is kept, so that what is started meanwhile runs
  // side by side.
  std::promise<void> pause() {
    // share() makes the future copyable, and with it the handler that captures it. Dropping the
    // promise without keeping it also ends the wait, so a test that returns early at a failed
    // ASSERT does not leave the runtime's thread stuck in the join.
    std::promise<void> resume;
    net::post(runtime_, [resumed = resume.get_future().share()] { resumed.wait(); });
    return resume;
  }

 private:
  // The order of the members matters: the thread starts in the constructor and uses the two above
  // it, so they must be built first. The work guard keeps run() from returning while no request is
  // pending.
  net::io_context runtime_{1};
  net::executor_work_guard<net::io_context::executor_type> work_ = net::make_work_guard(runtime_);
  std::thread thread_;
};

// Content-Length is not set here. The first test expects to find it at the listener, matching the
// size of the body.
Request post(std::string body) {
  Request request{Verb::post, "/mcp", 11};
  request.set(bhttp::field::host, "relay.example");
  request.set(bhttp::field::content_type, "application/json");
  request.body() = std::move(body);
  return request;
}

std::string url_of(unsigned short port) { return "http://127.0.0.1:" + std::to_string(port); }

// Lower-casing and sorting make the comparison independent of the case and order in which fields
// arrive. A field that appears twice stays as two pairs, so a duplicate would be noticed.
std::vector<std::pair<std::string, std::string>> fields_of(const bhttp::fields& fields) {
  std::vector<std::pair<std::string, std::string>> listed;
  for (const auto& field : fields) {
    std::string name(field.name_string());
    // tolower is undefined for negative values other than EOF, hence the unsigned char.
    std::ranges::transform(name, name.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    listed.emplace_back(std::move(name), std::string(field.value()));
  }
  std::ranges::sort(listed);
  return listed;
}

// What the hop listener saw of the one request it was sent.
struct Received {
  // The listener stores the request on its own thread and the test reads it from another, so both
  // take this lock.
  std::mutex mutex;
  std::optional<Request> request;
};

// Both parameters are taken by value: the coroutine can run after the handler that made it has
// returned, so references to the handler's locals would no longer be valid.
net::awaitable<Response> record_and_answer(std::shared_ptr<Received> received, Request request) {
  {
    std::lock_guard lock(received->mutex);
    received->request = std::move(request);
  }
  Response answer = json_response(Status::accepted, R"({"jsonrpc":"2.0","id":7,"result":{}})");
  answer.headers.set("Mcp-Session-Id", "session-1");
  answer.headers.set(bhttp::field::www_authenticate, "Bearer realm=\"relay\"");
  // This field and the two after it concern only the connection between the two relays. They are
  // set so that the test can see them missing from the forwarded answer, while the session id and
  // WWW-Authenticate arrive.
  answer.headers.set(bhttp::field::keep_alive, "timeout=5");
  answer.headers.set(bhttp::field::proxy_authenticate, "Basic");
  answer.headers.set(bhttp::field::upgrade, "websocket");
  co_return answer;
}

TEST(HopClient, PassesTheRequestOnAndBringsTheAnswerBack) {
  const auto received = std::make_shared<Received>();
  auto router = std::make_shared<Router>();
  router->add("/mcp", Verb::post, BodyUse::read,
              [received](Request request) { return record_and_answer(received, std::move(request)); });
  testing::TestServer listener(router);
  ClientRuntime runtime;
  HopClient client;

  Request request = post(R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})");
  // The route is registered as "/mcp", and the query has to reach the listener with the target
  // unchanged.
  request.target("/mcp?trace=1");
  request.set(bhttp::field::authorization, "Bearer token-1");
  request.set("Mcp-Session-Id", "session-1");
  request.set("x-korvane-relay-hop", "v1;t=1;s=00");
  // The listener answers 100 Continue first; the client waits for the real answer behind it.
  request.set(bhttp::field::expect, "100-continue");
  // A field the client named in Connection was meant for the first hop only.
  request.set(bhttp::field::connection, "keep-alive, Keep-Alive, X-First-Hop");
  request.set("X-First-Hop", "secret");
  // From here on come fields that belong to a single connection and must not travel further, even
  // those that Connection does not name.
  request.set(bhttp::field::keep_alive, "timeout=5");
  request.set(bhttp::field::te, "trailers");
  request.set(bhttp::field::trailer, "Expires");
  request.set(bhttp::field::upgrade, "h2c");
  request.set(bhttp::field::proxy_authorization, "Basic eDp5");
  request.set("Proxy-Connection", "keep-alive");
  // The body goes on with a Content-Length instead, as the expected fields show; a message must
  // not be framed in both ways.
  request.set(bhttp::field::transfer_encoding, "chunked");
  const HopOutcome outcome = runtime.forward(client, url_of(listener.port()), request);

  {
    std::lock_guard lock(received->mutex);
    ASSERT_TRUE(received->request);
    EXPECT_EQ(received->request->method(), Verb::post);
    EXPECT_EQ(received->request->target(), "/mcp?trace=1");
    EXPECT_EQ(received->request->body(), request.body());
    // The complete list is compared, so a field that should have been dropped fails the test just
    // as a lost one does. Host remains the name the client asked for, not the address of the
    // listener.
    const std::vector<std::pair<std::string, std::string>> expected_fields = {
        {"authorization", "Bearer token-1"},
        {"content-length", std::to_string(request.body().size())},
        {"content-type", "application/json"},
        {"expect", "100-continue"},
        {"host", "relay.example"},
        {"mcp-session-id", "session-1"},
        {"x-korvane-relay-hop", "v1;t=1;s=00"},
    };
    EXPECT_EQ(fields_of(*received->request), expected_fields);
  }

  ASSERT_TRUE(outcome.response);
  EXPECT_TRUE(outcome.sent);
  const Response& answer = *outcome.response;
  EXPECT_EQ(answer.status, Status::accepted);
  EXPECT_EQ(answer.payload(), R"({"jsonrpc":"2.0","id":7,"result":{}})");
  // Keep-Alive, Proxy-Authenticate and Upgrade, which record_and_answer had set, are absent.
  const std::vector<std::pair<std::string, std::string>> expected_answer_fields = {
      {"content-length", std::to_string(answer.payload().size())},
      {"content-type", "application/json"},
      {"mcp-session-id", "session-1"},
      {"www-authenticate", "Bearer realm=\"relay\""},
      {"x-content-type-options", "nosniff"},
  };
  EXPECT_EQ(fields_of(answer.headers), expected_answer_fields);
}

// How a scripted hop listener treats each request it reads.
enum class Script { answer, answer_then_close, close_unanswered, never_answer, answer_too_much };

// Atomic because the listener's thread counts while the test's thread polls.
struct ListenerCounts {
  std::atomic<int> accepted = 0;
  std::atomic<int> ended = 0;  // connections closed by either side
};

// Serves one connection until the script, an error or the client ends it. With Script::answer the
// loop goes on, so a close then comes from the client's side, and the tests of idle connections
// build on that.
net::awaitable<void> follow_script(Script script, std::shared_ptr<ListenerCounts> counts, tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  // Lives as long as the connection, since one read may bring in bytes of the next request; the
  // request object is new in each round.
  beast::flat_buffer buffer;
  // Counts within this connection only: a second "answer 0" means that a new connection was
  // opened, and "answer 1" that the earlier one was used again.
  for (int answered = 0;; ++answered) {
    Request request;
    if (auto [error, bytes] = co_await bhttp::async_read(stream, buffer, request, as_result); error) break;
    if (script == Script::close_unanswered) break;
    if (script == Script::never_answer) {
      // Waits for another byte or for the client to close, which keeps the connection open and
      // silent until the client gives up.
      co_await stream.async_read_some(buffer.prepare(1), as_result);
      break;
    }
    bhttp::response<bhttp::string_body> answer{Status::ok, 11};
    // One byte more than 4 MiB: 4 * 1024 * 1024 + 1 = 4194305.
    answer.body() = script == Script::answer_too_much ? std::string(4 * 1024 * 1024 + 1, 'x')
                                                      : "answer " + std::to_string(answered);
    answer.prepare_payload();
    if (auto [error, bytes] = co_await bhttp::async_write(stream, answer, as_result); error) break;
    if (script == Script::answer_then_close) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.close();
  // Counted only after the close, so a test that sees the count rise knows the listener's side is
  // already shut.
  ++counts->ended;
}

net::awaitable<void> accept_all(Script script, std::shared_ptr<ListenerCounts> counts, tcp::acceptor acceptor) {
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(as_result);
    if (error) co_return;
    ++counts->accepted;
    // Each connection runs in a coroutine of its own, so one that stays silent does not keep the
    // next from being accepted.
    net::co_spawn(acceptor.get_executor(), follow_script(script, counts, std::move(socket)), net::detached);
  }
}

// A hop listener on 127.0.0.1 that follows a script, on a thread of its own.
class ScriptedListener {
 public:
  explicit ScriptedListener(Script script) {
    // Port 0 lets the system pick a free port. The acceptor listens from here on, so a client can
    // connect as soon as the constructor is done; the port is read before the acceptor moves into
    // the coroutine.
    tcp::acceptor acceptor(runtime_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    port_ = acceptor.local_endpoint().port();
    net::co_spawn(runtime_, accept_all(script, counts_, std::move(acceptor)), net::detached);
    // Started after accept_all has been spawned: there is no work guard here, and run() would
    // return at once if it found nothing to do.
    thread_ = std::thread([this] { runtime_.run(); });
  }
  ~ScriptedListener() {
    runtime_.stop();
    thread_.join();
  }

  std::string url() const { return url_of(port_); }
  int accepted() const { return counts_->accepted; }
  int ended() const { return counts_->ended; }

 private:
  net::io_context runtime_{1};
  // Shared with the coroutines. Those still suspended are destroyed with runtime_, which goes
  // after this member, so they need their own hold on the counts.
  std::shared_ptr<ListenerCounts> counts_ = std::make_shared<ListenerCounts>();
  unsigned short port_ = 0;
  std::thread thread_;
};

std::string body_of(const HopOutcome& outcome) {
  return outcome.response ? std::string(outcome.response->payload()) : "(no answer)";
}

TEST(HopClient, SequentialRequestsShareOneConnection) {
  ScriptedListener listener(Script::answer);
  ClientRuntime runtime;
  HopClient client;
  EXPECT_EQ(body_of(runtime.forward(client, listener.url(), post("1"))), "answer 0");
  EXPECT_EQ(body_of(runtime.forward(client, listener.url(), post("2"))), "answer 1");
  EXPECT_EQ(listener.accepted(), 1);
}

// A connection's socket is tied to the runtime it was made on. If the second runtime took over the
// first one's connection, its answer would be "answer 1" and only one connection would be
// accepted; the third request shows that the first runtime still has its own.
TEST(HopClient, ConnectionsStayWithTheRuntimeThatMadeThem) {
  ScriptedListener listener(Script::answer);
  ClientRuntime first;
  ClientRuntime second;
  HopClient client;
  EXPECT_EQ(body_of(first.forward(client, listener.url(), post("1"))), "answer 0");
  EXPECT_EQ(body_of(second.forward(client, listener.url(), post("2"))), "answer 0");
  EXPECT_EQ(body_of(first.forward(client, listener.url(), post("3"))), "answer 1");
  EXPECT_EQ(listener.accepted(), 2);
}

TEST(HopClient, DoesNotReuseAConnectionTheListenerClosed) {
  ScriptedListener listener(Script::answer_then_close);
  ClientRuntime runtime;
  HopClient client;
  EXPECT_EQ(body_of(runtime.forward(client, listener.url(), post("1"))), "answer 0");
  // The next request is under way before the runtime can see the close on its own.
  auto paused = runtime.pause();
  // The client's thread is held here, so it cannot have noticed the close. The request started
  // next waits behind the pause, and forward itself has to find out that the kept connection is
  // dead.
  ASSERT_TRUE(testing::eventually([&] { return listener.ended() == 1; }));
  auto next = runtime.start(client, listener.url(), post("2"));
  paused.set_value();
  EXPECT_EQ(body_of(next.get()), "answer 0");
  EXPECT_EQ(listener.accepted(), 2);
}

TEST(HopClient, ClosesConnectionsIdleForTooLong) {
  ScriptedListener listener(Script::answer);
  ClientRuntime runtime;
  HopClient client(HopPoolLimits{.idle_time = 50ms, .idle_per_address = 16});
  EXPECT_EQ(body_of(runtime.forward(client, listener.url(), post("1"))), "answer 0");
  // Script::answer does not close by itself, so this end is the client giving up a connection that
  // stayed idle beyond 50ms.
  ASSERT_TRUE(testing::eventually([&] { return listener.ended() == 1; }));
  EXPECT_EQ(body_of(runtime.forward(client, listener.url(), post("2"))), "answer 0");
  EXPECT_EQ(listener.accepted(), 2);
}

TEST(HopClient, KeepsNoMoreIdleConnectionsThanItsLimit) {
  ScriptedListener listener(Script::answer);
  ClientRuntime runtime;
  HopClient client(HopPoolLimits{.idle_time = 20s, .idle_per_address = 1});
  // Both requests are queued before the thread may run, so neither can wait for the other's
  // connection to become free, and two are opened. Only one may be kept afterwards; with 20s of
  // idle time allowed, the close that follows is due to the count and not to age.
  auto paused = runtime.pause();
  auto first = runtime.start(client, listener.url(), post("1"));
  auto second = runtime.start(client, listener.url(), post("2"));
  paused.set_value();
  EXPECT_EQ(body_of(first.get()), "answer 0");
  EXPECT_EQ(body_of(second.get()), "answer 0");
  EXPECT_EQ(listener.accepted(), 2);
  EXPECT_TRUE(testing::eventually([&] { return listener.ended() == 1; }));
}

TEST(HopClient, NothingIsSentWhenNoListenerIsReached) {
  unsigned short closed_port = 0;
  {
    // Takes a free port and gives it up again at the end of the block, which leaves an address
    // where nobody listens.
    net::io_context runtime;
    tcp::acceptor acceptor(runtime, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    closed_port = acceptor.local_endpoint().port();
  }
  ClientRuntime runtime;
  HopClient client;
  // A refused connection, an address without a port and text that is no address all end alike: no
  // answer, and the certainty that nothing was sent.
  for (const std::string& url : {url_of(closed_port), std::string("http://127.0.0.1"), std::string("not a url")}) {
    const HopOutcome outcome = runtime.forward(client, url, post("{}"));
    EXPECT_FALSE(outcome.response) << url;
    EXPECT_FALSE(outcome.sent) << url;
  }
}

// In each case the listener has read the request before it fails, so the outcome must say it was
// sent: the caller cannot tell whether it took effect. The 300ms limit is what ends the wait on
// the silent listener.
TEST(HopClient, MaySendWhenTheListenerFailsToAnswer) {
  const std::pair<Script, std::string> cases[] = {
      {Script::close_unanswered, "closes without an answer"},
      {Script::never_answer, "never answers"},
      {Script::answer_too_much, "answers with a body over the limit"},
  };
  for (const auto& [script, name] : cases) {
    ScriptedListener listener(script);
    ClientRuntime runtime;
    HopClient client;
    const HopOutcome outcome = runtime.forward(client, listener.url(), post("{}"), 300ms);
    EXPECT_FALSE(outcome.response) << name;
    EXPECT_TRUE(outcome.sent) << name;
  }
}

// Holds up the system resolver's lookups of names without a dot until released: for such a name it
// first reads the aliases file that HOSTALIASES names, and here that is a pipe nobody writes to.
class StalledLookups {
 public:
  // The pipe gets a second name, a hard link, so that release() can put another file in place of
  // the first and still reach the pipe. The variable has to be set before the lookup starts, so
  // this object is made before the request.
  StalledLookups() {
    if (::mkfifo(aliases_.c_str(), 0600) != 0 || ::link(aliases_.c_str(), held_pipe_.c_str()) != 0) {
      throw std::runtime_error("no pipe for the aliases file");
    }
    ::setenv("HOSTALIASES", aliases_.c_str(), 1);
  }
  // Once the resolver's thread is gone with its runtime.
  ~StalledLookups() {
    // Does no harm after an earlier release: the empty file is replaced by another one, and
    // opening the pipe fails because nobody reads it.
    release();
    ::unsetenv("HOSTALIASES");
  }
  StalledLookups(const StalledLookups&) = delete;
  StalledLookups& operator=(const StalledLookups&) = delete;

  // Replaces the pipe with an empty file, and lets a lookup that waits for the pipe read its end;
  // whether one was waiting.
  bool release() {
    // The empty file takes the pipe's place before the pipe is opened, so a lookup that begins
    // from now on reads the file and does not get stuck in turn.
    std::ofstream{scratch_.file("empty")};
    std::filesystem::rename(scratch_.file("empty"), aliases_);
    // Opening a pipe for writing without blocking fails when nobody has it open for reading, so
    // success proves that a lookup was waiting. The open lets that reader go on, and the close
    // gives it the end of the file.
    const int writer = ::open(held_pipe_.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer < 0) return false;
    ::close(writer);
    return true;
  }

 private:
  // Declared first because the two paths are made from it.
  testing::ScratchDirectory scratch_;
  std::string aliases_ = scratch_.file("aliases");
  std::string held_pipe_ = scratch_.file("held");
};

TEST(HopClient, ANameLookupThatDoesNotEndCostsNoMoreThanTheTimeLimit) {
  StalledLookups stalled;
  ClientRuntime runtime;
  HopClient client;
  // The host has no dot, which the aliases file needs to come into play. The limit of 200ms lies
  // far below the 10s the test is ready to wait.
  auto outcome = runtime.start(client, "http://korvanehop:9", post("{}"), 200ms);
  // The lookup waits for as long as it is held up: an outcome before it is released came at the limit.
  const bool came_while_held_up = outcome.wait_for(10s) == std::future_status::ready;
  // True only if the lookup was really stuck, which rules out that the outcome came from a name
  // that failed quickly. The release comes before the ASSERT, so the lookup is let go even when
  // the test fails.
  EXPECT_TRUE(stalled.release());
  ASSERT_TRUE(came_while_held_up);
  const HopOutcome given_up = outcome.get();
  EXPECT_FALSE(given_up.response);
  // The address was still unknown when the limit ran out, so there was no connection to send
  // anything on.
  EXPECT_FALSE(given_up.sent);
}

// The form is strict: lower-case http, a host, and a port from 1 to 65535 in plain digits with
// nothing after it, not even a slash. An IPv6 host must stand in brackets, which are left out of
// the result, and brackets may hold only such an address.
TEST(HopUrl, ReadsHostAndPort) {
  struct Case {
    std::string_view url;
    std::optional<std::pair<std::string, std::string>> address;
  };
  const Case cases[] = {
      {"http://10.0.0.7:7001", std::pair{"10.0.0.7", "7001"}},
      {"http://[::1]:7001", std::pair{"::1", "7001"}},
      {"http://[fd00::a:1]:1", std::pair{"fd00::a:1", "1"}},
      {"http://relay-2.internal:65535", std::pair{"relay-2.internal", "65535"}},
      {"http://10.0.0.7", std::nullopt},
      {"http://10.0.0.7:", std::nullopt},
      {"http://10.0.0.7:0", std::nullopt},
      {"http://10.0.0.7:65536", std::nullopt},
      {"http://10.0.0.7:+80", std::nullopt},
      {"http://10.0.0.7:7001/", std::nullopt},
      {"http://10.0.0.7:7001/mcp", std::nullopt},
      {"https://10.0.0.7:7001", std::nullopt},
      {"10.0.0.7:7001", std::nullopt},
      {"http://:7001", std::nullopt},
      {"http://user@10.0.0.7:7001", std::nullopt},
      {"http://::1:7001", std::nullopt},
      {"http://[::1]", std::nullopt},
      {"http://[::1:7001", std::nullopt},
      {"http://[relay]:7001", std::nullopt},
      {"http://relay 2:7001", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto address = parse_hop_url(c.url);
    // An ASSERT, because the lines below read c.address and may do so only if it holds a value
    // whenever `address` does.
    ASSERT_EQ(address.has_value(), c.address.has_value()) << c.url;
    if (address) {
      EXPECT_EQ(address->host, c.address->first) << c.url;
      EXPECT_EQ(address->port, c.address->second) << c.url;
    }
  }
}

}  // namespace
}  // namespace korvane::http
