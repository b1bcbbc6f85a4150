#include "util/log_on_fatal_signal.hpp"

#include "util/log_writer.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <iterator>

namespace korvane {
namespace {

constexpr int fatal_signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTERM, SIGINT};
struct sigaction actions_before[std::size(fatal_signals)];
// A sanitizer's handler may end its report with abort(): the lines go out once.
std::atomic_flag lines_written;

void on_fatal_signal(int signal, siginfo_t* info, void*) {
  const int saved_errno = errno;
  if (!lines_written.test_and_set()) write_unwritten_log_lines_in_signal_handler();
  for (std::size_t i = 0; i < std::size(fatal_signals); ++i) {
    if (fatal_signals[i] == signal) ::sigaction(signal, &actions_before[i], nullptr);
  }
  errno = saved_errno;
  // A fault comes back, with its own details, when the faulting instruction runs again after the
  // return; a signal that was sent is sent again, and arrives under the restored action once this
  // handler returns, as it is blocked until then.
  if (info->si_code <= 0) ::raise(signal);
}

void on_second_termination_signal(int signal) {
  static constexpr char line[] = "[relay] a second termination signal: stopping at once\n";
  write_unwritten_log_lines_in_signal_handler();
  write_log_text_in_signal_handler(line, sizeof line - 1);
  ::signal(signal, SIG_DFL);
  // Blocked until this handler returns, then delivered under the default action.
  ::raise(signal);
}

}  // namespace

void end_at_once_on_termination_signals() {
  struct sigaction action {};
  action.sa_handler = on_second_termination_signal;
  sigemptyset(&action.sa_mask);
  for (const int signal : {SIGTERM, SIGINT}) ::sigaction(signal, &action, nullptr);
}

void write_log_batch_on_fatal_signals() {
  struct sigaction action {};
  action.sa_sigaction = on_fatal_signal;
  // On the alternate stack where a thread has one, so that a stack overflow still reaches the
  // handler before it (a sanitizer sets up such stacks for its own report).
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < std::size(fatal_signals); ++i) ::sigaction(fatal_signals[i], &action, &actions_before[i]);
}

}  // namespace korvane
