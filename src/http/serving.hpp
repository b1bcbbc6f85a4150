#pragma once

#include "http/types.hpp"
#include "util/brief_mutex.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

namespace korvane::http {

// Once serving stops, how long a kept-alive connection still waits for a request: its client was
// promised the connection, and a request it sends within this is answered, which closes it.
inline constexpr std::chrono::milliseconds stopped_wait_grace{1'000};

// The listeners of a process and the connections they accepted, so that serving can stop without
// cutting a request short: once `stop` is called no listener accepts, a kept-alive connection that
// waits for its next request waits `stopped_wait_grace` at most, and every later answer closes its
// connection. A new connection is left to send its first request.
class Serving {
 public:
  // One connection's place among those served. Its loop says when it waits between requests; the
  // closing itself runs on the connection's runtime.
  class Connection {
   public:
    // `close` closes the connection; it is called on `runtime`.
    Connection(std::shared_ptr<Serving> serving, net::any_io_executor runtime, std::function<void()> close);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // The connection now waits for its next request, as long as it may: `idle_time`, or once
    // serving has stopped `stopped_wait_grace`.
    std::chrono::milliseconds waits(std::chrono::milliseconds idle_time);
    // A request has begun.
    void serves() {
      if (state_) state_->waiting.store(false);
    }
    // Whether an answer leaves the connection open for another request.
    bool may_stay_open() const { return serving_ == nullptr || !serving_->stopped(); }

   private:
    friend class Serving;
    // Linked into the server's list while the connection is open.
    struct State : std::enable_shared_from_this<State> {
      net::any_io_executor runtime;
      std::function<void()> close;
      std::atomic<bool> waiting{false};
      State* previous = nullptr;
      State* next = nullptr;
    };

    std::shared_ptr<Serving> serving_;
    std::shared_ptr<State> state_;
  };

  // The listener takes part in `stop`.
  void add_listener(std::shared_ptr<net::ip::tcp::acceptor> acceptor);
  // Stops accepting everywhere, shortens the waits of the connections between requests, and has
  // every later answer close its connection. Callable from any thread; later calls do nothing.
  void stop();
  // Closes every connection now, in the middle of a request or not: for a drain out of time.
  void cut();
  bool stopped() const { return stopped_.load(); }
  // The connections open now; one taken over by another protocol (a device's WebSocket) is no
  // longer among them.
  std::size_t open_connections() const;

 private:
  // Shortens the waits of the connections between requests, or cuts every connection.
  void end_waits(bool cut);
  void add(Connection::State& connection);
  void remove(Connection::State& connection);

  std::atomic<bool> stopped_{false};
  mutable BriefMutex mutex_;
  std::vector<std::shared_ptr<net::ip::tcp::acceptor>> listeners_;
  Connection::State* first_ = nullptr;
  std::size_t open_ = 0;
};

}  // namespace korvane::http
