#pragma once

#include "http/discard_body.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "http/serving.hpp"
#include "http/shared_send_side.hpp"
#include "util/task_failure.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/write.hpp>

#include <array>
#include <memory>
#include <optional>

// The HTTP/1.1 loop of one connection, written once for any stream: the server runs it on TCP
// connections, the fuzzer on in-memory streams.
namespace korvane::http {

// What the loop needs of a stream besides reading and writing; each stream type specialises it with
//   static void set_time_limit(Stream&, std::chrono::milliseconds)   for the operations that follow
//   static void stop_sending(Stream&)                                 half-close
//   static void close(Stream&)
//   static void hand_over(Stream&, UpgradeHandler)                    for an upgraded protocol
//   static std::optional<Stream> move_to(Stream&, const net::any_io_executor&)
//                                          the stream on that runtime, or none when it cannot move
// and, if the stream has them,
//   static SyncWriteStream* without_waiting(Stream&)   its sending side whose writes take what fits
//                                          at once and say would_block for the rest; null when none
//   static std::optional<SharedSendSide> share_sending_side(Stream&)
//                                          such a side for another runtime's thread; none when none
template <typename Stream>
struct StreamControl;

namespace connection_detail {

// After refusing a request mid-body, how long and how much the relay keeps reading so that the
// client receives the refusal instead of a connection reset.
inline constexpr std::chrono::milliseconds linger_time{2'000};
inline constexpr std::size_t linger_bytes = 4 * 1024 * 1024;
inline constexpr std::size_t first_read_bytes = 4096;

bool is_protocol_error(const beast::error_code& error);
std::size_t field_count(const bhttp::fields& fields);
bool expects_continue(const bhttp::request_header<>& header);
// A handler's answer, or the rest of a relocated request's; a failure is logged and answered 500.
net::awaitable<Response> guarded_answer(net::awaitable<Response> answer);

enum class ReadPart { header, whole_message };

// Reads a request's header, or all of it, into the parser. What the buffer already holds is parsed
// first, in place: a request that arrived whole, as most do, needs no asynchronous read at all.
template <typename Stream>
net::awaitable<beast::error_code> read_request(Stream& stream, beast::flat_buffer& buffer,
                                               bhttp::basic_parser<true>& parser, ReadPart part) {
  parser.eager(part == ReadPart::whole_message);
  const auto done = [&] { return part == ReadPart::header ? parser.is_header_done() : parser.is_done(); };
  beast::error_code error;
  while (!error && !done() && buffer.size() > 0) {
    const std::size_t used = parser.put(buffer.data(), error);
    buffer.consume(used);
    if (used == 0 && !error) break;
  }
  if (error == bhttp::error::need_more) error = {};
  while (!error && !done()) {
    auto [read_error, bytes] = co_await bhttp::async_read_some(stream, buffer, parser, as_result);
    error = read_error;
  }
  co_return error;
}

template <typename Stream>
net::awaitable<void> close_gracefully(Stream& stream) {
  StreamControl<Stream>::stop_sending(stream);
  StreamControl<Stream>::set_time_limit(stream, linger_time);
  std::array<char, 8192> drain;
  std::size_t drained = 0;
  while (drained < linger_bytes) {
    auto [error, bytes] = co_await stream.async_read_some(net::buffer(drain), as_result);
    if (error) break;
    drained += bytes;
  }
  StreamControl<Stream>::close(stream);
}

// Writes through a sending side that never waits what it takes at once; an error would_block when
// it did not take all.
template <typename SyncWriteStream, typename Serializer>
beast::error_code write_what_fits(SyncWriteStream& side, Serializer& serializer) {
  beast::error_code error;
  while (!error && !serializer.is_done()) bhttp::write_some(side, serializer, error);
  return error;
}

// Writes what the stream's sending side takes at once, when it has a side that never waits; an
// error would_block when it took nothing or not all.
template <typename Stream, typename Serializer>
beast::error_code write_without_waiting(Stream& stream, Serializer& serializer) {
  if constexpr (requires { StreamControl<Stream>::without_waiting(stream); }) {
    if (auto* side = StreamControl<Stream>::without_waiting(stream)) return write_what_fits(*side, serializer);
  }
  return net::error::would_block;
}

using AnswerMessage = bhttp::response<bhttp::span_body<const char>>;
using AnswerSerializer = bhttp::response_serializer<bhttp::span_body<const char>>;

// The response as the connection writes it: its header fields move into the message, and its body
// is written from where it lies.
AnswerMessage answer_message(Response& response, unsigned version, bool keep_alive, bool is_head);

// What the connection's send buffer takes at once, as it takes most answers whole, is written
// without waiting, so without arming the write's timer or waiting a turn of the event loop for the
// write's completion; the rest, if any, within the time limit.
template <typename Stream>
net::awaitable<bool> write_response(Stream& stream, Response& response, unsigned version, bool keep_alive,
                                    bool is_head, std::chrono::milliseconds time_limit) {
  AnswerMessage message = answer_message(response, version, keep_alive, is_head);
  AnswerSerializer serializer(message);
  const beast::error_code error = write_without_waiting(stream, serializer);
  if (serializer.is_done() || error != net::error::would_block) co_return !error;
  StreamControl<Stream>::set_time_limit(stream, time_limit);
  auto [write_error, bytes] = co_await bhttp::async_write(stream, serializer, as_result);
  co_return !write_error;
}

// Answers a request the connection cannot go on from, then closes it. A refusal of a path whose
// answers are never cached says so too.
template <typename Stream>
net::awaitable<void> refuse(Stream& stream, Status status, std::string text, std::chrono::milliseconds time_limit,
                            bool never_cache = false) {
  Response response = text_response(status, std::move(text));
  if (never_cache) response.headers.set(bhttp::field::cache_control, "no-store");
  if (co_await write_response(stream, response, 11, false, false, time_limit)) {
    co_await close_gracefully(stream);
  }
}

template <typename Stream>
net::awaitable<void> refuse_after_read_error(Stream& stream, const beast::error_code& error,
                                             const ServerLimits& limits, bool never_cache = false) {
  if (error == bhttp::error::header_limit) {
    co_await refuse(stream, Status::request_header_fields_too_large, "request headers are too large",
                    limits.write_time, never_cache);
  } else if (error == bhttp::error::body_limit) {
    co_await refuse(stream, Status::payload_too_large, "request body is too large", limits.write_time,
                    never_cache);
  } else if (is_protocol_error(error)) {
    co_await refuse(stream, Status::bad_request, "malformed HTTP request", limits.write_time, never_cache);
  }
}

// What the answer to a request depends on besides the handler's response.
struct RequestTraits {
  unsigned version = 11;
  bool keep_alive = false;
  RouteLookup lookup;
};

// A request that moved with its connection to the runtime where it is finished.
struct MovedRequest {
  Relocation relocation;
  RequestTraits traits;
};

// Tells a request that its client closed the connection, if the client does so before the request
// ends. A request's client has nothing more to send before its answer comes, so the watch is the
// loop's next read, started early into the loop's own buffer: an end of stream or an error means the
// client left (one that only shut down its sending side counts as gone too). Bytes that arrive
// instead (a pipelined request) stay in the buffer for the loop, since a client that sent more has
// not gone. The watch runs beside the request and is stopped once the request has its answer; the
// loop goes on only once the watch's read has completed (see `finish_relocated`), so it never
// outlives the stream or the buffer, which belong to the loop.
class ClientWatch {
 public:
  explicit ClientWatch(const net::any_io_executor& runtime) : ended_(runtime, net::steady_timer::time_point::max()) {}

  template <typename Stream>
  void start(Stream& stream, beast::flat_buffer& buffer, std::function<void()> client_gone) {
    stream.async_read_some(
        buffer.prepare(first_read_bytes),
        net::bind_cancellation_slot(stop_.slot(), [this, &buffer, client_gone = std::move(client_gone)](
                                                      const beast::error_code& error, std::size_t bytes) {
          if (error != net::error::operation_aborted) {
            buffer.commit(bytes);
            if (error) client_gone();
          }
          read_done_ = true;
          ended_.cancel();
        }));
  }

  // Stops the watch's read if it is still waiting, and returns once it has completed.
  net::awaitable<void> stop() {
    if (read_done_) co_return;
    // The read's completion is posted, so it cannot come before the wait below begins.
    stop_.emit(net::cancellation_type::all);
    co_await ended_.async_wait(as_result);
  }

 private:
  net::cancellation_signal stop_;
  net::steady_timer ended_;
  bool read_done_ = false;
};

// A relocated rest that the connection does not move for runs on the runtime it asks for all the
// same: then only its start and its end cross between the two threads, off the request's path,
// where run on the connection's runtime it would wait there for what the other runtime reads (a
// device's reply). Its client's departure is told to it on that runtime.
Relocation run_on_its_runtime(Relocation relocation, const net::any_io_executor& connection_runtime);

// The answer of a request's relocated rest. A rest that asks to hear of its client leaving runs
// beside a watch of the connection; the watch is cancelled once the rest has its answer, and the
// loop goes on only after both have ended. The client may stay silent for as long as it may
// between requests.
template <typename Stream>
net::awaitable<Response> finish_relocated(Stream& stream, beast::flat_buffer& buffer, Relocation relocation,
                                          const ServerLimits& limits) {
  if (!relocation.client_gone) co_return co_await guarded_answer(std::move(relocation.rest));
  StreamControl<Stream>::set_time_limit(stream, limits.idle_time);
  ClientWatch watch(co_await net::this_coro::executor);
  watch.start(stream, buffer, std::move(relocation.client_gone));
  Response response = co_await guarded_answer(std::move(relocation.rest));
  co_await watch.stop();
  co_return response;
}

// A connection moves to another runtime once this many requests in a row ask for that one. A move
// costs more system calls than the thread crossings of one request: a connection that keeps
// calling one device moves once, and one that carries calls for devices on every runtime (a pool
// shared by many users) seldom does.
inline constexpr unsigned requests_in_a_row_before_moving = 4;

// The other runtime the last requests asked for, and how many of them in a row.
struct RuntimeWanted {
  net::any_io_executor runtime;
  unsigned requests_in_a_row = 0;
};

// Where serving a connection goes on from: the server it belongs to (none for a stream served on its
// own), the bytes it read ahead, and a request it moved with.
struct ServingState {
  std::shared_ptr<Serving> server;
  beast::flat_buffer buffer;
  bool first_request = true;
  std::optional<MovedRequest> moved;
  RuntimeWanted runtime_wanted;
};

// Marks the answer as its path wants it and counts it.
void note_answer(Response& response, const RouteLookup& lookup);
// Whether the connection serves another request after this answer.
bool keeps_open(const Response& response, const RequestTraits& traits, const Serving::Connection& served);

// Sends the answer; whether the connection serves another request.
template <typename Stream>
net::awaitable<bool> answer(Stream& stream, Response& response, const RequestTraits& traits,
                            const ServerLimits& limits, const Serving::Connection& served) {
  const RouteLookup& lookup = traits.lookup;
  note_answer(response, lookup);
  if (response.upgrade) {
    StreamControl<Stream>::hand_over(stream, std::move(response.upgrade));
    co_return false;
  }
  const bool keep_open = keeps_open(response, traits, served);
  if (!co_await write_response(stream, response, traits.version, keep_open, lookup.is_head, limits.write_time)) {
    co_return false;
  }
  if (!keep_open) {
    co_await close_gracefully(stream);
    co_return false;
  }
  co_return true;
}

// An answer and its serializer where they no longer move, for a write begun on another runtime.
struct AnswerInFlight {
  AnswerInFlight(Response answer, unsigned version, bool is_head)
      : response(std::move(answer)), message(answer_message(response, version, true, is_head)), serializer(message) {}

  Response response;
  AnswerMessage message;
  AnswerSerializer serializer;
};

// A rest that runs on another runtime writes its answer there as well, when the answer keeps the
// connection open: the client then has it as soon as the rest ends, instead of once the
// connection's thread has woken up to write it. The connection's runtime writes only what the socket
// did not take at once. While the rest runs, the connection has no write of its own under way, so
// the two never write at the same time.
class AnswerOnRestRuntime {
 public:
  enum class Outcome { left_to_connection, written, partly_written, failed };

  AnswerOnRestRuntime(SharedSendSide side, const RequestTraits& traits, const Serving::Connection& served)
      : side_(std::move(side)), traits_(traits), served_(served) {}

  // Called on the rest's runtime with its answer; leaves the answer to the connection unless it
  // keeps the connection open.
  void write(Response& response);
  // Read on the connection's runtime once the rest has ended.
  Outcome outcome() const { return outcome_; }
  AnswerInFlight& unsent() { return *in_flight_; }

 private:
  SharedSendSide side_;
  const RequestTraits& traits_;
  const Serving::Connection& served_;
  Outcome outcome_ = Outcome::left_to_connection;
  std::unique_ptr<AnswerInFlight> in_flight_;
};

// The rest, answering on its runtime through `answer` once it has its response.
net::awaitable<Response> answering_where_it_runs(net::awaitable<Response> rest, AnswerOnRestRuntime& answer);

// The side a rest relocated to another runtime may answer on; none when the rest stays on the
// connection's runtime or the stream cannot share its sending side. It is taken for the one request,
// so that a connection between requests holds one descriptor, not two.
template <typename Stream>
std::optional<SharedSendSide> side_to_answer_on(Stream& stream, const Relocation& relocation) {
  if constexpr (requires { StreamControl<Stream>::share_sending_side(stream); }) {
    if (!same_runtime(relocation.runtime, stream.get_executor())) return StreamControl<Stream>::share_sending_side(stream);
  }
  return std::nullopt;
}

enum class AnswerState { to_answer, answered, connection_ended };

// Writes what the rest's runtime left of its answer, if anything.
template <typename Stream>
net::awaitable<AnswerState> finish_answer(Stream& stream, AnswerOnRestRuntime& answered, const ServerLimits& limits) {
  switch (answered.outcome()) {
    case AnswerOnRestRuntime::Outcome::left_to_connection:
      co_return AnswerState::to_answer;
    case AnswerOnRestRuntime::Outcome::written:
      co_return AnswerState::answered;
    case AnswerOnRestRuntime::Outcome::failed:
      co_return AnswerState::connection_ended;
    case AnswerOnRestRuntime::Outcome::partly_written:
      break;
  }
  StreamControl<Stream>::set_time_limit(stream, limits.write_time);
  auto [error, bytes] = co_await bhttp::async_write(stream, answered.unsent().serializer, as_result);
  co_return error ? AnswerState::connection_ended : AnswerState::answered;
}

}  // namespace connection_detail

template <typename Stream>
net::awaitable<void> serve_stream(Stream& stream, std::shared_ptr<const Router> router, ServerLimits limits,
                                  connection_detail::ServingState serving = {});

// Serves a connection that owns its stream, from where `serving` left off.
template <typename Stream>
net::awaitable<void> serve_owned(Stream stream, std::shared_ptr<const Router> router, ServerLimits limits,
                                 connection_detail::ServingState serving) {
  co_await serve_stream(stream, std::move(router), limits, std::move(serving));
}

// Serves HTTP/1.1 requests on one connection until the client leaves, breaks the protocol,
// runs out of time, or a handler takes the connection over with an upgrade. A request whose
// handler relocates its rest moves the connection to that runtime when the previous request asked
// for it too and the stream can move (StreamControl<Stream>::move_to); otherwise its rest runs there
// and the connection answers where it is. No operation on the stream is in progress while it moves,
// so it never has two readers or two writers.
template <typename Stream>
net::awaitable<void> serve_stream(Stream& stream, std::shared_ptr<const Router> router, ServerLimits limits,
                                  connection_detail::ServingState serving) {
  using namespace connection_detail;
  beast::flat_buffer& buffer = serving.buffer;
  Serving::Connection served(serving.server, stream.get_executor(), [&stream] { StreamControl<Stream>::close(stream); });
  if (serving.moved) {
    MovedRequest moved = std::move(*serving.moved);
    serving.moved.reset();
    served.serves();
    Response response = co_await finish_relocated(stream, buffer, std::move(moved.relocation), limits);
    if (!co_await answer(stream, response, moved.traits, limits, served)) co_return;
  }
  for (;;) {
    if (buffer.size() == 0) {
      // A new connection is not idle: its first request is most likely on its way already.
      StreamControl<Stream>::set_time_limit(
          stream, serving.first_request ? limits.header_time : served.waits(limits.idle_time));
      auto [error, bytes] = co_await stream.async_read_some(buffer.prepare(first_read_bytes), as_result);
      if (error) co_return;
      buffer.commit(bytes);
    }
    served.serves();
    serving.first_request = false;

    StreamControl<Stream>::set_time_limit(stream, limits.header_time);
    bhttp::request_parser<bhttp::empty_body> header_parser;
    header_parser.header_limit(static_cast<std::uint32_t>(limits.header_bytes));
    header_parser.body_limit(boost::none);
    if (const auto error = co_await read_request(stream, buffer, header_parser, ReadPart::header); error) {
      co_await refuse_after_read_error(stream, error, limits);
      co_return;
    }

    const auto& header = header_parser.get();
    RequestTraits traits{.version = header.version(),
                         .keep_alive = header.keep_alive(),
                         .lookup = router->find(target_path(header.target()), header.method())};
    const RouteLookup& lookup = traits.lookup;
    // A transfer coding other than a final "chunked" leaves the body's length unknown.
    if (header.count(bhttp::field::transfer_encoding) != 0 && !header_parser.chunked()) {
      co_await refuse(stream, Status::bad_request, "malformed HTTP request", limits.write_time, lookup.never_cache);
      co_return;
    }
    const bool reads_body = lookup.route != nullptr && lookup.route->body_use == BodyUse::read;

    const auto declared_length = header_parser.content_length();
    if (reads_body && declared_length && *declared_length > limits.body_bytes) {
      co_await refuse(stream, Status::payload_too_large, "request body is too large", limits.write_time,
                      lookup.never_cache);
      co_return;
    }
    if (expects_continue(header) && !header_parser.is_done()) {
      StreamControl<Stream>::set_time_limit(stream, limits.write_time);
      bhttp::response<bhttp::empty_body> go_on{Status::continue_, traits.version};
      if (auto [error, bytes] = co_await bhttp::async_write(stream, go_on, as_result); error) co_return;
    }

    Request request;
    StreamControl<Stream>::set_time_limit(stream, limits.body_time);
    const std::size_t header_fields = header_parser.chunked() ? field_count(header) : 0;
    if (reads_body) {
      bhttp::request_parser<bhttp::string_body> body_parser(std::move(header_parser));
      body_parser.body_limit(limits.body_bytes);
      if (const auto error = co_await read_request(stream, buffer, body_parser, ReadPart::whole_message); error) {
        co_await refuse_after_read_error(stream, error, limits, lookup.never_cache);
        co_return;
      }
      request = body_parser.release();
    } else {
      bhttp::request_parser<DiscardBody> discard_parser(std::move(header_parser));
      if (const auto error = co_await read_request(stream, buffer, discard_parser, ReadPart::whole_message); error) {
        co_await refuse_after_read_error(stream, error, limits, lookup.never_cache);
        co_return;
      }
      request = Request(std::move(discard_parser.release().base()));
    }
    // The parser adds a chunked body's trailer fields to the header fields, where they would pass
    // for fields the client's proxy vouched for.
    if (header_fields != 0 && field_count(request) != header_fields) {
      co_await refuse(stream, Status::bad_request, "request trailer fields are not accepted", limits.write_time,
                      lookup.never_cache);
      co_return;
    }

    Response response;
    if (lookup.route != nullptr) {
      response = co_await guarded_answer(lookup.route->handler(std::move(request)));
    } else if (lookup.allow != nullptr) {
      response = empty_response(Status::method_not_allowed);
      response.headers.set(bhttp::field::allow, *lookup.allow);
    } else {
      response = empty_response(Status::not_found);
    }

    if (response.relocation) {
      Relocation relocation = std::move(*response.relocation);
      RuntimeWanted& wanted = serving.runtime_wanted;
      // A rest relocated to the runtime the connection is on asks for no move.
      if (relocation.runtime != stream.get_executor()) {
        wanted.requests_in_a_row = wanted.runtime == relocation.runtime ? wanted.requests_in_a_row + 1 : 1;
        wanted.runtime = relocation.runtime;
      }
      if (wanted.requests_in_a_row >= requests_in_a_row_before_moving) {
        wanted = {};
        const auto runtime = relocation.runtime;
        if (auto moved = StreamControl<Stream>::move_to(stream, runtime)) {
          serving.moved = MovedRequest{std::move(relocation), std::move(traits)};
          net::co_spawn(runtime, serve_owned(std::move(*moved), std::move(router), limits, std::move(serving)),
                        LogTaskFailure{"a connection"});
          co_return;
        }
      }
      std::optional<AnswerOnRestRuntime> answered_there;
      if (auto side = side_to_answer_on(stream, relocation)) {
        answered_there.emplace(std::move(*side), traits, served);
        relocation.rest = answering_where_it_runs(std::move(relocation.rest), *answered_there);
      }
      relocation = run_on_its_runtime(std::move(relocation), stream.get_executor());
      response = co_await finish_relocated(stream, buffer, std::move(relocation), limits);
      if (answered_there) {
        const AnswerState state = co_await finish_answer(stream, *answered_there, limits);
        if (state == AnswerState::connection_ended) co_return;
        if (state == AnswerState::answered) continue;
      }
    } else {
      serving.runtime_wanted = {};
    }
    if (!co_await answer(stream, response, traits, limits, served)) co_return;
  }
}

}  // namespace korvane::http
