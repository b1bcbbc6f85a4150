/*
 * Talks to PostgreSQL through libpq's non-blocking calls, in coroutines that wait on libpq's
 * socket or a timer instead of blocking the thread. A caller first opens the connection with
 * `ensure_open()`; a query then goes through `send()`, `flush()` and `results()`, with `Params`
 * carrying its values out and `Rows` its answer back. These steps share one connection, socket and
 * timer, so operations on a `Connection` must not overlap. Errors from libpq go through `fail()`,
 * which closes a lost connection so that the next `ensure_open()` starts afresh.
 */
#include "records/postgres/connection.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <libpq-fe.h>

#include <charconv>

namespace korvane::postgres {
namespace {

namespace net = boost::asio;

constexpr std::chrono::seconds connect_time_limit{5};
// Covers sending a statement and reading all its results together, not each wait on the socket.
constexpr std::chrono::seconds statement_time_limit{10};

std::string trimmed(std::string message) {
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  return message;
}

// Server notices (a table that already exists, say) are of no use to the relay.
void ignore_notice(void*, const char*) {}

// TCP keep-alive on every connection: after 5 s of silence the system probes the server every 2 s,
// and gives the connection up after 3 probes go unanswered. The address may set its own: it is read
// after these, and what it sets wins. A Unix socket has no use for them.
constexpr const char* connect_keywords[] = {"keepalives", "keepalives_idle", "keepalives_interval",
                                            "keepalives_count", "dbname", nullptr};

}  // namespace

Params& Params::add(std::string_view text) {
  values_.emplace_back(text);
  nulls_.push_back(false);
  formats_.push_back(0);
  return *this;
}

// The temporary string lives until `add` has copied it into `values_`, so 42 is bound as the text
// "42".
Params& Params::add_number(std::int64_t number) { return add(std::string_view(std::to_string(number))); }

Params& Params::add(const Sha256Digest& digest) {
  values_.emplace_back(reinterpret_cast<const char*>(digest.data()), digest.size());
  nulls_.push_back(false);
  formats_.push_back(1);  // the digest's bytes as they are
  return *this;
}

// A null still takes a slot in all three vectors, since they are read by the same index. An empty
// string that is present stays an empty string, not a null.
Params& Params::add(const std::optional<std::string>& text) {
  if (text) return add(std::string_view(*text));
  values_.emplace_back();
  nulls_.push_back(true);
  formats_.push_back(0);
  return *this;
}

// The pointers lead into `values_`: they hold only while this object lives and nothing more is
// added to it.
std::vector<const char*> Params::values() const {
  std::vector<const char*> pointers;
  for (std::size_t i = 0; i < values_.size(); ++i) pointers.push_back(nulls_[i] ? nullptr : values_[i].data());
  return pointers;
}

// libpq needs the lengths for binary values, such as digests, which may contain zero bytes; it
// ignores them for text and nulls.
std::vector<int> Params::lengths() const {
  std::vector<int> sizes;
  for (const std::string& value : values_) sizes.push_back(static_cast<int>(value.size()));
  return sizes;
}

void Rows::Clear::operator()(pg_result* result) const { PQclear(result); }

Rows::Rows(pg_result* result) : result_(result) {}

// A default-made `Rows` holds no result and counts as empty.
int Rows::size() const { return result_ ? PQntuples(result_.get()) : 0; }

bool Rows::is_null(int row, int column) const { return PQgetisnull(result_.get(), row, column) == 1; }

// A null reads as an empty string here; `optional_text` tells the two apart.
std::string Rows::text(int row, int column) const {
  return std::string(PQgetvalue(result_.get(), row, column),
                     static_cast<std::size_t>(PQgetlength(result_.get(), row, column)));
}

std::optional<std::string> Rows::optional_text(int row, int column) const {
  if (is_null(row, column)) return std::nullopt;
  return text(row, column);
}

// The whole value must be a number that fits: "12" gives 12, while "12a", a null (read as "") or
// an overflow throws a `Failure` that leaves the connection open.
std::int64_t Rows::integer(int row, int column) const {
  const std::string value = text(row, column);
  std::int64_t number = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
  if (error != std::errc{} || end != value.data() + value.size()) throw Failure("not a number: " + value, false);
  return number;
}

Sha256Digest Rows::digest(int row, int column) const {
  // bytea in the text format: "\x" and two hexadecimal digits per byte.
  const std::string value = text(row, column);
  Sha256Digest digest{};
  // A null reads as "" and so fails at the prefix.
  if (!value.starts_with("\\x") || !decode_hex(std::string_view(value).substr(2), digest)) {
    throw Failure("a stored digest is not 32 bytes in hexadecimal", false);
  }
  return digest;
}

Connection::Connection(net::io_context& context, std::string uri,
                       std::optional<std::chrono::milliseconds> statement_timeout)
    : uri_(std::move(uri)), statement_timeout_(statement_timeout), socket_(context), deadline_(context) {}

Connection::~Connection() { close(); }

// Can be called again on a closed connection. The descriptor must leave `socket_` before
// `PQfinish` closes it, or asio would still hold a descriptor that is no longer its own.
void Connection::close() {
  // Whatever waits on the connection ends now, not at its time limit.
  deadline_.cancel();
  // libpq owns the socket and closes it itself.
  if (socket_.is_open()) socket_.release();
  if (connection_ != nullptr) PQfinish(connection_);
  connection_ = nullptr;
}

// The message is taken by value because `PQerrorMessage` points into the connection, which
// `close()` frees. A refused statement leaves the status good, so the connection stays open and
// the `Failure` says it was not lost.
void Connection::fail(std::string message) {
  const bool lost = connection_ == nullptr || PQstatus(connection_) == CONNECTION_BAD;
  if (lost) close();
  throw Failure(trimmed(std::move(message)), lost);
}

void Connection::watch_socket() {
  // The socket may be another one after each step of connecting.
  if (socket_.is_open()) socket_.release();
  // libpq gives -1 when it has no socket; `socket_` then stays closed.
  const int descriptor = PQsocket(connection_);
  if (descriptor >= 0) socket_.assign(descriptor);
}

// Set once per operation, so its successive waits share one limit: if the first wait of a
// statement takes 7 s, 3 s remain for the rest.
void Connection::start_deadline(std::chrono::steady_clock::duration limit) { deadline_.expires_after(limit); }

net::awaitable<void> Connection::wait(net::posix::stream_descriptor::wait_type type) {
  using namespace net::experimental::awaitable_operators;
  auto ready = socket_.async_wait(type, net::use_awaitable);
  auto timed_out = deadline_.async_wait(net::use_awaitable);
  // The first to finish cancels the other; index 0 is the socket, index 1 the timer.
  const auto first = co_await (std::move(ready) || std::move(timed_out));
  if (first.index() == 1) {
    close();
    throw Failure("the database did not answer in time", true);
  }
  // `close()` may have run while this coroutine was suspended, and the callers go on to hand
  // `connection_` to libpq.
  if (connection_ == nullptr) throw Failure("the connection was closed", true);
}

net::awaitable<void> Connection::ensure_open() {
  if (connection_ != nullptr) {
    // A server that went away left its last message and then the end of the stream on the idle
    // socket: reading twice finds both before a statement is sent into the void.
    for (int read = 0; read < 2 && PQstatus(connection_) == CONNECTION_OK; ++read) {
      if (PQconsumeInput(connection_) == 0) break;
    }
    if (PQstatus(connection_) == CONNECTION_OK) co_return;
    close();
  }
  const char* values[] = {"1", "5", "2", "3", uri_.c_str(), nullptr};
  // The final 1 lets libpq expand `dbname` as a whole connection string or URI.
  connection_ = PQconnectStartParams(connect_keywords, values, 1);
  if (connection_ == nullptr) throw Failure("libpq cannot allocate a connection", true);
  if (PQstatus(connection_) == CONNECTION_BAD) fail(PQerrorMessage(connection_));
  start_deadline(connect_time_limit);
  // libpq asks that the first wait be for writing, before `PQconnectPoll` has been called at all.
  PostgresPollingStatusType polled = PGRES_POLLING_WRITING;
  while (polled != PGRES_POLLING_OK) {
    if (polled == PGRES_POLLING_FAILED) fail(PQerrorMessage(connection_));
    watch_socket();
    co_await wait(polled == PGRES_POLLING_READING ? net::posix::stream_descriptor::wait_read
                                                  : net::posix::stream_descriptor::wait_write);
    polled = PQconnectPoll(connection_);
  }
  // The last poll may have changed the socket too, and later statements wait on it.
  watch_socket();
  PQsetNoticeProcessor(connection_, ignore_notice, nullptr);
  // From here `PQflush` reports unsent data instead of blocking the thread until it is gone.
  if (PQsetnonblocking(connection_, 1) != 0) fail(PQerrorMessage(connection_));
  if (statement_timeout_) {
    // `SET` takes no bound parameters, hence `set_config`; its `false` makes the setting last for
    // the session, not just the transaction. The number is in milliseconds.
    co_await query("SELECT set_config('statement_timeout', $1, false)", std::to_string(statement_timeout_->count()));
  }
}

net::awaitable<Rows> Connection::send(std::string sql, Params params) {
  if (connection_ == nullptr) fail("not connected to the database");
  start_deadline(statement_time_limit);
  const std::vector<const char*> values = params.values();
  const std::vector<int> lengths = params.lengths();
  // The null types leave the server to infer each parameter's type; the final 0 asks for text
  // results, which `Rows` parses.
  if (PQsendQueryParams(connection_, sql.c_str(), params.size(), nullptr, values.data(), lengths.data(),
                        params.formats().data(), 0) == 0) {
    fail(PQerrorMessage(connection_));
  }
  co_await flush();
  co_return co_await results();
}

// `PQsendQuery` accepts several statements in one text, which `PQsendQueryParams` does not. Their
// rows are dropped, but an error in one still throws.
net::awaitable<void> Connection::execute_script(std::string sql) {
  if (connection_ == nullptr) fail("not connected to the database");
  start_deadline(statement_time_limit);
  if (PQsendQuery(connection_, sql.c_str()) == 0) fail(PQerrorMessage(connection_));
  co_await flush();
  co_await results();
}

net::awaitable<void> Connection::flush() {
  for (;;) {
    const int pending = PQflush(connection_);
    if (pending == 0) co_return;
    if (pending < 0) fail(PQerrorMessage(connection_));
    co_await wait(net::posix::stream_descriptor::wait_write);
    // Takes in whatever the server has sent meanwhile, and notices a connection that broke.
    if (PQconsumeInput(connection_) == 0) fail(PQerrorMessage(connection_));
  }
}

// Reads until `PQgetResult` gives null, as libpq requires before the next command. An error is
// therefore kept and thrown only at the end, leaving the connection usable; of several results,
// the last good one is returned.
net::awaitable<Rows> Connection::results() {
  Rows last;
  std::optional<std::string> error;
  for (;;) {
    // When libpq is not busy, `PQgetResult` returns without blocking.
    while (PQisBusy(connection_) == 0) {
      pg_result* result = PQgetResult(connection_);
      if (result == nullptr) {
        if (error) fail(*error);
        co_return last;
      }
      const ExecStatusType status = PQresultStatus(result);
      if (status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE) {
        // The first error is kept, copied before `PQclear` frees its text.
        if (!error) error = PQresultErrorMessage(result);
        PQclear(result);
      } else {
        last = Rows(result);
      }
    }
    co_await wait(net::posix::stream_descriptor::wait_read);
    if (PQconsumeInput(connection_) == 0) fail(PQerrorMessage(connection_));
  }
}

net::awaitable<void> Connection::settle() {
  if (connection_ == nullptr) co_return;
  const PGTransactionStatusType status = PQtransactionStatus(connection_);
  if (status == PQTRANS_IDLE) co_return;
  // With a command still running or the connection broken, a ROLLBACK cannot be sent, so the
  // connection is given up.
  if (status != PQTRANS_INTRANS && status != PQTRANS_INERROR) {
    close();
    co_return;
  }
  try {
    co_await query("ROLLBACK");
  } catch (const Failure&) {
    close();
  }
}

std::vector<Connection::Notification> Connection::take_notifications() {
  std::vector<Notification> taken;
  while (PGnotify* notification = PQnotifies(connection_)) {
    // The strings are copied before libpq's block is freed.
    taken.push_back(Notification{notification->relname, notification->extra});
    PQfreemem(notification);
  }
  return taken;
}

net::awaitable<std::vector<Connection::Notification>> Connection::notifications(
    std::chrono::steady_clock::duration quiet_limit) {
  using namespace net::experimental::awaitable_operators;
  start_deadline(quiet_limit);
  for (;;) {
    if (connection_ == nullptr) fail("not connected to the database");
    if (PQconsumeInput(connection_) == 0) fail(PQerrorMessage(connection_));
    // Looked for before waiting: notifications that came in with an earlier statement's answer are
    // already in libpq's memory and would not make the socket readable.
    std::vector<Notification> taken = take_notifications();
    if (!taken.empty()) co_return taken;
    auto readable = socket_.async_wait(net::posix::stream_descriptor::wait_read, net::use_awaitable);
    auto quiet = deadline_.async_wait(net::use_awaitable);
    // Silence is no failure here: the list is empty and the connection stays open, unlike in
    // `wait()`. Other traffic loops again under the same deadline.
    if ((co_await (std::move(readable) || std::move(quiet))).index() == 1) co_return taken;
  }
}

}  // namespace korvane::postgres
