#pragma once

#include "util/log_writer.hpp"

#include <string_view>

namespace korvane {

// Has an event loop call flush_log_batch() on its own thread once the handlers already queued
// there have run.
class LogFlushScheduler {
 public:
  virtual void schedule_flush() = 0;

 protected:
  ~LogFlushScheduler() = default;
};

// While one lives on a thread, that thread's log lines are held back in the process's batch and
// are handed over to the log writer with the flush its scheduler runs, so that all the lines of a
// turn of its loop go out in one write. Lines of other threads are handed over at once. Ending it
// hands the batch over.
class BatchedLogLines {
 public:
  explicit BatchedLogLines(LogFlushScheduler& scheduler);
  ~BatchedLogLines();
  BatchedLogLines(const BatchedLogLines&) = delete;
  BatchedLogLines& operator=(const BatchedLogLines&) = delete;
};

// Hands the lines held back over to the log writer, as one piece.
void flush_log_batch();

// Hands a whole line, newline included, over to the log writer, or holds it back on a thread
// whose lines are batched. A line that does not fit in the batch is handed over at once, after the
// lines held back. Lines are written in the order each thread gave them, never interleaved.
void write_log_line(std::string_view line);

}  // namespace korvane
