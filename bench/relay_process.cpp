/*
 * Runs a server as a child process, learns its port from what it prints and reads its costs from
 * Linux's /proc. The two factories turn their options into arguments and environment, and the
 * constructor starts the child with its standard error on a pipe, then reads that pipe until the
 * port is known or gives up with an exception. The process id is what the rest depends on: the
 * figures are looked up by it, and a move hands it on, so that one object alone kills and reaps
 * the child.
 */
#include "relay_process.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace korvane::bench {
namespace {

constexpr std::string_view listening_prefix = "listening on http://127.0.0.1:";
constexpr std::string_view admin_prefix = "admin listening on http://127.0.0.1:";
constexpr std::string_view admin_setting = "KORVANE_RELAY_ADMIN_BIND=";
constexpr std::string_view cluster_secret = "the secret every bench relay of one address shares";

// The pointers lead into `texts`, which must outlive the result and stay unchanged while it is in
// use. The null at the end is how posix_spawn finds the end of both lists.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (std::string& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

// The port in the first whole line of the output, read so far into `seen` and on from `output`,
// that has the prefix; 0 when the output ends, or 10 s pass, without one.
unsigned short read_port(int output, std::string& seen, std::string_view prefix) {
  if (!read_line_with(output, seen, prefix)) return 0;
  // The line is whole by now, so no digit is still on its way; stoi stops at the first character
  // that is not one.
  return static_cast<unsigned short>(std::stoi(seen.substr(seen.find(prefix) + prefix.size())));
}

}  // namespace

// Both lists are taken by value because the spawn call wants writable character pointers. The
// child gets exactly `environment` and nothing of the parent's, and the program is not searched
// for in PATH. posix_spawn returns its error number instead of setting errno, hence the test
// against 0.
pid_t start_process(std::vector<std::string> arguments, std::vector<std::string> environment, int error_output,
                    std::optional<int> input) {
  auto argv = pointers(arguments);
  auto envp = pointers(environment);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, error_output, STDERR_FILENO);
  if (input) posix_spawn_file_actions_adddup2(&actions, *input, STDIN_FILENO);
  pid_t pid = 0;
  const int failed = posix_spawn(&pid, argv.front(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return failed == 0 ? pid : 0;
}

bool read_line_with(int output, std::string& seen, std::string_view text) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    // Looked for before the deadline and before any read, since an earlier call may have left the
    // line in `seen` already.
    const auto at = seen.find(text);
    if (at != std::string::npos && seen.find('\n', at) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    pollfd ready{output, POLLIN, 0};
    // Waiting in slices of 100 ms brings a silent server back to the deadline check; a wait cut
    // short by a signal just goes round again.
    if (::poll(&ready, 1, 100) <= 0) continue;
    char chunk[4096];
    const ssize_t bytes = ::read(output, chunk, sizeof chunk);
    if (bytes <= 0) return false;
    seen.append(chunk, static_cast<std::size_t>(bytes));
  }
}

ServerProcess ServerProcess::relay(const std::string& binary, RelayOptions options) {
  std::vector<std::string> environment{"KORVANE_RELAY_BASE_URL=http://127.0.0.1", "KORVANE_RELAY_HTTP_BIND=127.0.0.1:0"};
  if (options.admin_listener) environment.push_back(std::string(admin_setting) + "127.0.0.1:0");
  if (options.store == Store::memory) return ServerProcess(binary, {}, std::move(environment));
  if (options.store == Store::postgresql) {
    environment.push_back("KORVANE_RELAY_STORE=" + options.database);
    environment.push_back("KORVANE_RELAY_CLUSTER_SECRET=" + std::string(cluster_secret));
    environment.push_back("KORVANE_RELAY_HOP_BIND=127.0.0.1:0");
    return ServerProcess(binary, {}, std::move(environment));
  }
  // A relay refuses a database another relay holds, so each run gets a file of its own.
  std::string folder = (std::filesystem::temp_directory_path() / "korvane-bench-XXXXXX").string();
  // mkdtemp writes the name it chose over the X's in place, so `folder` is the real path from here
  // on.
  if (::mkdtemp(folder.data()) == nullptr) throw std::runtime_error("cannot make a folder for the relay's database");
  environment.push_back("KORVANE_RELAY_STORE=sqlite:" + folder + "/relay.db");
  return ServerProcess(binary, {}, std::move(environment), std::move(folder));
}

ServerProcess ServerProcess::with_port_argument(const std::string& binary) { return ServerProcess(binary, {"0"}, {}); }

ServerProcess::ServerProcess(const std::string& binary, std::vector<std::string> arguments,
                             std::vector<std::string> environment, std::string scratch_folder)
    : scratch_folder_(std::move(scratch_folder)) {
  // Once the port is read the output is closed: the server's later log lines then fail at once, as
  // cheaply as lines written to /dev/null, instead of ending the server.
  std::signal(SIGPIPE, SIG_IGN);
  int output[2];
  // Close-on-exec keeps both ends out of the child except for the copy dup2 makes as its standard
  // error. With the parent's writing end closed too, a server that dies early ends the output
  // instead of using up the 10 s.
  if (::pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  arguments.insert(arguments.begin(), binary);
  // The environment is copied, not moved, because it is searched for the admin setting below.
  pid_ = start_process(std::move(arguments), environment, output[1]);
  ::close(output[1]);
  if (pid_ == 0) {
    ::close(output[0]);
    // The destructor does not run for an object whose constructor throws, so the scratch folder
    // has to be removed here.
    stop();
    throw std::runtime_error("cannot start " + binary);
  }
  const bool with_admin = std::any_of(environment.begin(), environment.end(),
                                     [](const std::string& entry) { return entry.starts_with(admin_setting); });
  // Shared by both searches: one read may bring both lines, and the second search must still find
  // what the first took from the pipe.
  std::string seen;
  port_ = read_port(output[0], seen, listening_prefix);
  if (with_admin) admin_port_ = read_port(output[0], seen, admin_prefix);
  ::close(output[0]);
  if (port_ == 0 || (with_admin && admin_port_ == 0)) {
    stop();
    throw std::runtime_error(binary + " did not say where it listens");
  }
}

ServerProcess::ServerProcess(ServerProcess&& other) noexcept
    : pid_(other.pid_), port_(other.port_), admin_port_(other.admin_port_), scratch_folder_(std::move(other.scratch_folder_)) {
  // Without this the moved-from object's destructor would kill the server and remove its folder.
  // The string is cleared explicitly because a move leaves its content unspecified.
  other.pid_ = 0;
  other.scratch_folder_.clear();
}

ServerProcess::~ServerProcess() { stop(); }

// The child is reaped before its folder goes, so it can no longer write there. Both members are
// reset, which makes a second call do nothing.
void ServerProcess::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }
  if (!scratch_folder_.empty()) {
    // Taking an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(scratch_folder_, ignored);
    scratch_folder_.clear();
  }
}

long ServerProcess::resident_kib() const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // For "VmRSS:   20480 kB" stol skips the blanks, stops at the unit and gives 20480. The result
    // is -1 when there is no such line.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

long ServerProcess::open_descriptors() const {
  const std::filesystem::directory_iterator descriptors("/proc/" + std::to_string(pid_) + "/fd");
  return std::distance(begin(descriptors), end(descriptors));
}

double ServerProcess::cpu_seconds() const {
  const ProcessorTime time = processor_time();
  return time.user + time.system;
}

ProcessorTime ServerProcess::processor_time() const {
  std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
  const std::string line((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The fields after the command name, which ends at the last parenthesis: state is the first,
  // user and system time the 12th and 13th.
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string field;
  // Skipping 11 fields leaves the 12th, user time, next. Both times are in clock ticks: at 100 a
  // second, 250 ticks are 2.5 s.
  for (int skipped = 0; skipped < 11; ++skipped) fields >> field;
  double user_ticks = 0;
  double system_ticks = 0;
  fields >> user_ticks >> system_ticks;
  const auto ticks_per_second = static_cast<double>(sysconf(_SC_CLK_TCK));
  return {user_ticks / ticks_per_second, system_ticks / ticks_per_second};
}

long ServerProcess::context_switches() const {
  // Each thread's status counts them in two lines, voluntary_ctxt_switches and nonvoluntary_ctxt_switches.
  constexpr std::string_view counted = "ctxt_switches:";
  // Sums the threads that exist now. One that has ended takes its count with it, so the total can
  // fall between two calls.
  long total = 0;
  for (const auto& thread : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task")) {
    std::ifstream status(thread.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      const auto at = line.find(counted);
      if (at != std::string::npos) total += std::stol(line.substr(at + counted.size()));
    }
  }
  return total;
}

}  // namespace korvane::bench
