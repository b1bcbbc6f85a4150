#include "http/hop_client.hpp"

#include "util/brief_mutex.hpp"
#include "util/task_failure.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <charconv>
#include <map>
#include <mutex>
#include <utility>
#include <variant>
#include <vector>

namespace korvane::http {

using tcp = net::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

namespace {

// A header over 16 KiB or a body over 4 MiB makes the read in read_answer() fail, and forward()
// then reports the request as sent but unanswered.
constexpr std::uint32_t answer_header_limit = 16 * 1024;
constexpr std::uint64_t answer_body_limit = 4 * 1024 * 1024;

// Names compare without regard to case. The size test comes before substr, so the five letters of
// "proxy" do not match, while "Proxy-Authorization" does.
bool is_hop_by_hop(std::string_view name) {
  static constexpr std::string_view names[] = {"connection", "keep-alive", "transfer-encoding",
                                               "te",         "trailer",    "upgrade"};
  constexpr std::string_view proxy_prefix = "proxy-";
  return std::ranges::any_of(names, [name](std::string_view hop) { return beast::iequals(name, hop); }) ||
         (name.size() >= proxy_prefix.size() && beast::iequals(name.substr(0, proxy_prefix.size()), proxy_prefix));
}

// The fields named in Connection go first, while Connection itself still names them.
void remove_hop_by_hop(bhttp::fields& fields) {
  // With "Connection: close, X-Trace" this pass erases X-Trace. It passes over the fixed
  // hop-by-hop names, so a Connection field that names itself is still there to be consulted for
  // the fields that follow.
  for (auto field = fields.begin(); field != fields.end();) {
    const bool named = !is_hop_by_hop(field->name_string()) && named_in_connection(fields, field->name_string());
    field = named ? fields.erase(field) : std::next(field);
  }
  for (auto field = fields.begin(); field != fields.end();) {
    field = is_hop_by_hop(field->name_string()) ? fields.erase(field) : std::next(field);
  }
}

// Letters, digits, "-" and "." also cover IPv4 addresses. A slash, a user name with "@" or a space
// makes the whole host fail, as does an empty one.
bool is_host_name(std::string_view host) {
  const auto allowed = [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '.';
  };
  return !host.empty() && std::ranges::all_of(host, allowed);
}

// Gives the port in plain decimal form, so "0080" becomes "80". The digit test rules out signs and
// trailing text; from_chars reports a number too large for unsigned, and the range test drops 0
// and anything above 65535.
std::optional<std::string> parse_port(std::string_view text) {
  if (text.empty() || !std::ranges::all_of(text, [](char ch) { return ch >= '0' && ch <= '9'; })) return std::nullopt;
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || value == 0 || value > 65535) return std::nullopt;
  return std::to_string(value);
}

// An idle connection stays silent: a byte, or the end of the stream, means the other side has
// given it up.
bool is_quiet(tcp::socket& socket) {
  // Non-blocking mode makes the receive return at once, and peeking leaves a waiting byte in
  // place. Only would_block means nothing has arrived; a byte, an end of stream or another error
  // all count as not quiet.
  beast::error_code error;
  socket.non_blocking(true, error);
  if (error) return false;
  char byte = 0;
  socket.receive(net::buffer(&byte, 1), tcp::socket::message_peek, error);
  const bool quiet = error == net::error::would_block;
  beast::error_code ignored;
  socket.non_blocking(false, ignored);
  return quiet;
}

// The address serves only as an identity in the pool's key, so executors of the same context share
// their idle connections.
const net::execution_context* runtime_of(const net::any_io_executor& executor) {
  return &net::query(executor, net::execution::context);
}

}  // namespace

// Kept-alive connections by address and runtime. Each is owned by a task on its own runtime that
// waits for the other side to close it or for its idle time to end; the pool only points to it,
// so that whatever ends a runtime ends its connections with it.
class IdleHopConnections : public std::enable_shared_from_this<IdleHopConnections> {
 public:
  explicit IdleHopConnections(HopPoolLimits limits) : limits_(limits) {}

  // A connection to the address made on this runtime that is still fit for a request, or null.
  std::shared_ptr<beast::tcp_stream> take(const std::string& url, const net::any_io_executor& runtime) {
    // Tries the newest entry first and goes on until one is fit or none is left. A rejected entry
    // is already out of the map, and its hold() task lets go of it when its own wait ends. The age
    // is tested here as well because the timer may be due before hold() has run again.
    const Key key{url, runtime_of(runtime)};
    while (const auto idle = pop(key)) {
      if (SteadyClock::now() - idle->since < limits_.idle_time && is_quiet(idle->stream->socket())) {
        // This has to come before the caller starts its own reads and writes, since cancel ends
        // whatever is pending on the socket.
        beast::error_code ignored;
        idle->stream->socket().cancel(ignored);  // ends its wait in hold()
        return idle->stream;
      }
    }
    return nullptr;
  }

  // Keeps a connection that has just finished an exchange for a later request from its runtime.
  void keep(std::string url, std::shared_ptr<beast::tcp_stream> stream) {
    // Clears the deadline left from the finished exchange; hold() measures idle time with a timer
    // of its own.
    stream->expires_never();
    const auto runtime = stream->get_executor();
    // The task holds a shared pointer to the pool, so the pool outlives the HopClient for as long
    // as a connection is still waiting.
    net::co_spawn(runtime, hold(shared_from_this(), Key{std::move(url), runtime_of(runtime)}, std::move(stream)),
                  LogTaskFailure{"an idle hop connection"});
  }

 private:
  using Key = std::pair<std::string, const net::execution_context*>;
  // Shared by the hold() task and, once taken, briefly by take(). The map keeps weak pointers to
  // it, which expire when the task ends.
  struct Idle {
    std::shared_ptr<beast::tcp_stream> stream;
    SteadyClock::time_point since;
  };

  // The connection closes when both this task and a request that took it let go of it. Only tasks
  // of one runtime touch the entries under its key, so none can end up closing another's connection.
  static net::awaitable<void> hold(std::shared_ptr<IdleHopConnections> self, Key key,
                                   std::shared_ptr<beast::tcp_stream> stream) {
    using namespace net::experimental::awaitable_operators;
    // When add() refuses, returning drops the last reference to the stream and so closes it.
    const auto idle = std::make_shared<Idle>(Idle{std::move(stream), SteadyClock::now()});
    if (!self->add(key, idle)) co_return;
    net::steady_timer expiry(idle->stream->get_executor(), self->limits_.idle_time);
    auto closed = idle->stream->socket().async_wait(tcp::socket::wait_read, as_result);
    auto expired = expiry.async_wait(as_result);
    // Whichever wait ends first cancels the other. The read wait also ends when the peer closes,
    // and when take() cancels it; in that last case the entry is already gone and remove() finds
    // nothing of its own to erase.
    co_await (std::move(closed) || std::move(expired));
    self->remove(key, idle.get());
  }

  // Expired entries are dropped before counting, so they do not use up places. With a limit of 16,
  // a seventeenth live connection is refused.
  bool add(const Key& key, const std::shared_ptr<Idle>& idle) {
    std::lock_guard lock(mutex_);
    auto& kept = idle_[key];
    std::erase_if(kept, [](const std::weak_ptr<Idle>& entry) { return entry.expired(); });
    if (kept.size() >= limits_.idle_per_address) {
      // Reached with a limit of 0: the lookup above has just created an empty list, which must not
      // stay in the map.
      if (kept.empty()) idle_.erase(key);
      return false;
    }
    kept.push_back(idle);
    return true;
  }

  // The connection kept last, which has waited least.
  std::shared_ptr<Idle> pop(const Key& key) {
    std::lock_guard lock(mutex_);
    const auto place = idle_.find(key);
    if (place == idle_.end()) return nullptr;
    // Entries whose task has ended lock to null and are discarded on the way. If the last of two
    // entries has expired, the loop drops it and returns the first.
    std::shared_ptr<Idle> idle;
    while (!idle && !place->second.empty()) {
      idle = place->second.back().lock();
      place->second.pop_back();
    }
    if (place->second.empty()) idle_.erase(place);
    return idle;
  }

  // Compares by address, so other connections under the same key stay. Expired entries go too, and
  // the key goes with its last entry.
  void remove(const Key& key, const Idle* idle) {
    std::lock_guard lock(mutex_);
    const auto place = idle_.find(key);
    if (place == idle_.end()) return;
    std::erase_if(place->second, [idle](const std::weak_ptr<Idle>& entry) {
      const auto kept = entry.lock();
      return kept == nullptr || kept.get() == idle;
    });
    if (place->second.empty()) idle_.erase(place);
  }

  const HopPoolLimits limits_;
  // Guards idle_. It is held only inside add(), pop() and remove(), never across a co_await.
  BriefMutex mutex_;
  std::map<Key, std::vector<std::weak_ptr<Idle>>> idle_;
};

namespace {

using Endpoints = tcp::resolver::results_type;
using LookupAnswer = net::experimental::channel<void(beast::error_code, Endpoints)>;

// The system's resolver cannot be stopped once it asks, and a resolver waits for it even when
// cancelled: the lookup runs in a task of its own, which leaves its answer for whoever still waits.
net::awaitable<void> look_up(std::shared_ptr<LookupAnswer> answer, HopAddress address) {
  tcp::resolver resolver(co_await net::this_coro::executor);
  auto [error, endpoints] =
      co_await resolver.async_resolve(address.host, address.port, tcp::resolver::numeric_service, as_result);
  answer->try_send(error, std::move(endpoints));
}

// The address's endpoints, or nothing when they are not known by the deadline.
net::awaitable<std::optional<Endpoints>> resolve(net::any_io_executor runtime, HopAddress address,
                                                 SteadyClock::time_point deadline) {
  using namespace net::experimental::awaitable_operators;
  auto answer = std::make_shared<LookupAnswer>(runtime, 1);
  net::co_spawn(runtime, look_up(answer, std::move(address)), LogTaskFailure{"a hop address lookup"});
  net::steady_timer limit(runtime, deadline);
  auto outcome = co_await (answer->async_receive(as_result) || limit.async_wait(as_result));
  if (outcome.index() != 0) co_return std::nullopt;
  auto [error, endpoints] = std::get<0>(std::move(outcome));
  if (error) co_return std::nullopt;
  co_return std::move(endpoints);
}

net::awaitable<std::shared_ptr<beast::tcp_stream>> connect(net::any_io_executor runtime, HopAddress address,
                                                           SteadyClock::time_point deadline) {
  const auto endpoints = co_await resolve(runtime, std::move(address), deadline);
  if (!endpoints || SteadyClock::now() >= deadline) co_return nullptr;
  auto stream = std::make_shared<beast::tcp_stream>(runtime);
  stream->expires_at(deadline);
  auto [connect_error, endpoint] = co_await stream->async_connect(*endpoints, as_result);
  if (connect_error) co_return nullptr;
  beast::error_code ignored;
  stream->socket().set_option(tcp::no_delay(true), ignored);
  co_return stream;
}

struct Answer {
  bhttp::response<bhttp::string_body> message;
  bool connection_reusable = false;
};

net::awaitable<std::optional<Answer>> read_answer(std::shared_ptr<beast::tcp_stream> stream, bool to_head) {
  // Lives outside the loop because a read may bring in the start of the next message; those bytes
  // must be there for the next parser.
  beast::flat_buffer buffer;
  for (;;) {
    // A parser handles a single message, so each interim answer needs a fresh one.
    bhttp::response_parser<bhttp::string_body> parser;
    parser.header_limit(answer_header_limit);
    parser.body_limit(answer_body_limit);
    // An answer to HEAD may carry a Content-Length with no body after it; without this the read
    // would wait for bytes that never come.
    parser.skip(to_head);
    auto [error, bytes] = co_await bhttp::async_read(*stream, buffer, parser, as_result);
    if (error) co_return std::nullopt;
    // An interim answer, such as 100 Continue to a request that expects it, precedes the real one.
    if (parser.get().result_int() / 100 == 1) continue;
    // Bytes left over after the answer belong to no request, and a later request would read them
    // as its own answer.
    const bool reusable = parser.keep_alive() && buffer.size() == 0;
    co_return Answer{parser.release(), reusable};
  }
}

HopOutcome unanswered(bool sent) { return {.response = std::nullopt, .sent = sent}; }

Response to_response(bhttp::response<bhttp::string_body> message) {
  Response response;
  response.status = static_cast<Status>(message.result_int());
  // Runs before the fields are moved out, because it needs the Connection field to know which
  // others to drop.
  remove_hop_by_hop(message);
  // The cast moves only the header fields, leaving the body in the message for the next line.
  response.headers = std::move(static_cast<bhttp::fields&>(message));
  response.body = std::move(message.body());
  return response;
}

}  // namespace

// Looks through repeated Connection fields and the comma-separated tokens in each, ignoring case:
// "Connection: close, X-Trace" names "x-trace".
bool named_in_connection(const bhttp::fields& fields, std::string_view name) {
  const auto [first, last] = fields.equal_range(bhttp::field::connection);
  for (auto field = first; field != last; ++field) {
    for (const auto& token : bhttp::token_list{field->value()}) {
      if (beast::iequals(token, name)) return true;
    }
  }
  return false;
}

std::optional<HopAddress> parse_hop_url(std::string_view url) {
  constexpr std::string_view scheme = "http://";
  if (!url.starts_with(scheme)) return std::nullopt;
  std::string_view rest = url.substr(scheme.size());
  std::string_view host;
  if (rest.starts_with('[')) {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = rest.substr(1, close - 1);
    beast::error_code error;
    net::ip::make_address_v6(host, error);
    if (error) return std::nullopt;
    rest = rest.substr(close + 1);
  } else {
    // Without a colon the whole rest becomes the host; what remains is then empty, and the test
    // for ":" below refuses it.
    host = rest.substr(0, rest.find(':'));
    if (!is_host_name(host)) return std::nullopt;
    rest = rest.substr(host.size());
  }
  if (!rest.starts_with(':')) return std::nullopt;
  auto port = parse_port(rest.substr(1));
  if (!port) return std::nullopt;
  return HopAddress{std::string(host), std::move(*port)};
}

HopClient::HopClient() : HopClient(HopPoolLimits{}) {}

HopClient::HopClient(HopPoolLimits limits) : idle_(std::make_shared<IdleHopConnections>(limits)) {}

net::awaitable<HopOutcome> HopClient::forward(std::string hop_url, Request request,
                                              std::chrono::milliseconds time_limit) {
  const auto deadline = SteadyClock::now() + time_limit;
  const auto address = parse_hop_url(hop_url);
  if (!address) co_return unanswered(false);
  const auto runtime = co_await net::this_coro::executor;
  // The pool is keyed by the URL as written, so two spellings of one address do not share
  // connections.
  auto stream = idle_->take(hop_url, runtime);
  if (!stream) stream = co_await connect(runtime, *address, deadline);
  if (!stream) co_return unanswered(false);

  const bool to_head = request.method() == Verb::head;
  // Must come before content_length(): with Transfer-Encoding gone, the length alone marks where
  // the body ends.
  remove_hop_by_hop(request);
  request.version(11);
  request.content_length(request.body().size());
  // A connection from the pool has no deadline, so this one has to be set before writing.
  stream->expires_at(deadline);
  auto [write_error, written] = co_await bhttp::async_write(*stream, request, as_result);
  // A failed write may still have delivered part of the request, so it counts as sent.
  if (write_error) co_return unanswered(true);
  auto answer = co_await read_answer(stream, to_head);
  if (!answer) co_return unanswered(true);
  // A stream that is not kept is closed when this coroutine lets go of it.
  if (answer->connection_reusable) idle_->keep(std::move(hop_url), std::move(stream));
  co_return HopOutcome{.response = to_response(std::move(answer->message)), .sent = true};
}

}  // namespace korvane::http
