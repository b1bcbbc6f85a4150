#pragma once

#include "util/crypto.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct pg_conn;
struct pg_result;

namespace korvane::postgres {

// A query or the connection failed; `what()` is the server's or libpq's message.
class Failure : public std::runtime_error {
 public:
  Failure(const std::string& message, bool connection_lost)
      : std::runtime_error(message), connection_lost_(connection_lost) {}
  // Whether the database could not be reached at all, rather than refusing a statement.
  bool connection_lost() const { return connection_lost_; }

 private:
  bool connection_lost_;
};

// The parameters of one statement, bound as $1, $2, … in order; never spliced into its text.
class Params {
 public:
  Params& add(std::string_view text);
  Params& add(const char* text) { return add(std::string_view(text)); }
  Params& add(const std::string& text) { return add(std::string_view(text)); }
  template <std::integral Number>
  Params& add(Number number) {
    return add_number(static_cast<std::int64_t>(number));
  }
  Params& add(const Sha256Digest& digest);
  Params& add(const std::optional<std::string>& text);

  template <typename... Values>
  static Params of(const Values&... values) {
    Params params;
    (params.add(values), ...);
    return params;
  }

  int size() const { return static_cast<int>(values_.size()); }
  std::vector<const char*> values() const;
  std::vector<int> lengths() const;
  const std::vector<int>& formats() const { return formats_; }

 private:
  Params& add_number(std::int64_t number);

  std::vector<std::string> values_;
  std::vector<bool> nulls_;
  std::vector<int> formats_;
};

// The rows a statement returned, in libpq's text format.
class Rows {
 public:
  Rows() = default;
  explicit Rows(pg_result* result);

  int size() const;
  bool empty() const { return size() == 0; }
  bool is_null(int row, int column) const;
  std::string text(int row, int column) const;
  std::optional<std::string> optional_text(int row, int column) const;
  std::int64_t integer(int row, int column) const;
  Sha256Digest digest(int row, int column) const;

 private:
  struct Clear {
    void operator()(pg_result* result) const;
  };
  std::unique_ptr<pg_result, Clear> result_;
};

// One connection to the database, used from its io_context's thread only. It is opened on
// demand and closed when it breaks, so that the next use connects again; every wait has a time
// limit, so an unanswering server cannot hold it forever, and TCP probes an idle one within
// seconds, so that a connection lost without a word is noticed.
class Connection {
 public:
  // With `statement_timeout`, the server cancels any statement that runs longer (the server's
  // setting, or the address's, otherwise).
  Connection(boost::asio::io_context& context, std::string uri,
             std::optional<std::chrono::milliseconds> statement_timeout = std::nullopt);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Connects when the connection is closed or found broken.
  boost::asio::awaitable<void> ensure_open();
  bool is_open() const { return connection_ != nullptr; }
  void close();

  // Runs one statement with bound parameters; its rows.
  template <typename... Values>
  boost::asio::awaitable<Rows> query(std::string_view sql, const Values&... values) {
    return send(std::string(sql), Params::of(values...));
  }
  // Runs one or more statements without parameters (a migration).
  boost::asio::awaitable<void> execute_script(std::string sql);

  // Leaves the connection outside any transaction, rolling back one a failed job left open.
  boost::asio::awaitable<void> settle();

  // Waits for notifications of the channels this connection listens to; gives each one's channel
  // and payload, or nothing once `quiet_limit` passed without any.
  struct Notification {
    std::string channel;
    std::string payload;
  };
  boost::asio::awaitable<std::vector<Notification>> notifications(std::chrono::steady_clock::duration quiet_limit);

 private:
  boost::asio::awaitable<Rows> send(std::string sql, Params params);
  boost::asio::awaitable<Rows> results();
  boost::asio::awaitable<void> flush();
  // Waits for the socket; past the time limit, closes the connection and fails.
  boost::asio::awaitable<void> wait(boost::asio::posix::stream_descriptor::wait_type type);
  void watch_socket();
  void start_deadline(std::chrono::steady_clock::duration limit);
  [[noreturn]] void fail(std::string message);
  std::vector<Notification> take_notifications();

  std::string uri_;
  std::optional<std::chrono::milliseconds> statement_timeout_;
  pg_conn* connection_ = nullptr;
  boost::asio::posix::stream_descriptor socket_;
  boost::asio::steady_timer deadline_;
};

}  // namespace korvane::postgres
