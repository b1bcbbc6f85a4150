#pragma once

#include "records/backend.hpp"
#include "records/postgres/connection.hpp"
#include "records/store_operations.hpp"
#include "util/task_failure.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace korvane::postgres {

template <typename Awaitable>
struct awaited;
template <typename Value, typename Executor>
struct awaited<boost::asio::awaitable<Value, Executor>> {
  using type = Value;
};
// What a job's awaitable gives back.
template <typename Job>
using job_value = typename awaited<std::invoke_result_t<Job&, Connection&>>::type;

// A few connections to the database, used by one thread of their own, so that a runtime's thread
// never waits for the network. A job is a callable taking a `Connection&` and giving an awaitable;
// it runs on a connection of its own (opened again first if it broke) while others run beside
// it; a caller resumes on its own executor with what the job gave.
// The registry's heartbeats, claims and releases run on one connection of their own, heartbeats
// first, so that slow lookups never hold them up; every other job waits in a bounded queue for the
// other connections, and a job that finds the queue full fails at once.
class Pool {
 public:
  struct Size {
    std::size_t lookup_connections;
    // Lookup jobs that may wait for a connection.
    std::size_t most_waiting_lookups;
    // Set on every connection's session.
    std::chrono::milliseconds statement_timeout;
  };
  Pool(std::string uri, Size size, std::shared_ptr<StoreOperations> metrics);
  // Runs the jobs already queued, then stops.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // The pool's own runtime, for tasks that belong beside its jobs.
  boost::asio::io_context& context() { return context_; }
  const std::string& uri() const { return uri_; }

  // Runs the job; its completion is `token`'s. A database failure, or a full queue, reaches the
  // caller as `StoreUnavailable`, logged here. Each job is counted, with its time from queueing to
  // its end.
  template <typename Job, typename Token>
  auto submit(StoreOperation operation, Job job, Token&& token);

  template <typename Job>
  boost::asio::awaitable<job_value<Job>> run(StoreOperation operation, Job job) {
    if constexpr (std::is_void_v<job_value<Job>>) {
      co_await submit(operation, std::move(job), boost::asio::use_awaitable);
    } else {
      auto value = co_await submit(operation, std::move(job), boost::asio::use_awaitable);
      co_return std::move(*value);
    }
  }

  // Runs a job that gives nothing and waits for it on the calling thread, which must not be the
  // pool's: the message of its failure, or nothing. The failure is read where it is delivered, so
  // that no exception object is shared between threads.
  template <typename Job>
  std::optional<std::string> run_and_wait(StoreOperation operation, Job job) {
    std::promise<std::optional<std::string>> outcome;
    auto finished = [&outcome](std::exception_ptr failure) {
      if (!failure) return outcome.set_value(std::nullopt);
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& unavailable) {
        outcome.set_value(unavailable.what());
      }
    };
    submit(operation, std::move(job), std::move(finished));
    return outcome.get_future().get();
  }

  // How a failure of the database reads, and logs; connection losses are logged when the database
  // goes away and when it comes back, not for every job between.
  StoreUnavailable unavailable(const Failure& failure);
  void note_reachable();

 private:
  struct Task {
    explicit Task(StoreOperation kind) : operation(kind) {}
    virtual ~Task() = default;
    // Never throws: a failure goes to the task's caller.
    virtual boost::asio::awaitable<void> run(Connection& connection) = 0;
    // Fails the task without running it.
    virtual void turn_away(StoreUnavailable refusal) = 0;
    const StoreOperation operation;
  };
  template <typename Job, typename Handler, typename Executor>
  class TaskOf;

  enum class Lane { lookups, registry, count };
  static Lane lane_of(StoreOperation operation);
  // The connections of one lane and the tasks waiting for them; used on the pool's thread only.
  struct LaneQueue {
    std::deque<Connection*> idle;
    std::deque<std::unique_ptr<Task>> waiting;
  };

  using Clock = std::chrono::steady_clock;
  void record(StoreOperation operation, bool succeeded, Clock::time_point queued) noexcept;
  void enqueue(std::unique_ptr<Task> task);
  // Hands a lane's waiting tasks to its idle connections; on the pool's thread.
  void dispatch(Lane lane);
  boost::asio::awaitable<void> serve(Lane lane, Connection& connection, std::unique_ptr<Task> task);

  std::string uri_;
  std::shared_ptr<StoreOperations> metrics_;
  std::size_t most_waiting_lookups_;
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::unique_ptr<Connection>> connections_;
  std::array<LaneQueue, static_cast<std::size_t>(Lane::count)> lanes_;
  // Lookup tasks submitted and not yet given a connection, from any thread.
  std::atomic<std::size_t> waiting_lookups_ = 0;
  // Whether lookups are being turned away; the first refusal and the end of them are logged.
  std::atomic<bool> turning_away_ = false;
  // Unknown until the first statement's outcome: a database that is never reached is reported once,
  // by whoever opened the pool, and its later losses and returns are logged as they happen.
  std::optional<bool> reachable_;
  std::thread thread_;
};

template <typename Job, typename Handler, typename Executor>
class Pool::TaskOf final : public Task {
 public:
  TaskOf(Pool& pool, StoreOperation kind, Job job, Handler handler, Executor executor)
      : Task(kind),
        pool_(pool),
        job_(std::move(job)),
        handler_(std::move(handler)),
        executor_(std::move(executor)) {}

  boost::asio::awaitable<void> run(Connection& connection) override {
    std::exception_ptr failure;
    Kept value;
    try {
      co_await connection.ensure_open();
      pool_.note_reachable();
      if constexpr (std::is_void_v<Value>) {
        co_await job_(connection);
        value.emplace(true);
      } else {
        value.emplace(co_await job_(connection));
      }
    } catch (const Failure& cause) {
      failure = std::make_exception_ptr(pool_.unavailable(cause));
    } catch (...) {
      failure = std::current_exception();
    }
    finish(std::move(failure), std::move(value));
  }

  void turn_away(StoreUnavailable refusal) override {
    finish(std::make_exception_ptr(std::move(refusal)), std::nullopt);
  }

 private:
  using Value = job_value<Job>;
  using Kept = std::optional<std::conditional_t<std::is_void_v<Value>, bool, Value>>;

  void finish(std::exception_ptr failure, Kept value) {
    pool_.record(operation, failure == nullptr, queued_);
    // The failure moves to the caller's thread, where it is read and freed. A copy let go here would
    // free the exception on this thread half the time, and the reference count that orders the two
    // lives in the C++ runtime, out of ThreadSanitizer's sight: it would report a race.
    boost::asio::post(executor_, [handler = std::move(handler_), failure = std::move(failure),
                                  value = std::move(value)]() mutable {
      if constexpr (std::is_void_v<Value>) {
        std::move(handler)(failure);
      } else {
        std::move(handler)(failure, std::move(value));
      }
    });
  }

  Pool& pool_;
  Clock::time_point queued_ = Clock::now();
  Job job_;
  Handler handler_;
  Executor executor_;
};

template <typename Job, typename Token>
auto Pool::submit(StoreOperation operation, Job job, Token&& token) {
  namespace net = boost::asio;
  using Value = job_value<Job>;
  using Signature = std::conditional_t<std::is_void_v<Value>, void(std::exception_ptr),
                                       void(std::exception_ptr, std::optional<Value>)>;
  auto start = [this, operation](auto handler, Job queued_job) {
    // The caller's executor counts the job as outstanding work, so its loop waits for the answer.
    auto executor = net::prefer(net::get_associated_executor(handler), net::execution::outstanding_work.tracked);
    enqueue(std::make_unique<TaskOf<Job, decltype(handler), decltype(executor)>>(
        *this, operation, std::move(queued_job), std::move(handler), std::move(executor)));
  };
  return net::async_initiate<Token, Signature>(std::move(start), token, std::move(job));
}

// Jobs whose outcome nobody awaits, counted so that their owner can wait for them before it goes.
class InFlight {
 public:
  void add();
  void done();
  void wait_until_none();

 private:
  std::mutex mutex_;
  std::condition_variable finished_;
  std::size_t count_ = 0;
};

}  // namespace korvane::postgres
