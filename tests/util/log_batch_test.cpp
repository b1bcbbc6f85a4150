/*
 * Checks when log lines reach standard error: held back while a runtime's queued handlers run,
 * written at once from other threads, and still written when the process dies. Each test swaps
 * standard error for a memory file, a message socket, a pipe or a death test's capture, logs,
 * waits for the log writer and examines what arrived. The wait covers only lines already handed to
 * the writer, so a line still held in a batch stays invisible after it. Waiting must also come
 * before the redirection ends, because standard error is shared by the whole process.
 */
#include "http/runtimes.hpp"
#include "util/log.hpp"
#include "util/log_batch.hpp"
#include "util/log_on_fatal_signal.hpp"

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <poll.h>
#include <regex>
#include <system_error>
#include <sys/mman.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace korvane {
namespace {

using boost::asio::post;

// Standard error goes to `target` for the life of the object.
class StandardErrorTo {
 public:
  // The original is duplicated before it is replaced, since dup2 closes the old target and the
  // destructor needs it back.
  explicit StandardErrorTo(int target) : saved_(::dup(STDERR_FILENO)) { ::dup2(target, STDERR_FILENO); }
  ~StandardErrorTo() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  StandardErrorTo(const StandardErrorTo&) = delete;
  StandardErrorTo& operator=(const StandardErrorTo&) = delete;

 private:
  int saved_;
};

// A file in memory, to take standard error.
class MemoryFile {
 public:
  MemoryFile() : fd_(::memfd_create("stderr", 0)) {
    if (fd_ < 0) throw std::system_error(errno, std::system_category(), "memfd_create");
  }
  ~MemoryFile() { ::close(fd_); }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  int fd() const { return fd_; }
  std::string text() const {
    std::string text;
    char chunk[65536];
    ssize_t read = 0;
    // Reads at an explicit offset, because the redirected standard error shares this file's
    // position; a plain read would move the place where the next log write lands.
    while ((read = ::pread(fd_, chunk, sizeof chunk, static_cast<off_t>(text.size()))) > 0) {
      text.append(chunk, static_cast<std::size_t>(read));
    }
    return text;
  }

 private:
  int fd_;
};

// Each write into one end is one message out of the other, so the messages count the writes.
class MessageSocket {
 public:
  // A sequenced-packet socket keeps message boundaries, unlike a stream socket or a pipe, where
  // two writes could be read as one.
  MessageSocket() {
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends_) != 0) {
      throw std::system_error(errno, std::system_category(), "socketpair");
    }
  }
  ~MessageSocket() {
    ::close(ends_[0]);
    ::close(ends_[1]);
  }
  MessageSocket(const MessageSocket&) = delete;
  MessageSocket& operator=(const MessageSocket&) = delete;

  int input() const { return ends_[0]; }
  // The messages written so far and not yet taken.
  std::vector<std::string> take() const {
    std::vector<std::string> messages;
    std::string message(256 * 1024, '\0');
    ssize_t received = 0;
    // Does not wait: an empty queue fails the call and ends the loop. A message longer than the
    // 256 KiB buffer would be cut short.
    while ((received = ::recv(ends_[1], message.data(), message.size(), MSG_DONTWAIT)) >= 0) {
      messages.emplace_back(message.data(), static_cast<std::size_t>(received));
    }
    return messages;
  }

 private:
  int ends_[2] = {-1, -1};
};

using Messages = std::vector<std::string>;

// The writes standard error received, once the log writer wrote everything handed over to it.
Messages written(const MessageSocket& stderr_writes) {
  wait_until_log_lines_written();
  return stderr_writes.take();
}

// The first two handlers log three lines, and the third finds nothing written although it waited
// for the writer. The handler it posts runs after the flush and finds the three lines as one
// message. A line logged just before the stop must be out once run() has returned, and this
// thread's own line, logged outside a runtime, needs no flush.
TEST(LogBatch, TheLinesOfALoopTurnAreWrittenTogetherOnceTheQueuedHandlersHaveRun) {
  MessageSocket stderr_writes;
  http::Runtimes runtimes(1);
  boost::asio::io_context& runtime = runtimes.first();
  Messages during_turn;
  Messages after_flush;
  Messages after_stop;
  Messages from_other_thread;
  {
    const StandardErrorTo redirect(stderr_writes.input());
    post(runtime, [] {
      log_line("first ", 1);
      log_line("first ", 2);
    });
    post(runtime, [] { log_line("second"); });
    post(runtime, [&] {
      during_turn = written(stderr_writes);
      post(runtime, [&] {
        after_flush = written(stderr_writes);
        log_line("held back when the runtime stops");
        runtimes.stop();
      });
    });
    runtimes.run();
    after_stop = written(stderr_writes);
    log_line("from a thread that runs no runtime");
    from_other_thread = written(stderr_writes);
  }
  EXPECT_EQ(during_turn, Messages{});
  EXPECT_EQ(after_flush, Messages{"[relay] first 1\n[relay] first 2\n[relay] second\n"});
  EXPECT_EQ(after_stop, Messages{"[relay] held back when the runtime stops\n"});
  EXPECT_EQ(from_other_thread, Messages{"[relay] from a thread that runs no runtime\n"});
}

// Long lines of varied lengths, so that batches fill up and overflow at different places.
std::string filler_of(int line) { return std::string(static_cast<std::size_t>(line * 37 % 1500), 'x'); }

TEST(LogBatch, LinesFromManyThreadsComeOutWholeAndInEachThreadsOrder) {
  constexpr int runtime_count = 3;
  constexpr int turns = 10;
  // More than a batch holds, so that every turn overflows the batch too.
  constexpr int lines_per_turn = 120;
  constexpr int direct_lines = turns * lines_per_turn;
  // Each thread waits for the log writer after each of its turns, so that what waits to be written
  // stays well within the log buffer and nothing is dropped however the threads are scheduled.
  static_assert((runtime_count + 1) * lines_per_turn * (1500 + 40) < log_buffer_bytes);
  MemoryFile output;
  {
    const StandardErrorTo redirect(output.fd());
    http::Runtimes runtimes(runtime_count);
    // The last writer to finish stops the runtimes; stopping when the first is done would cut off
    // the turns of the others.
    std::atomic<int> runtimes_busy = runtime_count;
    struct Writer {
      boost::asio::io_context* runtime;
      std::string name;
      int turn = 0;
    };
    std::vector<Writer> writers;
    // The vector is complete before the handlers take references to its elements, since growing it
    // later would leave them dangling.
    for (int i = 0; i < runtime_count; ++i) writers.push_back({&runtimes.next(), "runtime-" + std::to_string(i)});
    // Posts its next turn instead of looping, so that control returns to the runtime and the held
    // lines are flushed in between. The function refers to itself and stays alive because run()
    // returns before it goes out of scope.
    std::function<void(Writer&)> write_turn = [&](Writer& writer) {
      for (int i = 0; i < lines_per_turn; ++i) {
        const int line = writer.turn * lines_per_turn + i;
        log_line(writer.name, " line ", line, " ", filler_of(line));
      }
      if (++writer.turn < turns) {
        // Runs after the flush of this turn.
        post(*writer.runtime, [&] {
          wait_until_log_lines_written();
          write_turn(writer);
        });
      } else if (--runtimes_busy == 0) {
        runtimes.stop();
      }
    };
    for (Writer& writer : writers) post(*writer.runtime, [&] { write_turn(writer); });
    std::thread direct([] {
      for (int line = 0; line < direct_lines; ++line) {
        log_line("direct line ", line, " ", filler_of(line));
        if (line % lines_per_turn == lines_per_turn - 1) wait_until_log_lines_written();
      }
    });
    runtimes.run();
    direct.join();
    wait_until_log_lines_written();
  }

  const std::string text = output.text();
  // The loop below sees only lines that end in a newline, so an unfinished tail must be ruled out
  // first.
  ASSERT_TRUE(text.ends_with('\n'));
  const std::regex whole_line(R"(\[relay\] (\S+) line (\d+) (x*))");
  std::map<std::string, int> next_line;
  std::size_t start = 0;
  for (std::size_t end = text.find('\n'); end != std::string::npos; start = end + 1, end = text.find('\n', start)) {
    const std::string line = text.substr(start, end - start);
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(line, parts, whole_line)) << line.substr(0, 200);
    const int number = std::stoi(parts[2]);
    // A new name starts at 0 in the map, so a lost, repeated or swapped line fails here at the
    // first wrong number.
    ASSERT_EQ(number, next_line[parts[1]]++) << parts[1];
    ASSERT_EQ(parts[3], filler_of(number)) << parts[1] << " line " << number;
  }
  std::map<std::string, int> expected{{"direct", direct_lines}};
  for (int i = 0; i < runtime_count; ++i) expected["runtime-" + std::to_string(i)] = turns * lines_per_turn;
  // Catches lines missing at the end, which the running count cannot notice, and names that should
  // not occur.
  EXPECT_EQ(next_line, expected);
}

// All of the first handler runs before the loop can flush, so whatever appears during it left
// because of its size.
TEST(LogBatch, AFullBatchAndALineLargerThanTheBatchGoToTheWriterAtOnce) {
  MemoryFile output;
  const std::string large(log_batch_bytes + 1, 'y');
  std::string logged;
  std::string written_after_large;
  std::string written_after_small;
  std::string written_after_flush;
  {
    const StandardErrorTo redirect(output.fd());
    http::Runtimes runtimes(1);
    boost::asio::io_context& runtime = runtimes.first();
    post(runtime, [&] {
      // Goes on to one and a half batches, so the batch overflows at least once and may still hold
      // lines when the large one comes.
      for (std::size_t i = 0; logged.size() < log_batch_bytes * 3 / 2; ++i) {
        log_line("line ", i, " ", filler_of(static_cast<int>(i)));
        logged += "[relay] line " + std::to_string(i) + " " + filler_of(static_cast<int>(i)) + "\n";
      }
      log_line(large);
      logged += "[relay] " + large + "\n";
      wait_until_log_lines_written();
      // Equality with the full log shows that the lines held before the large one were written,
      // and ahead of it.
      written_after_large = output.text();
      log_line("small");
      wait_until_log_lines_written();
      // Must still equal the earlier text: the small line is held until the handler posted next.
      written_after_small = output.text();
      post(runtime, [&] {
        wait_until_log_lines_written();
        written_after_flush = output.text();
        runtimes.stop();
      });
    });
    runtimes.run();
  }
  // Compares inside EXPECT_TRUE and reports sizes, so a failure does not print the whole log.
  EXPECT_TRUE(written_after_large == logged) << written_after_large.size() << " bytes of " << logged.size();
  EXPECT_TRUE(written_after_small == logged) << written_after_small.size() << " bytes of " << logged.size();
  EXPECT_TRUE(written_after_flush == logged + "[relay] small\n") << written_after_flush.size() << " bytes";
}

// A pipe whose reading end is read only when the test says so.
class Pipe {
 public:
  Pipe() {
    if (::pipe(ends_) != 0) throw std::system_error(errno, std::system_category(), "pipe");
  }
  ~Pipe() {
    ::close(ends_[0]);
    ::close(ends_[1]);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  int input() const { return ends_[1]; }
  // What comes out until `last_line` came, or nothing came for 10 s.
  std::string read_through(std::string_view last_line) const {
    std::string text;
    char chunk[65536];
    pollfd output{ends_[0], POLLIN, 0};
    // The limit applies to each wait for data, not to the whole read, so a slow but steady writer
    // is read to the end.
    while (text.find(last_line) == std::string::npos && ::poll(&output, 1, 10'000) > 0) {
      const ssize_t read = ::read(ends_[0], chunk, sizeof chunk);
      if (read <= 0) break;
      text.append(chunk, static_cast<std::size_t>(read));
    }
    return text;
  }

 private:
  int ends_[2] = {-1, -1};
};

// Logs 12,500 lines, at least 2,500,000 bytes, into a pipe that is not read until the flood has
// ended or 10 s have passed. The loop must get through regardless, and the notices must account
// for each missing line.
TEST(LogBatch, AStandardErrorNobodyReadsHoldsUpNoLoopAndTheLinesDroppedMeanwhileAreCounted) {
  // Far more than the pipe and the log buffer hold together.
  constexpr int turns = 250;
  constexpr int lines_per_turn = 50;
  constexpr int flood_lines = turns * lines_per_turn;
  const std::string filler(200, 'z');
  static_assert(flood_lines * 200 > 2 * log_buffer_bytes);
  // The counter runs for the whole process, so only its growth during this test is compared.
  const std::uint64_t dropped_before = log_lines_dropped();
  Pipe stderr_pipe;
  bool ran_in_time = false;
  std::string text;
  {
    const StandardErrorTo redirect(stderr_pipe.input());
    http::Runtimes runtimes(1);
    boost::asio::io_context& runtime = runtimes.first();
    std::promise<void> after_flood;
    std::function<void(int)> flood_turn = [&](int turn) {
      for (int i = 0; i < lines_per_turn; ++i) log_line("flood line ", turn * lines_per_turn + i, " ", filler);
      // Each turn posts the next, so the loop gets to flush between turns; the last one posts the
      // signal that the flood is over.
      post(runtime, turn + 1 < turns ? std::function<void()>([&, turn] { flood_turn(turn + 1); })
                                     : std::function<void()>([&] { after_flood.set_value(); }));
    };
    post(runtime, [&] { flood_turn(0); });
    std::thread loop([&] { runtimes.run(); });
    // Generous for a slow machine: a loop that waits on the pipe never gets there.
    ran_in_time = after_flood.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // Reading starts only after the verdict on the loop. It must start before the waits below,
    // since the writer cannot finish while the pipe is full.
    std::thread reader([&] { text = stderr_pipe.read_through("[relay] flood over\n"); });
    runtimes.stop();
    loop.join();
    // With room again: a line given while the buffer was still full would be dropped too.
    wait_until_log_lines_written();
    log_line("flood over");
    // The reader fills text, so it may be used only after this join.
    reader.join();
    wait_until_log_lines_written();
  }
  EXPECT_TRUE(ran_in_time);

  // Every line whole and in order, and a count of the lines dropped where they are missing.
  const std::regex flood_line(R"(\[relay\] flood line (\d+) (z*))");
  const std::regex drop_notice(R"(\[relay\] (\d+) log lines dropped: standard error was not read in time)");
  int next_line = 0;
  std::uint64_t notices = 0;
  std::uint64_t reported = 0;
  std::size_t start = 0;
  for (std::size_t end = text.find('\n'); end != std::string::npos; start = end + 1, end = text.find('\n', start)) {
    const std::string line = text.substr(start, end - start);
    std::smatch parts;
    if (std::regex_match(line, parts, drop_notice)) {
      ++notices;
      reported += std::stoull(parts[1]);
      next_line += std::stoi(parts[1]);
    } else if (std::regex_match(line, parts, flood_line)) {
      ASSERT_EQ(std::stoi(parts[1]), next_line) << "after " << reported << " reported dropped";
      ASSERT_EQ(parts[2], filler) << line.substr(0, 40);
      ++next_line;
    } else {
      // Anything else can only be the closing line, and nothing may follow it.
      ASSERT_EQ(line, "[relay] flood over");
      ASSERT_EQ(end + 1, text.size());
    }
  }
  EXPECT_TRUE(text.ends_with("\n[relay] flood over\n"));
  EXPECT_EQ(next_line, flood_lines);
  EXPECT_GE(notices, 1u);
  EXPECT_GT(reported, 0u);
  // What the notices report and what the counter gained must agree, so no drop goes unmentioned.
  EXPECT_EQ(log_lines_dropped() - dropped_before, reported);
}

// Logs two lines on a runtime, where they are held back, and then ends the process with `end`.
void hold_back_two_lines_then(void (*end)()) {
  http::Runtimes runtimes(1);
  // The process ends inside the handler that logged, so the loop has no chance to flush; the lines
  // can come out only through the way the process ends.
  post(runtimes.first(), [end] {
    log_line("held back 1");
    log_line("held back 2");
    end();
  });
  runtimes.run();
}

// Anchored at the start, so nothing may precede the lines, but open at the end, where a report of
// the failure may follow.
constexpr const char* two_held_back_lines = "^\\[relay\\] held back 1\n\\[relay\\] held back 2\n";

TEST(LogBatchDeathTest, LinesHeldBackAreWrittenWhenTheProcessAborts) {
  EXPECT_EXIT(
      {
        write_log_batch_on_fatal_signals();
        hold_back_two_lines_then([] { std::abort(); });
      },
      ::testing::KilledBySignal(SIGABRT), two_held_back_lines);
}

TEST(LogBatchDeathTest, LinesHeldBackAreWrittenWhenASignalIsSentAndTheSignalStillEndsTheProcess) {
  for (const int signal : {SIGILL, SIGTERM, SIGINT}) {
    // Static because a lambda that converts to a plain function pointer cannot capture the loop
    // variable.
    static int sent;
    sent = signal;
    EXPECT_EXIT(
        {
          write_log_batch_on_fatal_signals();
          hold_back_two_lines_then([] {
            ::raise(sent);
            // Reached only if the signal failed to end the process; the normal exit then fails the
            // test.
            std::_Exit(0);
          });
        },
        ::testing::KilledBySignal(signal), two_held_back_lines)
        << strsignal(signal);
  }
}

// The signal is ignored before the handlers are installed, so the installation must respect what
// it finds. Exit code 4 proves that the process outlived the raise.
TEST(LogBatchDeathTest, ASignalTheProcessWasIgnoringStaysIgnored) {
  EXPECT_EXIT(
      {
        std::signal(SIGTERM, SIG_IGN);
        write_log_batch_on_fatal_signals();
        ::raise(SIGTERM);
        std::_Exit(4);
      },
      ::testing::ExitedWithCode(4), "");
}

// A page that faults when written.
volatile char* unreadable_page = nullptr;

TEST(LogBatchDeathTest, LinesHeldBackAreWrittenWhenTheProcessFaultsAndTheFaultIsReportedAsBefore) {
  // Mapped without access rights, so the write below is certain to fault, at a known address.
  void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  unreadable_page = static_cast<volatile char*>(page);
  const auto fault = [] {
    write_log_batch_on_fatal_signals();
    hold_back_two_lines_then([] { *unreadable_page = 1; });
  };
#ifdef KORVANE_SANITIZED
  // The sanitizer's report of the fault follows the lines, with the faulting address.
  char address[32];
  // Plain hex without prefix; the pattern accepts an optional 0x and leading zeros before it.
  std::snprintf(address, sizeof address, "%" PRIxPTR, reinterpret_cast<std::uintptr_t>(page));
  EXPECT_DEATH(fault(), std::string(two_held_back_lines) + ".*Sanitizer: SEGV on unknown address (0x)?0*" + address);
#else
  // The process must die of the fault itself, so writing the lines may not turn it into an
  // ordinary exit.
  EXPECT_EXIT(fault(), ::testing::KilledBySignal(SIGSEGV), two_held_back_lines);
#endif
  ::munmap(page, 4096);
}

// A fork copies only the calling thread, so the parent's log writer does not exist in the child,
// and without one of its own the child would wait in vain. The pattern is anchored at both ends,
// so the parent's line may not appear again.
TEST(LogBatchDeathTest, AForkedChildWritesItsLinesWithAWriterOfItsOwn) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer ends a child of a threaded process that starts a thread";
#else
  // The parent's writer thread runs, and is done before the child's standard error is captured.
  log_line("logged before the fork");
  wait_until_log_lines_written();
  EXPECT_EXIT(
      {
        log_line("logged by the child");
        wait_until_log_lines_written();
        std::_Exit(5);
      },
      ::testing::ExitedWithCode(5), "^\\[relay\\] logged by the child\n$");
#endif
}

// No signal handlers are installed here. std::exit runs the exit handlers and static destructors
// but leaves the runtime on the stack undestroyed, so the lines cannot depend on its destructor.
TEST(LogBatchDeathTest, LinesHeldBackAreWrittenWhenTheProcessExits) {
  EXPECT_EXIT(hold_back_two_lines_then([] { std::exit(3); }), ::testing::ExitedWithCode(3), two_held_back_lines);
}

}  // namespace
}  // namespace korvane
