/*
 * Runs database jobs on one thread, sharing out connections between two lanes. `enqueue()` may be
 * called from other threads: it posts the task to the pool's thread, where `dispatch()` pairs it
 * with an idle connection and `serve()` runs it, returns the connection and dispatches again. The
 * lane queues need no lock because that thread alone uses them once it runs; the waiting count and
 * the turning-away flag are atomic because callers touch them too.
 */
#include "records/postgres/pool.hpp"

#include "util/log.hpp"

namespace korvane::postgres {

namespace net = boost::asio;

Pool::Pool(std::string uri, Size size, std::shared_ptr<StoreOperations> metrics)
    : uri_(std::move(uri)),
      metrics_(std::move(metrics)),
      most_waiting_lookups_(size.most_waiting_lookups),
      work_(net::make_work_guard(context_)) {
  // The bound is inclusive: with 4 lookup connections, 0 to 3 serve lookups and the fifth, 4,
  // serves the registry.
  for (std::size_t i = 0; i <= size.lookup_connections; ++i) {
    connections_.push_back(std::make_unique<Connection>(context_, uri_, size.statement_timeout));
    const Lane lane = i < size.lookup_connections ? Lane::lookups : Lane::registry;
    lanes_[static_cast<std::size_t>(lane)].idle.push_back(connections_.back().get());
  }
  // Started last, once the lanes it reads are filled.
  thread_ = std::thread([this] { context_.run(); });
}

Pool::~Pool() {
  // Without the guard, `run()` returns when no work is left, so queued jobs finish before the
  // join.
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
  // While `reachable_` is unset this comparison is false, so a database not yet reached logs
  // nothing here.
  if (reachable_ == true) log_line("the database is unreachable: ", outside(failure.what()));
  reachable_ = false;
  return StoreUnavailable(std::string("the database is unreachable: ") + failure.what());
}

void Pool::note_reachable() {
  if (reachable_ == false) log_line("the database is reachable again");
  reachable_ = true;
}

Pool::Lane Pool::lane_of(StoreOperation operation) {
  switch (operation) {
    case StoreOperation::heartbeat:
    case StoreOperation::claim_device:
    case StoreOperation::release_device:
      return Lane::registry;
    default:
      return Lane::lookups;
  }
}

void Pool::enqueue(std::unique_ptr<Task> task) {
  const Lane lane = lane_of(task->operation);
  // `fetch_add` gives the count before this task, claiming a place in one step so that two callers
  // cannot both take the last one. With a limit of 100, a task that finds 100 waiting gives its
  // place back and is refused.
  if (lane == Lane::lookups && waiting_lookups_.fetch_add(1) >= most_waiting_lookups_) {
    waiting_lookups_.fetch_sub(1);
    if (!turning_away_.exchange(true)) log_line("the database queue is full: lookups are turned away until it drains");
    return task->turn_away(StoreUnavailable("the database is busy"));
  }
  net::post(context_, [this, lane, task = std::move(task)]() mutable {
    LaneQueue& queue = lanes_[static_cast<std::size_t>(lane)];
    // A late heartbeat would let the other relays count this one gone.
    if (task->operation == StoreOperation::heartbeat) {
      queue.waiting.push_front(std::move(task));
    } else {
      queue.waiting.push_back(std::move(task));
    }
    dispatch(lane);
  });
}

void Pool::dispatch(Lane lane) {
  LaneQueue& queue = lanes_[static_cast<std::size_t>(lane)];
  while (!queue.waiting.empty() && !queue.idle.empty()) {
    Connection* connection = queue.idle.front();
    queue.idle.pop_front();
    std::unique_ptr<Task> task = std::move(queue.waiting.front());
    queue.waiting.pop_front();
    // A previous count of 1 means this was the last waiting lookup: the end of refusals is logged
    // when the queue is empty, not when it first has room.
    if (lane == Lane::lookups && waiting_lookups_.fetch_sub(1) == 1 && turning_away_.exchange(false)) {
      log_line("the database queue has drained");
    }
    net::co_spawn(context_, serve(lane, *connection, std::move(task)), LogTaskFailure{"database job"});
  }
}

net::awaitable<void> Pool::serve(Lane lane, Connection& connection, std::unique_ptr<Task> task) {
  co_await task->run(connection);
  // The job and what it captured are freed before the connection is cleaned up; its outcome is
  // already on its way to the caller.
  task.reset();
  try {
    co_await connection.settle();
  } catch (const std::exception&) {
    connection.close();
  }
  // Returned only after settling, so the next job does not inherit an open transaction.
  lanes_[static_cast<std::size_t>(lane)].idle.push_back(&connection);
  dispatch(lane);
}

// Must come before the job can call `done()`, or the unsigned count would wrap below zero.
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
