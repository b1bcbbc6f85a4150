#pragma once

#include "support/scratch_directory.hpp"

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::testing {

// Starts `arguments` (the program's path first) as a child process with `environment`, its standard
// output and error going to `output` and its standard input, if given, coming from `input`; 0 when it
// cannot be started.
pid_t start_process(std::vector<std::string> arguments, const std::vector<std::string>& environment, int output,
                    std::optional<int> input = std::nullopt);
// Reads `output` on into `seen` until a whole line holds `text`; false when the output ends, or 10 s
// pass, without one.
bool read_line_with(int output, std::string& seen, std::string_view text);

inline constexpr std::string_view public_listener_line = "[relay] listening on http://127.0.0.1:";
inline constexpr std::string_view admin_listener_line = "[relay] admin listening on http://127.0.0.1:";
// The port in a listening line on 127.0.0.1 within the output, or 0.
unsigned short listening_port(const std::string& output, std::string_view line_start = public_listener_line);

// Where a relay keeps its durable records.
enum class Store {
  memory,
  // A fresh SQLite database in a scratch directory of its own, removed with the process.
  sqlite,
  // The PostgreSQL database of RelayOptions::database, which the relays of one address share.
  postgresql,
};

// How a benchmark starts a relay besides its port.
struct RelayOptions {
  Store store = Store::memory;
  // With the operator's listener (/healthz, /readyz, /metrics) on a port the system chooses.
  bool admin_listener = false;
  // With Store::postgresql, the database's libpq URI. The relays started on one database also share
  // a cluster secret, and each listens for the others' hops on a loopback port the system chooses.
  std::string database;
};

// Processor time a process has used, in seconds.
struct ProcessorTime {
  double user = 0;
  double system = 0;
};

class ProcessOutput;

// A relay (or another server) started as a child process; killed when this goes. Its standard output
// and error are read as they come, by a thread of their own, so that a relay that logs a lot never
// waits on them; or, as the benchmarks start it, read only until it names its ports and then closed,
// so that its later lines fail at once, as cheaply as lines written to /dev/null.
class RelayProcess {
 public:
  // The relay of this build, started with exactly the given environment. `launcher` runs it, e.g. a
  // command that limits its resources first.
  explicit RelayProcess(const std::vector<std::string>& environment, std::vector<std::string> launcher = {});
  // The relay `binary`, configured for a loopback port the system picks and its store by its
  // environment; throws when it does not name its ports.
  static RelayProcess relay(const std::string& binary, RelayOptions options = {});
  // A server that takes the port to listen on as its only argument and names it in a line starting
  // with `listening_line`; throws when it does not.
  static RelayProcess with_port_argument(const std::string& binary, std::string_view listening_line);

  ~RelayProcess();
  RelayProcess(RelayProcess&& other) noexcept;
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;
  RelayProcess& operator=(RelayProcess&&) = delete;

  // The output once `lines` lines have come, the process closed its output, or 10 s passed.
  std::string read_lines(int lines) const;
  // The output so far.
  std::string output() const;
  // The output once the process closed it (or 10 s passed).
  std::string all_output() const;
  // Stops reading its output, as a log reader that stalls: at most one more chunk is read, and what
  // comes later waits in the pipe, which stays open.
  void stop_reading();
  // Ends the process at once, as a crash would.
  void kill();
  // Sends the process a signal, as an operator or a service manager would.
  void signal(int number) const;
  // The exit status once the process has ended (within 10 s): its own, or 128 plus the signal that
  // ended it, as a shell shows it; -1 when it has not ended.
  int exit_status();
  // The port of its listening line on 127.0.0.1, once it came (0 when it did not within 10 s).
  unsigned short port() const;
  // The port of its admin listening line, likewise.
  unsigned short admin_port() const;

  pid_t pid() const { return pid_; }
  // Resident memory of the process, in KiB.
  long resident_kib() const;
  // The most resident memory the process has held since it started, or since the last
  // restart_peak_resident(), in KiB.
  long peak_resident_kib() const;
  void restart_peak_resident() const;
  // Descriptors the process holds open.
  long open_descriptors() const;
  // Processor time the process has used so far, user and system together, in seconds, to the
  // nanosecond.
  double cpu_seconds() const;
  // The same, user and system apart, in ticks of the system clock (10 ms).
  ProcessorTime processor_time() const;
  // Context switches of all its threads so far, voluntary or not.
  long context_switches() const;

 private:
  enum class Reading { kept, closed_once_listening };
  // A line "Field:   1234 kB" of the process's status, in KiB; -1 when there is none.
  long status_kib(std::string_view field) const;
  RelayProcess(std::vector<std::string> command, const std::vector<std::string>& environment, Reading reading,
               std::string_view listening_line, std::unique_ptr<ScratchDirectory> scratch = {});

  pid_t pid_ = 0;
  std::string listening_line_;
  std::unique_ptr<ProcessOutput> output_;
  std::unique_ptr<ScratchDirectory> scratch_;  // the store's folder, removed once the process is gone
};

}  // namespace korvane::testing
