#include "app/startup.hpp"
#include "util/log_on_fatal_signal.hpp"
#include "util/log_writer.hpp"

#include <sched.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <memory>
#include <thread>

namespace {

// One runtime for each processor the relay may run on: those of its affinity mask (a container's
// or a service manager's CPU set, a taskset), which may be fewer than the machine has.
unsigned runtime_count() {
  cpu_set_t allowed;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) return std::max(1, CPU_COUNT(&allowed));
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

int main() {
  korvane::write_log_batch_on_fatal_signals();
  // A file-size limit makes a write to the store fail, which is answered and logged, instead of
  // ending the process.
  std::signal(SIGXFSZ, SIG_IGN);
  const unsigned threads = runtime_count();
  std::unique_ptr<korvane::http::Runtimes> runtimes;
  try {
    runtimes = std::make_unique<korvane::http::Runtimes>(threads);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", error.what());
    return 1;
  }
  const korvane::RelayExit exit = korvane::run_relay(*runtimes);
  // Through the log writer, so that it comes after the lines logged before it.
  if (exit.refusal) korvane::hand_over_log_lines("Error: " + exit.refusal->diagnostic + "\n");
  // What the tasks still hold goes with the runtimes: the records are then closed, the writes queued
  // for them done, and this relay's entries in a shared registry left behind.
  runtimes.reset();
  return exit.status;
}
