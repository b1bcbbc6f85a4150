/*
 * Runs queued database jobs one after another on a single thread that owns the connection. Callers
 * add jobs under the mutex and wake the thread, which takes them from the front. Destruction sets
 * the stop flag and joins, and the loop ends only once the queue is empty.
 */
#include "records/sqlite/writer.hpp"

#include "records/backend.hpp"
#include "util/log.hpp"

namespace korvane::sqlite {

// The thread may enter serve() at once, so it is the last member, started when the queue, mutex
// and flag exist.
Writer::Writer(Connection connection, StoreOperations& metrics)
    : connection_(std::move(connection)), metrics_(metrics), thread_([this] { serve(); }) {}

Writer::~Writer() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, or the thread could check the flag, miss the notification and sleep
    // forever.
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void Writer::report(const Failure& failure) {
  log_line("store write failed: ", failure.what());
  throw StoreUnavailable(failure.what());
}

void Writer::record(StoreOperation operation, bool succeeded, Clock::time_point queued) noexcept {
  metrics_.record(operation, succeeded ? StoreResult::ok : StoreResult::error, Clock::now() - queued);
}

void Writer::enqueue(std::unique_ptr<Task> task) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void Writer::serve() {
  for (;;) {
    std::unique_ptr<Task> next;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      // Taken out under the mutex but run after its release, so callers can queue more during a
      // slow job.
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      next->run(connection_);
    } catch (const StoreUnavailable&) {
      // Logged where it was thrown; nobody waits for this job's outcome.
    } catch (const std::exception& error) {
      // An exception leaving the thread's function would end the process, so the loop logs it and
      // goes on to the next job.
      log_line("store job failed: ", error.what());
    }
  }
}

}  // namespace korvane::sqlite
