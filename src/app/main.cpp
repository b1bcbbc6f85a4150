#include "app/startup.hpp"
#include "util/log_on_fatal_signal.hpp"
#include "util/log_writer.hpp"

#include <csignal>
#include <cstdio>
#include <memory>
#include <thread>

int main() {
  korvane::write_log_batch_on_fatal_signals();
  // A file-size limit makes a write to the store fail, which is answered and logged, instead of
  // ending the process.
  std::signal(SIGXFSZ, SIG_IGN);
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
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
