#include "util/log_batch.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unistd.h>

namespace korvane {
namespace {

// Fixed storage, so that a signal handler can read whatever is held back without following a
// pointer that another thread is replacing.
struct Batch {
  char bytes[log_batch_bytes] = {};
  std::atomic<std::size_t> size = 0;
};

// One batch takes new lines while the other is written out; the second is empty otherwise.
constinit Batch batches[2];
constinit std::atomic<Batch*> filling = &batches[0];
// Guards appending to `filling` and swapping it.
constinit std::mutex filling_mutex;
// Held from taking a batch out until it is written, and around every line written at once, so
// that what is written keeps the order in which the lines were given.
constinit std::mutex writing_mutex;

constinit thread_local LogFlushScheduler* flush_scheduler = nullptr;
constinit thread_local bool flush_scheduled = false;

void write_to_standard_error(const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(STDERR_FILENO, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

// Called with writing_mutex held.
void write_filling_batch() {
  Batch* taken = nullptr;
  {
    const std::lock_guard lock(filling_mutex);
    taken = filling.load(std::memory_order_relaxed);
    if (taken->size.load(std::memory_order_relaxed) == 0) return;
    filling.store(taken == &batches[0] ? &batches[1] : &batches[0], std::memory_order_release);
  }
  write_to_standard_error(taken->bytes, taken->size.load(std::memory_order_relaxed));
  taken->size.store(0, std::memory_order_relaxed);
}

bool held_back(std::string_view line) {
  const std::lock_guard lock(filling_mutex);
  Batch& batch = *filling.load(std::memory_order_relaxed);
  const std::size_t size = batch.size.load(std::memory_order_relaxed);
  if (line.size() > log_batch_bytes - size) return false;
  std::memcpy(batch.bytes + size, line.data(), line.size());
  batch.size.store(size + line.size(), std::memory_order_release);
  return true;
}

// Lines still held back when the process exits without unwinding a BatchedLogLines.
struct WriteBatchAtExit {
  ~WriteBatchAtExit() {
    const std::lock_guard writing(writing_mutex);
    write_filling_batch();
  }
} const write_batch_at_exit;

}  // namespace

BatchedLogLines::BatchedLogLines(LogFlushScheduler& scheduler) { flush_scheduler = &scheduler; }

BatchedLogLines::~BatchedLogLines() {
  flush_scheduler = nullptr;
  flush_log_batch();
}

void flush_log_batch() {
  flush_scheduled = false;
  const std::lock_guard writing(writing_mutex);
  write_filling_batch();
}

void write_log_line(std::string_view line) {
  if (flush_scheduler != nullptr && held_back(line)) {
    if (!flush_scheduled) {
      flush_scheduled = true;
      flush_scheduler->schedule_flush();
    }
    return;
  }
  const std::lock_guard writing(writing_mutex);
  if (flush_scheduler != nullptr) write_filling_batch();
  write_to_standard_error(line.data(), line.size());
}

void write_log_batch_in_signal_handler() {
  const Batch& batch = *filling.load(std::memory_order_acquire);
  write_to_standard_error(batch.bytes, batch.size.load(std::memory_order_acquire));
}

}  // namespace korvane
