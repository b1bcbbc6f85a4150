#pragma once

#include "records/sqlite/connection.hpp"
#include "records/store_operations.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

namespace korvane::sqlite {

// The one thread that uses the database connection. Runtime threads hand it jobs and, when they
// need the outcome, wait for it without holding their thread. Jobs run one at a time, in order.
class Writer {
 public:
  // Every operation is counted, with its time from queueing to its end, in `metrics`.
  Writer(Connection connection, StoreOperations& metrics);
  // Runs the jobs already queued, then stops.
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Runs `job(connection)` on the writer's thread; the caller resumes on its own executor with
  // what the job returned. A database failure reaches the caller as `StoreUnavailable`, logged.
  template <typename Job>
  boost::asio::awaitable<std::invoke_result_t<Job&, Connection&>> run(StoreOperation operation, Job job);

  // Queues a job whose outcome nobody waits for; a database failure is logged.
  template <typename Job>
  void post(StoreOperation operation, Job job) {
    enqueue(task([this, operation, queued = Clock::now(), job = std::move(job)](Connection& connection) mutable {
      try {
        guarded(job, connection);
      } catch (...) {
        record(operation, false, queued);
        throw;
      }
      record(operation, true, queued);
    }));
  }

 private:
  struct Task {
    virtual ~Task() = default;
    virtual void run(Connection& connection) = 0;
  };
  template <typename Function>
  struct TaskOf final : Task {
    explicit TaskOf(Function f) : function(std::move(f)) {}
    void run(Connection& connection) override { function(connection); }
    Function function;
  };
  template <typename Function>
  static std::unique_ptr<Task> task(Function function) {
    return std::make_unique<TaskOf<Function>>(std::move(function));
  }

  // Runs the job; a database failure is logged and rethrown as `StoreUnavailable`.
  template <typename Job>
  static auto guarded(Job& job, Connection& connection) -> std::invoke_result_t<Job&, Connection&> {
    try {
      return job(connection);
    } catch (const Failure& failure) {
      report(failure);
    }
  }
  [[noreturn]] static void report(const Failure& failure);

  using Clock = std::chrono::steady_clock;
  void record(StoreOperation operation, bool succeeded, Clock::time_point queued) noexcept;

  void enqueue(std::unique_ptr<Task> task);
  void serve();

  Connection connection_;
  StoreOperations& metrics_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::unique_ptr<Task>> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

template <typename Job>
boost::asio::awaitable<std::invoke_result_t<Job&, Connection&>> Writer::run(StoreOperation operation, Job job) {
  namespace net = boost::asio;
  using Value = std::invoke_result_t<Job&, Connection&>;
  if constexpr (std::is_void_v<Value>) {
    co_await run(operation, [job = std::move(job)](Connection& connection) mutable {
      job(connection);
      return true;
    });
  } else {
    auto start = [this, operation](auto handler, Job queued_job) {
      // The caller's executor counts the job as outstanding work, so its loop waits for the answer.
      auto executor = net::prefer(net::get_associated_executor(handler), net::execution::outstanding_work.tracked);
      enqueue(task([this, operation, queued = Clock::now(), handler = std::move(handler), job = std::move(queued_job),
                    executor](Connection& connection) mutable {
        std::exception_ptr failure;
        std::optional<Value> value;
        try {
          value.emplace(guarded(job, connection));
        } catch (...) {
          failure = std::current_exception();
        }
        record(operation, failure == nullptr, queued);
        net::post(executor, [handler = std::move(handler), failure, value = std::move(value)]() mutable {
          std::move(handler)(failure, std::move(value));
        });
      }));
    };
    std::optional<Value> value =
        co_await net::async_initiate<const net::use_awaitable_t<>&, void(std::exception_ptr, std::optional<Value>)>(
            std::move(start), net::use_awaitable, std::move(job));
    co_return std::move(*value);
  }
}

}  // namespace korvane::sqlite
