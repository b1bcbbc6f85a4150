/*
 * Decides per thread whether a log line goes straight to the writer or waits in the batch, with
 * one flush requested however many lines are held.
 */
#include "util/log_batch.hpp"

namespace korvane {
namespace {

constinit thread_local LogFlushScheduler* flush_scheduler = nullptr;
constinit thread_local bool flush_scheduled = false;

}  // namespace

BatchedLogLines::BatchedLogLines(LogFlushScheduler& scheduler) { flush_scheduler = &scheduler; }

BatchedLogLines::~BatchedLogLines() {
  // Cleared before the flush, so later lines on this thread no longer use the scheduler.
  flush_scheduler = nullptr;
  flush_log_batch();
}

void flush_log_batch() {
  flush_scheduled = false;
  hand_over_held_log_lines();
}

void write_log_line(std::string_view line) {
  if (flush_scheduler == nullptr) {
    hand_over_log_lines(line);
    return;
  }
  if (hold_back_log_line(line)) {
    if (!flush_scheduled) {
      flush_scheduled = true;
      flush_scheduler->schedule_flush();
    }
    return;
  }
  // Held lines go first to keep this thread's order.
  hand_over_held_log_lines();
  hand_over_log_lines(line);
}

}  // namespace korvane
