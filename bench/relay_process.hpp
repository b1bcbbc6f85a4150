#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace korvane::bench {

// Starts `arguments` (the program's path first) as a child process with `environment`, its standard
// error going to `error_output` and its standard input, if given, coming from `input`; 0 when it
// cannot be started.
pid_t start_process(std::vector<std::string> arguments, std::vector<std::string> environment, int error_output,
                    std::optional<int> input = std::nullopt);
// Reads `output` on into `seen` until a whole line holds `text`; false when the output ends, or 10 s
// pass, without one.
bool read_line_with(int output, std::string& seen, std::string_view text);

// Where a relay keeps its durable records.
enum class Store {
  memory,
  // A fresh SQLite database in a temporary folder of its own, removed with the process.
  sqlite,
  // The PostgreSQL database of RelayOptions::database, which the relays of one address share.
  postgresql,
};

// How a relay is started besides its port.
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

// A server started as a child process on a loopback port the system chose, which it names in its
// listening line on standard error; killed when this goes.
class ServerProcess {
 public:
  // The relay, configured for the port and its store by its environment.
  static ServerProcess relay(const std::string& binary, RelayOptions options = {});
  // A server that takes the port to listen on as its only argument.
  static ServerProcess with_port_argument(const std::string& binary);

  ~ServerProcess();
  ServerProcess(ServerProcess&& other) noexcept;
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  ServerProcess& operator=(ServerProcess&&) = delete;

  unsigned short port() const { return port_; }
  // The port of the operator's listener; 0 without one.
  unsigned short admin_port() const { return admin_port_; }
  // Resident memory of the process, in KiB.
  long resident_kib() const;
  // Descriptors the process holds open.
  long open_descriptors() const;
  // Processor time the process has used so far, user and system, in seconds.
  double cpu_seconds() const;
  ProcessorTime processor_time() const;
  // Context switches of all its threads so far, voluntary or not.
  long context_switches() const;
  pid_t pid() const { return pid_; }

 private:
  ServerProcess(const std::string& binary, std::vector<std::string> arguments, std::vector<std::string> environment,
                std::string scratch_folder = {});
  // Kills the process and removes its scratch folder.
  void stop();

  pid_t pid_ = 0;
  unsigned short port_ = 0;
  unsigned short admin_port_ = 0;
  std::string scratch_folder_;  // removed once the process is gone; empty when it has none
};

}  // namespace korvane::bench
