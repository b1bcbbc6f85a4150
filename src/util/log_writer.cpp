#include "util/log_writer.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>

namespace korvane {
namespace {

static_assert((log_buffer_bytes & (log_buffer_bytes - 1)) == 0, "positions wrap around the buffer");

// All storage is fixed and in place, so that a signal handler can read it without following a
// pointer that another thread is replacing.
struct HeldBack {
  char bytes[log_batch_bytes] = {};
  std::atomic<std::size_t> size = 0;
};

// Positions count bytes since the process started; a byte's place is its position modulo the size.
struct Buffer {
  char bytes[log_buffer_bytes] = {};
  std::atomic<std::uint64_t> handed_over = 0;
  // What the writer has taken to write, and what it has written (or given up on).
  std::atomic<std::uint64_t> taken = 0;
  std::atomic<std::uint64_t> written = 0;
};

enum class Writer {
  not_started,
  running,
  // It ends once the buffer is empty.
  stopping,
  // Ended at exit: what is handed over from now on is written at once.
  stopped,
};

constinit HeldBack held_back;
constinit Buffer buffer;
// Guards held_back, buffer.handed_over, buffer.taken, the writer's state and the unreported drops.
// The writer moves buffer.written while holding it.
constinit std::mutex state_mutex;
constinit Writer writer = Writer::not_started;
constinit pthread_t writer_thread{};
constinit std::uint64_t dropped_unreported = 0;
constinit std::atomic<std::uint64_t> dropped_total = 0;
// Moved by a hand-over that finds the writer asleep, which it sleeps on; the flag is guarded by
// state_mutex.
constinit std::atomic<std::uint32_t> wake_count = 0;
constinit bool writer_asleep = false;
// Once woken, the writer lets the lines of this long come together: a steady trickle of lines, one
// or two per request, then costs one wake-up and one write per pause instead of per line.
constexpr std::chrono::milliseconds gathering_pause{2};

class DropNotice {
 public:
  explicit DropNotice(std::uint64_t dropped) {
    if (dropped == 0) return;
    constexpr std::string_view start = "[relay] ";
    constexpr std::string_view end = " log lines dropped: standard error was not read in time\n";
    std::memcpy(text_, start.data(), start.size());
    char* at = std::to_chars(text_ + start.size(), text_ + sizeof text_, dropped).ptr;
    std::memcpy(at, end.data(), end.size());
    size_ = static_cast<std::size_t>(at - text_) + end.size();
  }
  std::string_view text() const { return {text_, size_}; }

 private:
  char text_[96] = {};
  std::size_t size_ = 0;
};

std::size_t free_bytes() {
  return log_buffer_bytes - static_cast<std::size_t>(buffer.handed_over.load(std::memory_order_relaxed) -
                                                     buffer.written.load(std::memory_order_relaxed));
}

// The first whole lines of `lines` that fit in `room` bytes.
std::string_view whole_lines_within(std::string_view lines, std::size_t room) {
  if (lines.size() <= room) return lines;
  const std::size_t last_end = lines.substr(0, room).rfind('\n');
  return last_end == std::string_view::npos ? std::string_view{} : lines.substr(0, last_end + 1);
}

void put(std::string_view bytes) {
  const std::uint64_t end = buffer.handed_over.load(std::memory_order_relaxed);
  const std::size_t place = static_cast<std::size_t>(end % log_buffer_bytes);
  const std::size_t first_part = std::min(bytes.size(), log_buffer_bytes - place);
  std::memcpy(buffer.bytes + place, bytes.data(), first_part);
  std::memcpy(buffer.bytes, bytes.data() + first_part, bytes.size() - first_part);
  buffer.handed_over.store(end + bytes.size(), std::memory_order_release);
}

// The bytes from `from` to `to`, in at most two pieces as they wrap around the buffer.
int pieces_of(std::uint64_t from, std::uint64_t to, iovec (&pieces)[2]) {
  const std::size_t place = static_cast<std::size_t>(from % log_buffer_bytes);
  const std::size_t size = static_cast<std::size_t>(to - from);
  const std::size_t first_part = std::min(size, log_buffer_bytes - place);
  pieces[0] = {buffer.bytes + place, first_part};
  pieces[1] = {buffer.bytes, size - first_part};
  return size == first_part ? 1 : 2;
}

// Writes all of the pieces, in one writev when standard error takes them at once.
void write_to_standard_error(iovec* pieces, int count) {
  while (count > 0) {
    const ssize_t result = ::writev(STDERR_FILENO, pieces, count);
    if (result < 0) {
      if (errno == EINTR) continue;
      return;
    }
    auto written = static_cast<std::size_t>(result);
    for (; count > 0 && written >= pieces->iov_len; ++pieces, --count) written -= pieces->iov_len;
    if (count > 0) {
      pieces->iov_base = static_cast<char*>(pieces->iov_base) + written;
      pieces->iov_len -= written;
    }
  }
}

void write_now(std::uint64_t from, std::uint64_t to) {
  iovec pieces[2];
  write_to_standard_error(pieces, pieces_of(from, to, pieces));
}

// With state_mutex held. The writer checks for work before it sleeps, so one that is awake needs no
// wake-up.
void wake_writer() {
  if (!writer_asleep) return;
  writer_asleep = false;
  wake_count.fetch_add(1, std::memory_order_release);
  ::syscall(SYS_futex, &wake_count, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// Sleeps until a hand-over moves the count past `seen`; at once if it already has.
void sleep_until_woken(std::uint32_t seen) {
  ::syscall(SYS_futex, &wake_count, FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
}

// With state_mutex held, once the writer stopped at exit.
void write_unwritten_now() {
  const std::uint64_t end = buffer.handed_over.load(std::memory_order_relaxed);
  buffer.taken.store(end, std::memory_order_relaxed);
  write_now(buffer.written.load(std::memory_order_relaxed), end);
  buffer.written.store(end, std::memory_order_release);
}

void* write_handed_over_lines(void*) {
  std::unique_lock lock(state_mutex);
  for (;;) {
    if (buffer.written.load(std::memory_order_relaxed) == buffer.handed_over.load(std::memory_order_relaxed)) {
      if (dropped_unreported > 0) {
        put(DropNotice(dropped_unreported).text());
        dropped_unreported = 0;
        continue;
      }
      if (writer == Writer::stopping) return nullptr;
      writer_asleep = true;
      const std::uint32_t seen = wake_count.load(std::memory_order_acquire);
      lock.unlock();
      sleep_until_woken(seen);
      std::this_thread::sleep_for(gathering_pause);
      lock.lock();
      continue;
    }
    const std::uint64_t from = buffer.written.load(std::memory_order_relaxed);
    const std::uint64_t to = buffer.handed_over.load(std::memory_order_relaxed);
    buffer.taken.store(to, std::memory_order_relaxed);
    lock.unlock();
    write_now(from, to);
    lock.lock();
    buffer.written.store(to, std::memory_order_release);
  }
}

// With state_mutex held.
void start_writer() {
  if (pthread_create(&writer_thread, nullptr, write_handed_over_lines, nullptr) == 0) writer = Writer::running;
}

// With state_mutex held.
void hand_over(std::string_view lines) {
  if (lines.empty()) return;
  if (writer == Writer::not_started) start_writer();
  const DropNotice notice(dropped_unreported);
  const std::size_t room = free_bytes();
  const std::string_view kept =
      notice.text().size() < room ? whole_lines_within(lines, room - notice.text().size()) : std::string_view{};
  if (!kept.empty()) {
    put(notice.text());
    dropped_unreported = 0;
    put(kept);
    if (writer == Writer::stopped) {
      write_unwritten_now();
    } else {
      wake_writer();
    }
  }
  const auto dropped = static_cast<std::uint64_t>(std::count(lines.begin() + kept.size(), lines.end(), '\n'));
  dropped_unreported += dropped;
  dropped_total.fetch_add(dropped, std::memory_order_relaxed);
}

// With state_mutex held.
void hand_over_held() {
  hand_over({held_back.bytes, held_back.size.load(std::memory_order_relaxed)});
  held_back.size.store(0, std::memory_order_relaxed);
}

// Waits for the writer to end while it keeps writing; false when a second passes with nothing
// written, as it then waits on a standard error that nobody reads.
bool joined_while_writing() {
  std::uint64_t written = buffer.written.load(std::memory_order_acquire);
  for (;;) {
    timespec deadline{};
    ::clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 1;
    if (::pthread_timedjoin_np(writer_thread, nullptr, &deadline) == 0) return true;
    const std::uint64_t now_written = buffer.written.load(std::memory_order_acquire);
    if (now_written == written) return false;
    written = now_written;
  }
}

void before_fork() { state_mutex.lock(); }
void after_fork_in_parent() { state_mutex.unlock(); }
// What was held back or handed over before the fork is the parent's to write. The child has no
// writer thread: it starts one if it hands lines over.
void after_fork_in_child() {
  const std::uint64_t end = buffer.handed_over.load(std::memory_order_relaxed);
  buffer.taken.store(end, std::memory_order_relaxed);
  buffer.written.store(end, std::memory_order_relaxed);
  held_back.size.store(0, std::memory_order_relaxed);
  dropped_unreported = 0;
  writer = Writer::not_started;
  state_mutex.unlock();
}

// At exit the writer writes what is left and ends; what comes after is written at once.
struct WriterLifetime {
  WriterLifetime() { ::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child); }
  ~WriterLifetime() {
    std::unique_lock lock(state_mutex);
    if (writer == Writer::running) {
      hand_over_held();
      writer = Writer::stopping;
      wake_writer();
      lock.unlock();
      // A writer stuck on a standard error nobody reads keeps what it has; the process ends anyway.
      if (!joined_while_writing()) return;
      lock.lock();
    }
    writer = Writer::stopped;
    hand_over_held();
    write_unwritten_now();
  }
} const writer_lifetime;

void write_in_signal_handler(const char* data, std::size_t size) {
  while (size > 0) {
    pollfd standard_error{STDERR_FILENO, POLLOUT, 0};
    const int ready = ::poll(&standard_error, 1, 1000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || (standard_error.revents & POLLOUT) == 0) return;
    // What a pipe with room takes without waiting.
    const ssize_t written = ::write(STDERR_FILENO, data, std::min<std::size_t>(size, PIPE_BUF));
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

}  // namespace

bool hold_back_log_line(std::string_view line) {
  const std::lock_guard lock(state_mutex);
  const std::size_t size = held_back.size.load(std::memory_order_relaxed);
  if (line.size() > log_batch_bytes - size) return false;
  std::memcpy(held_back.bytes + size, line.data(), line.size());
  held_back.size.store(size + line.size(), std::memory_order_release);
  return true;
}

void hand_over_held_log_lines() {
  const std::lock_guard lock(state_mutex);
  hand_over_held();
}

void hand_over_log_lines(std::string_view lines) {
  const std::lock_guard lock(state_mutex);
  hand_over(lines);
}

std::uint64_t log_lines_dropped() { return dropped_total.load(std::memory_order_relaxed); }

void wait_until_log_lines_written() {
  const std::uint64_t end = buffer.handed_over.load(std::memory_order_acquire);
  while (buffer.written.load(std::memory_order_acquire) < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void write_log_text_in_signal_handler(const char* text, std::size_t size) { write_in_signal_handler(text, size); }

void write_unwritten_log_lines_in_signal_handler() {
  const std::uint64_t from = buffer.taken.load(std::memory_order_acquire);
  const std::uint64_t to = buffer.handed_over.load(std::memory_order_acquire);
  iovec pieces[2];
  const int count = pieces_of(from, to, pieces);
  for (int i = 0; i < count; ++i) write_in_signal_handler(static_cast<const char*>(pieces[i].iov_base), pieces[i].iov_len);
  write_in_signal_handler(held_back.bytes, held_back.size.load(std::memory_order_acquire));
}

}  // namespace korvane
