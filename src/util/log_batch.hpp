#pragma once

#include <cstddef>
#include <string_view>

namespace korvane {

// The most the process holds back of its log lines. A line that does not fit is written at once,
// after the lines held back.
inline constexpr std::size_t log_batch_bytes = 64 * 1024;

// Has an event loop call flush_log_batch() on its own thread once the handlers already queued
// there have run.
class LogFlushScheduler {
 public:
  virtual void schedule_flush() = 0;

 protected:
  ~LogFlushScheduler() = default;
};

// While one lives on a thread, that thread's log lines are held back in the process's batch and
// go out with the flush its scheduler runs, one write for all the lines of a turn of its loop.
// Lines of other threads are written at once. Ending it writes the batch.
class BatchedLogLines {
 public:
  explicit BatchedLogLines(LogFlushScheduler& scheduler);
  ~BatchedLogLines();
  BatchedLogLines(const BatchedLogLines&) = delete;
  BatchedLogLines& operator=(const BatchedLogLines&) = delete;
};

// Writes the lines held back, in one write.
void flush_log_batch();

// Writes a whole line, newline included, to standard error, or holds it back on a thread whose
// lines are batched. Lines are written in the order each thread gave them, never interleaved.
void write_log_line(std::string_view line);

// Writes the lines held back without taking a lock, for the handler of a signal that ends the process. The line that
// another thread is adding at that moment may be missing.
void write_log_batch_in_signal_handler();

}  // namespace korvane
