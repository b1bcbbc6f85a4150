/*
 * Writes process figures to a metrics page: memory and descriptors are read afresh from /proc, the
 * dropped-line count comes from the log writer, and the start time from the caller.
 */
#include "app/process_metrics.hpp"

#include "util/log_writer.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace korvane {
namespace {

std::int64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::int64_t total_pages = 0;
  std::int64_t resident_pages = 0;
  // The file counts pages, so 2,000 resident pages of 4,096 bytes give 8,192,000; if it cannot be
  // opened, the result is 0.
  statm >> total_pages >> resident_pages;
  return resident_pages * ::sysconf(_SC_PAGESIZE);
}

std::int64_t open_descriptors() {
  std::error_code error;
  std::int64_t count = 0;
  // The error code takes the place of exceptions, so a directory that cannot be read ends the loop
  // with the count so far.
  for (std::filesystem::directory_iterator entry("/proc/self/fd", error), end; !error && entry != end;
       entry.increment(error)) {
    ++count;
  }
  return count;
}

}  // namespace

void write_process_metrics(Exposition& page, WallTime started) {
  page.family("korvane_relay_resident_memory_bytes", "Resident memory of the relay process.", "gauge");
  page.sample("korvane_relay_resident_memory_bytes", {}, resident_bytes());
  page.family("korvane_relay_open_fds", "Open file descriptors of the relay process.", "gauge");
  page.sample("korvane_relay_open_fds", {}, open_descriptors());
  page.family("korvane_relay_start_time_seconds", "When the relay process started, in seconds since the Unix epoch.",
              "gauge");
  // A floating-point duration keeps the fraction of a second.
  page.sample("korvane_relay_start_time_seconds", {},
              std::chrono::duration<double>(started.time_since_epoch()).count());
  page.family("korvane_relay_log_lines_dropped_total",
              "Log lines dropped because standard error was not read in time.", "counter");
  page.sample("korvane_relay_log_lines_dropped_total", {}, log_lines_dropped());
  page.family("korvane_relay_build_info", "The relay's build; always 1.", "gauge");
  // The version goes in the label, as a sample's value must be a number.
  page.sample("korvane_relay_build_info", {{"version", KORVANE_RELAY_VERSION}}, std::int64_t{1});
}

}  // namespace korvane
