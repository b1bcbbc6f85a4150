/*
 * Accepts TCP connections, deals them out in turn to the runtimes and starts a coroutine on the
 * chosen runtime to serve each. The stream operations below let that serving set time limits, hand
 * a socket to an upgrade or move it to another runtime. For an answer, guarded_answer turns
 * exceptions into a 500, keeps_open decides whether the connection goes on, note_answer completes
 * the headers and counts, and answer_message builds what is sent. That order matters, because
 * answer_message moves the headers out of the response.
 */
#include "http/server.hpp"

#include "http/connection_loop.hpp"
#include "util/log.hpp"
#include "util/task_failure.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <map>
#include <optional>

#include <unistd.h>

namespace korvane::http {

template <>
struct StreamControl<beast::tcp_stream> {
  static void set_time_limit(beast::tcp_stream& stream, std::chrono::milliseconds limit) {
    stream.expires_after(limit);
  }
  // Ends only the sending direction: the client sees the end of the stream, while what it still
  // sends can be read.
  static void stop_sending(beast::tcp_stream& stream) {
    beast::error_code ignored;
    stream.socket().shutdown(net::socket_base::shutdown_send, ignored);
  }
  static void close(beast::tcp_stream& stream) { stream.close(); }
  // The socket itself, its own writes set not to wait. The loop's reads and writes through the
  // stream are asynchronous, and so never wait either way.
  static net::ip::tcp::socket* without_waiting(beast::tcp_stream& stream) {
    net::ip::tcp::socket& socket = stream.socket();
    beast::error_code error;
    if (!socket.non_blocking()) socket.non_blocking(true, error);
    return error ? nullptr : &socket;
  }
  static std::optional<SharedSendSide> share_sending_side(beast::tcp_stream& stream) {
    return SharedSendSide::of(stream.socket().native_handle());
  }
  // The upgraded connection runs on its own, so nothing of the loop is kept alive for it.
  static void hand_over(beast::tcp_stream& stream, UpgradeHandler upgrade) {
    // A time limit set earlier for a request would otherwise still apply to the upgraded
    // connection.
    stream.expires_never();
    // Taken before the stream is moved into the handler, since a moved-from stream can no longer
    // be asked for it.
    const auto executor = stream.get_executor();
    net::co_spawn(executor, upgrade(std::move(stream)), LogTaskFailure{"an upgraded connection"});
  }
  // The socket leaves its runtime's event loop and joins the other's; a socket that cannot join it
  // is closed, and the request is then finished where it is, without a connection to answer on.
  static std::optional<beast::tcp_stream> move_to(beast::tcp_stream& stream, const net::any_io_executor& runtime) {
    net::ip::tcp::socket& socket = stream.socket();
    beast::error_code error;
    // The protocol has to be read before release(), after which this socket has no descriptor to
    // ask.
    const auto protocol = socket.local_endpoint(error).protocol();
    if (error) return std::nullopt;
    // From here until assign() succeeds no object owns the descriptor, so a failure in between has
    // to close it by hand.
    const int descriptor = socket.release(error);
    if (error) return std::nullopt;
    net::ip::tcp::socket moved(runtime);
    moved.assign(protocol, descriptor, error);
    if (error) {
      ::close(descriptor);
      return std::nullopt;
    }
    // The new stream starts without a time limit; the one set on the old stream does not come
    // along.
    return beast::tcp_stream(std::move(moved));
  }
};

namespace connection_detail {

// Tells a malformed message from a connection that merely ended. Both come from the parser's error
// category, found here through an arbitrary member of it, so the two codes for an ended stream are
// taken out.
bool is_protocol_error(const beast::error_code& error) {
  return error.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
         error != bhttp::error::end_of_stream && error != bhttp::error::partial_message;
}

std::size_t field_count(const bhttp::fields& fields) {
  return static_cast<std::size_t>(std::distance(fields.begin(), fields.end()));
}

bool expects_continue(const bhttp::request_header<>& header) {
  // A request without the field gives an empty value here, and so false.
  return beast::iequals(header[bhttp::field::expect], "100-continue");
}

net::awaitable<Response> guarded_answer(net::awaitable<Response> answer) {
  try {
    co_return co_await std::move(answer);
  } catch (const std::exception& error) {
    log_line("handler failed: ", outside(error.what()));
  } catch (...) {
    log_line("handler failed with an error of unknown kind");
  }
  co_return text_response(Status::internal_server_error, "internal error");
}

AnswerMessage answer_message(Response& response, unsigned version, bool keep_alive, bool is_head) {
  AnswerMessage message;
  message.result(response.status);
  message.version(version);
  // Assigning the fields replaces all that the message holds, so nosniff, keep-alive and the
  // length must be set after it or they would be lost.
  static_cast<bhttp::fields&>(message) = std::move(response.headers);
  message.set(content_type_options, "nosniff");
  const std::string_view payload = response.payload();
  message.keep_alive(keep_alive);
  // The length is set for HEAD as well: a 12-byte payload gives Content-Length 12 with no body.
  // For other methods the body is a view into the response, which must stay in place until the
  // message is sent.
  message.content_length(payload.size());
  if (!is_head) message.body() = {payload.data(), payload.size()};
  return message;
}

void note_answer(Response& response, const RouteLookup& lookup) {
  if (lookup.never_cache) response.headers.set(bhttp::field::cache_control, "no-store");
  // An accepted upgrade counts as 101, whatever status the response itself holds.
  lookup.answers->count(response.upgrade ? Status::switching_protocols : response.status);
}

// A 500 closes the connection even if the client asked to keep it, which includes each answer
// guarded_answer makes from an exception.
bool keeps_open(const Response& response, const RequestTraits& traits, const Serving::Connection& served) {
  return traits.keep_alive && response.status != Status::internal_server_error && served.may_stay_open();
}

void AnswerOnRestRuntime::write(Response& response) {
  // Upgrades and answers after which the connection closes are not written here; outcome_ then
  // stays as it was, and the response is left whole for the caller.
  if (response.upgrade || !keeps_open(response, traits_, served_)) return;
  note_answer(response, traits_.lookup);
  in_flight_ = std::make_unique<AnswerInFlight>(std::move(response), traits_.version, traits_.lookup.is_head);
  const beast::error_code error = write_what_fits(side_, in_flight_->serializer);
  if (in_flight_->serializer.is_done()) {
    outcome_ = Outcome::written;
    in_flight_.reset();
  } else {
    // When the socket takes no more for now, in_flight_ stays, since its serializer knows which
    // bytes are still to go.
    outcome_ = error == net::error::would_block ? Outcome::partly_written : Outcome::failed;
  }
}

// The answer is held by reference and must outlive this coroutine. Once write() has taken the
// response over, the one returned may be emptied, so the outcome has to be looked at first.
net::awaitable<Response> answering_where_it_runs(net::awaitable<Response> rest, AnswerOnRestRuntime& answer) {
  Response response = co_await guarded_answer(std::move(rest));
  answer.write(response);
  co_return response;
}

Relocation run_on_its_runtime(Relocation relocation, const net::any_io_executor& connection_runtime) {
  if (same_runtime(relocation.runtime, connection_runtime)) return relocation;
  // The rest runs on its own runtime, while whoever awaits the result resumes on the connection's.
  // With use_awaitable nothing starts until the result is awaited.
  relocation.rest = net::co_spawn(relocation.runtime, std::move(relocation.rest), net::use_awaitable);
  if (relocation.client_gone) {
    relocation.client_gone = [runtime = relocation.runtime, client_gone = std::move(relocation.client_gone)] {
      // Posting only queues the call, so client_gone may run after the rest has already ended.
      net::post(runtime, client_gone);
    };
  }
  return relocation;
}

}  // namespace connection_detail

namespace {

// Accepting pauses this long when the process is out of descriptors or memory, instead of spinning.
constexpr std::chrono::milliseconds accept_backoff{50};
constexpr std::chrono::minutes accept_error_log_interval{1};

bool is_resource_exhaustion(const beast::error_code& error) {
  // no_descriptors is the limit of the process; ENFILE, the limit of the whole system, has no name
  // among these errors and is compared by number.
  return error == net::error::no_descriptors || error == net::error::no_buffer_space ||
         error == net::error::no_memory || error.value() == ENFILE;
}

// Logs a failed accept at most once a minute for each kind of error, with how many of that kind
// went unlogged since: a process out of descriptors fails every accept.
class AcceptErrorLog {
 public:
  void note(const beast::error_code& error) {
    const auto now = std::chrono::steady_clock::now();
    Kind& kind = kinds_[error.value()];
    // With one kind of error failing at 0, 10, 20 and 65 seconds, the first is logged, the next
    // two are counted, and the last is logged with "2 times more".
    if (kind.logged && now - *kind.logged < accept_error_log_interval) {
      ++kind.unlogged;
      return;
    }
    if (kind.unlogged == 0) {
      log_line("accepting a connection failed: ", error.message());
    } else {
      log_line("accepting a connection failed: ", error.message(), " (and ", kind.unlogged,
               " times more since the last such line)");
    }
    kind.logged = now;
    kind.unlogged = 0;
  }

 private:
  struct Kind {
    std::optional<std::chrono::steady_clock::time_point> logged;
    std::uint64_t unlogged = 0;
  };
  std::map<int, Kind> kinds_;
};

}  // namespace

net::awaitable<void> accept_connections(std::shared_ptr<net::ip::tcp::acceptor> acceptor,
                                        std::shared_ptr<const Router> router, ServerLimits limits, Runtimes& runtimes,
                                        std::shared_ptr<Serving> serving) {
  serving->add_listener(acceptor);
  net::steady_timer backoff(acceptor->get_executor());
  AcceptErrorLog error_log;
  while (!serving->stopped()) {
    // The runtime is chosen before a connection arrives, and the accepted socket belongs to it
    // rather than to the acceptor's. A failed accept uses up a turn too.
    auto [error, accepted] = co_await acceptor->async_accept(runtimes.next(), as_result);
    // A connection accepted as serving stopped is still served: its client is already sending.
    if (error == net::error::operation_aborted) co_return;
    if (error) {
      error_log.note(error);
      // Other errors concern a single attempt, so accepting goes on without a pause.
      if (is_resource_exhaustion(error)) {
        backoff.expires_after(accept_backoff);
        co_await backoff.async_wait(as_result);
      }
      continue;
    }
    net::ip::tcp::socket socket(std::move(accepted));
    beast::error_code ignored;
    socket.set_option(net::ip::tcp::no_delay(true), ignored);
    const auto executor = socket.get_executor();
    connection_detail::ServingState state;
    state.server = serving;
    // Spawned on the socket's own runtime, not awaited, so a slow connection does not hold up the
    // next accept.
    net::co_spawn(executor, serve_owned(beast::tcp_stream(std::move(socket)), router, limits, std::move(state)),
                  LogTaskFailure{"a connection"});
  }
}

}  // namespace korvane::http
