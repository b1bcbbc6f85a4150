/*
 * Tracks listeners and open connections so that serving can wind down from any thread. Each
 * connection with a Serving links its state into a list guarded by `mutex_` and unlinks it on
 * destruction. A stop sets the flag, closes the listeners on their own executors, then visits the
 * waiting connections; a cut goes on to close the busy ones too. Only weak references leave the
 * lock, and the closing is posted to each connection's runtime.
 */
#include "http/serving.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <mutex>
#include <utility>

namespace korvane::http {

Serving::Connection::Connection(std::shared_ptr<Serving> serving, net::any_io_executor runtime,
                                std::function<void()> close)
    : serving_(std::move(serving)) {
  // Without a Serving there is no state either: `waits` returns its argument unchanged and
  // `serves` does nothing.
  if (!serving_) return;
  state_ = std::make_shared<State>();
  state_->runtime = std::move(runtime);
  state_->close = std::move(close);
  serving_->add(*state_);
}

Serving::Connection::~Connection() {
  if (serving_) serving_->remove(*state_);
}

std::chrono::milliseconds Serving::Connection::waits(std::chrono::milliseconds idle_time) {
  if (!serving_) return idle_time;
  // Marked first: a stop that comes after this load shortens the wait that follows.
  state_->waiting.store(true);
  // With an idle time of 75'000 ms and a grace of 1'000 ms, a stopped server yields 1'000; an idle
  // time already shorter is kept.
  return serving_->stopped() ? std::min(idle_time, stopped_wait_grace) : idle_time;
}

void Serving::add_listener(std::shared_ptr<net::ip::tcp::acceptor> acceptor) {
  std::lock_guard lock(mutex_);
  listeners_.push_back(std::move(acceptor));
}

void Serving::stop() {
  // Set before `end_waits` reads the waiting marks, while `waits` marks first and reads this flag
  // second. Whichever way the two interleave, at least one side sees the other.
  if (stopped_.exchange(true)) return;
  std::vector<std::shared_ptr<net::ip::tcp::acceptor>> listeners;
  {
    std::lock_guard lock(mutex_);
    listeners.swap(listeners_);
  }
  for (auto& listener : listeners) {
    // Fetched in its own statement, because the lambda below moves `listener` away and argument
    // evaluation order is not fixed.
    const auto runtime = listener->get_executor();
    net::post(runtime, [listener = std::move(listener)] {
      boost::system::error_code ignored;
      listener->close(ignored);
    });
  }
  end_waits(false);
}

void Serving::cut() {
  stop();
  end_waits(true);
}

void Serving::end_waits(bool cut) {
  std::vector<std::weak_ptr<Connection::State>> ending;
  {
    std::lock_guard lock(mutex_);
    // The raw pointers stay valid under the lock, since a connection's destructor must take it to
    // unlink its state before freeing it.
    for (Connection::State* connection = first_; connection != nullptr; connection = connection->next) {
      if (cut || connection->waiting.load()) ending.push_back(connection->weak_from_this());
    }
  }
  for (auto& weak : ending) {
    const auto connection = weak.lock();
    if (!connection) continue;
    // Run on the connection's runtime, where its loop runs. A waiting connection may have begun a
    // request meanwhile, whose answer closes it.
    net::post(connection->runtime, [weak = std::move(weak), cut] {
      const auto open = weak.lock();
      if (!open || !(cut || open->waiting.load())) return;
      if (cut) {
        open->close();
        return;
      }
      auto grace = std::make_shared<net::steady_timer>(open->runtime, stopped_wait_grace);
      // The handler holds `grace` so the timer outlives this scope; `weak` lets the connection end
      // earlier without being kept alive.
      grace->async_wait([weak, grace](const boost::system::error_code&) {
        const auto still_open = weak.lock();
        if (still_open && still_open->waiting.load()) still_open->close();
      });
    });
  }
}

std::size_t Serving::open_connections() const {
  std::lock_guard lock(mutex_);
  return open_;
}

void Serving::add(Connection::State& connection) {
  std::lock_guard lock(mutex_);
  connection.next = first_;
  if (first_ != nullptr) first_->previous = &connection;
  first_ = &connection;
  ++open_;
}

// Neighbours are relinked in constant time; the head moves only when the newest connection leaves.
void Serving::remove(Connection::State& connection) {
  std::lock_guard lock(mutex_);
  if (connection.previous != nullptr) connection.previous->next = connection.next;
  if (connection.next != nullptr) connection.next->previous = connection.previous;
  if (first_ == &connection) first_ = connection.next;
  --open_;
}

}  // namespace korvane::http
