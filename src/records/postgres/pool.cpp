/*
 * Runs database jobs on one dedicated thread over a fixed set of connections. enqueue posts a task
 * to that thread, dispatch pairs it with an idle connection, and serve runs it, settles the
 * connection and dispatches again. Once the thread runs, the queue and the idle list are touched
 * only there, so they need no lock.
 */
#include "records/postgres/pool.hpp"

#include "util/log.hpp"

namespace korvane::postgres {

namespace net = boost::asio;

Pool::Pool(std::string uri, std::size_t connections, std::shared_ptr<StoreOperations> metrics)
    : uri_(std::move(uri)), metrics_(std::move(metrics)), work_(net::make_work_guard(context_)) {
  for (std::size_t i = 0; i < connections; ++i) {
    connections_.push_back(std::make_unique<Connection>(context_, uri_));
    idle_.push_back(connections_.back().get());
  }
  // Started last, since the thread uses the members filled in above.
  thread_ = std::thread([this] { context_.run(); });
}

Pool::~Pool() {
  // Without the guard, run() returns once the queued jobs and their coroutines have finished,
  // which the join waits for.
  work_.reset();
  thread_.join();
}

void Pool::record(StoreOperation operation, bool succeeded, Clock::time_point queued) noexcept {
  metrics_->record(operation, succeeded ? StoreResult::ok : StoreResult::error, Clock::now() - queued);
}

StoreUnavailable Pool::unavailable(const Failure& failure) {
  if (!failure.connection_lost()) {
    log_line("database statement failed: ", outside(failure.what()));
    return StoreUnavailable(std::string("the database refused a write: ") + failure.what());
  }
  // Logged only on the change from reachable to lost: ten failures in a row give one line.
  if (reachable_ == true) log_line("the database is unreachable: ", outside(failure.what()));
  reachable_ = false;
  return StoreUnavailable(std::string("the database is unreachable: ") + failure.what());
}

void Pool::note_reachable() {
  if (reachable_ == false) log_line("the database is reachable again");
  reachable_ = true;
}

void Pool::enqueue(std::unique_ptr<Task> task) {
  net::post(context_, [this, task = std::move(task)]() mutable {
    queue_.push_back(std::move(task));
    dispatch();
  });
}

void Pool::dispatch() {
  while (!queue_.empty() && !idle_.empty()) {
    Connection* connection = idle_.front();
    idle_.pop_front();
    std::unique_ptr<Task> task = std::move(queue_.front());
    queue_.pop_front();
    net::co_spawn(context_, serve(*connection, std::move(task)), LogTaskFailure{"database job"});
  }
}

net::awaitable<void> Pool::serve(Connection& connection, std::unique_ptr<Task> task) {
  co_await task->run(connection);
  task.reset();
  try {
    co_await connection.settle();
  } catch (const std::exception&) {
    connection.close();
  }
  // Given back only after settle, so that the next job does not start inside a leftover
  // transaction.
  idle_.push_back(&connection);
  dispatch();
}

void InFlight::add() {
  std::lock_guard lock(mutex_);
  ++count_;
}

void InFlight::done() {
  // Notified under the lock: the waiter may destroy this object as soon as it sees the count at 0.
  std::lock_guard lock(mutex_);
  --count_;
  finished_.notify_all();
}

void InFlight::wait_until_none() {
  std::unique_lock lock(mutex_);
  finished_.wait(lock, [this] { return count_ == 0; });
}

}  // namespace korvane::postgres
