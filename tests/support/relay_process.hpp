#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace korvane::testing {

// The relay binary started with exactly the given environment. Its standard output and error are
// read as they come, by a thread of their own, so that a relay that logs a lot never waits on them.
class RelayProcess {
 public:
  // `launcher` runs the relay, e.g. a command that limits its resources first.
  explicit RelayProcess(const std::vector<std::string>& environment, std::vector<std::string> launcher = {});
  ~RelayProcess();
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  // The output once `lines` lines have come, the process closed its output, or 10 s passed.
  std::string read_lines(int lines);
  // The output so far.
  std::string output();
  // The output once the process closed it (or 10 s passed).
  std::string all_output();
  // Stops reading its output, as a log reader that stalls; the reading thread takes at most one
  // more chunk. What comes later waits in the pipe, and the relay sees a reader that is not there.
  void stop_reading();
  // Ends the process at once, as a crash would.
  void kill();
  // The exit status, once the process has ended by itself (within 10 s).
  int exit_status();
  // User and system processor time of the process so far, in clock ticks.
  long cpu_ticks() const;
  // Resident memory of the process, in KiB.
  long resident_kib() const;
  // The port of its listening line on 127.0.0.1, once it came (0 when it did not within 10 s).
  unsigned short port();
  // The port of its admin listening line, likewise.
  unsigned short admin_port();

 private:
  void read_output();
  unsigned short port_of(std::string_view line_start);

  pid_t pid_ = 0;
  std::mutex mutex_;
  std::condition_variable more_output_;
  std::string output_;
  bool closed_ = false;
  bool reading_stopped_ = false;
  int output_fd_ = -1;
  std::thread reader_;
};

inline constexpr std::string_view public_listener_line = "[relay] listening on http://127.0.0.1:";
inline constexpr std::string_view admin_listener_line = "[relay] admin listening on http://127.0.0.1:";
// The port in a listening line on 127.0.0.1 within the output, or 0.
unsigned short listening_port(const std::string& output, std::string_view line_start = public_listener_line);

}  // namespace korvane::testing
