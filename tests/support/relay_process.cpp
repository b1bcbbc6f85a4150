/*
 * Starts relays and similar server programs as child processes, learns their ports from what they
 * print, and measures them through /proc and the process clock. Both ends of the output pipe are
 * made here: the child writes to one, and ProcessOutput reads the other, either on a thread until
 * the output ends or just until the listening lines have come. Ports are parsed from that text, so
 * servers can bind port 0 and let the system choose. The child's pid_ is set to 0 once it has been
 * reaped, so that no later call signals a process that has taken over its number.
 */
#include "support/build_paths.hpp"
#include "support/relay_process.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace korvane::testing {

using namespace std::chrono_literals;

namespace {

// Applies to each wait by itself: reading two listening lines one after the other can take up to
// 20 s.
constexpr auto output_wait = 10s;
// Ends in "=", so it serves both as the start of a new entry and as the prefix by which an
// existing one is recognised.
constexpr std::string_view admin_setting = "KORVANE_RELAY_ADMIN_BIND=";
constexpr std::string_view cluster_secret = "the secret every relay of one benchmarked address shares";

// The pointers lead into `texts`, which must outlive them unchanged; the null at the end is what
// exec expects.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (std::string& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

// The relay of this build, run by the launcher's command when there is one.
std::vector<std::string> launched_relay(std::vector<std::string> launcher) {
  // The relay's path goes last, as the launcher's argument; with an empty launcher it is the
  // program itself.
  launcher.push_back(testing::relay_server_binary());
  return launcher;
}

std::string proc_file(pid_t pid, std::string_view name) { return "/proc/" + std::to_string(pid) + "/" + std::string(name); }

}  // namespace

// What a process wrote on its standard output and error, as far as it has been read.
class ProcessOutput {
 public:
  // Reads until the output ends, on a thread of its own.
  void read_on_a_thread(int output) { reader_ = std::thread([this, output] { read_all(output); }); }
  // Reads until a whole line starts with each of `lines_wanted`, then closes the output.
  void read_until(int output, const std::vector<std::string_view>& lines_wanted) {
    // Gathered without the lock and published in one go below. What was read past one wanted line
    // stays here for the search for the next.
    std::string seen;
    for (const std::string_view line : lines_wanted) {
      if (!read_line_with(output, seen, line)) break;
    }
    ::close(output);
    std::lock_guard lock(mutex_);
    text_ = std::move(seen);
    closed_ = true;
  }

  ~ProcessOutput() {
    // Waits for the reader, which ends with the output or after stop_reading, so the process has
    // to be gone or reading stopped by then.
    if (reader_.joinable()) reader_.join();
    if (left_open_ >= 0) ::close(left_open_);
  }

  void stop_reading() {
    std::lock_guard lock(mutex_);
    // The reader looks at this after its next successful read, so one more chunk may still be
    // taken in.
    stopped_ = true;
  }

  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }
  // The output once `holds` is true of it, the output is closed, or 10 s passed.
  template <typename Condition>
  std::string text_once(Condition holds) {
    std::unique_lock lock(mutex_);
    // The condition runs with the lock held, so it must not call back into this object. The wait
    // can also end by time or by the end of the output, so callers check the text themselves.
    more_.wait_for(lock, output_wait, [&] { return closed_ || holds(text_); });
    return text_;
  }

 private:
  void read_all(int output) {
    char chunk[4096];
    for (;;) {
      // Read without the lock, so that text() does not wait for a silent process.
      const ssize_t bytes = ::read(output, chunk, sizeof chunk);
      std::lock_guard lock(mutex_);
      // An error ends the output just as its regular end does.
      if (bytes <= 0) {
        closed_ = true;
        more_.notify_all();
        break;
      }
      text_.append(chunk, static_cast<std::size_t>(bytes));
      more_.notify_all();
      if (stopped_) {
        // Kept open until the destructor, since closing the read end would make the process's next
        // write fail.
        left_open_ = output;
        return;
      }
    }
    ::close(output);
  }

  // Guards text_, closed_ and stopped_. left_open_ needs no lock: the reader sets it, and the
  // destructor reads it after joining.
  std::mutex mutex_;
  std::condition_variable more_;
  std::string text_;
  bool closed_ = false;
  bool stopped_ = false;
  int left_open_ = -1;
  std::thread reader_;
};

// Returns the child's id, or 0 when it could not be started. The environment given is all the
// child gets; nothing is inherited from the tests.
pid_t start_process(std::vector<std::string> arguments, const std::vector<std::string>& environment, int output,
                    std::optional<int> input) {
  auto argv = pointers(arguments);
  std::vector<std::string> environment_copy = environment;
  auto envp = pointers(environment_copy);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by dup2 do not close on exec, unlike the pipe ends themselves, so the child
  // keeps the output under these two numbers.
  posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output, STDERR_FILENO);
  if (input) posix_spawn_file_actions_adddup2(&actions, *input, STDIN_FILENO);
  pid_t pid = 0;
  // The program is not looked up in PATH, so the first argument has to be its path.
  const int failed = posix_spawn(&pid, argv.front(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return failed == 0 ? pid : 0;
}

bool read_line_with(int output, std::string& seen, std::string_view text) {
  const auto deadline = std::chrono::steady_clock::now() + output_wait;
  for (;;) {
    const auto at = seen.find(text);
    // Waits for the end of the line too: a chunk may stop in the middle of a port, leaving 80 of
    // 8080.
    if (at != std::string::npos && seen.find('\n', at) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    pollfd ready{output, POLLIN, 0};
    // Short waits let the deadline be checked while the process is silent.
    if (::poll(&ready, 1, 100) <= 0) continue;
    char chunk[4096];
    const ssize_t bytes = ::read(output, chunk, sizeof chunk);
    if (bytes <= 0) return false;
    seen.append(chunk, static_cast<std::size_t>(bytes));
  }
}

unsigned short listening_port(const std::string& output, std::string_view line_start) {
  const auto at = output.find(line_start);
  // 0 stands for "not there yet", which includes a line that has begun but not ended.
  if (at == std::string::npos || output.find('\n', at) == std::string::npos) return 0;
  // stoi stops at the first character that is not a digit: after a line_start of "port ", the text
  // "port 8080\n" gives 8080.
  return static_cast<unsigned short>(std::stoi(output.substr(at + line_start.size())));
}

RelayProcess::RelayProcess(const std::vector<std::string>& environment, std::vector<std::string> launcher)
    : RelayProcess(launched_relay(std::move(launcher)), environment, Reading::kept, public_listener_line) {}

RelayProcess RelayProcess::relay(const std::string& binary, RelayOptions options) {
  std::vector<std::string> environment{"KORVANE_RELAY_BASE_URL=http://127.0.0.1", "KORVANE_RELAY_HTTP_BIND=127.0.0.1:0"};
  if (options.admin_listener) environment.push_back(std::string(admin_setting) + "127.0.0.1:0");
  std::unique_ptr<ScratchDirectory> scratch;
  if (options.store == Store::postgresql) {
    environment.push_back("KORVANE_RELAY_STORE=" + options.database);
    environment.push_back("KORVANE_RELAY_CLUSTER_SECRET=" + std::string(cluster_secret));
    environment.push_back("KORVANE_RELAY_HOP_BIND=127.0.0.1:0");
  } else if (options.store == Store::sqlite) {
    // A relay refuses a database another relay holds, so each run gets a file of its own.
    scratch = std::make_unique<ScratchDirectory>();
    environment.push_back("KORVANE_RELAY_STORE=sqlite:" + scratch->file("relay.db"));
  }
  // The object takes over the scratch directory, so the database file lasts as long as the
  // process; the destructor kills the process before its members go.
  return RelayProcess({binary}, environment, Reading::closed_once_listening, public_listener_line, std::move(scratch));
}

RelayProcess RelayProcess::with_port_argument(const std::string& binary, std::string_view listening_line) {
  return RelayProcess({binary, "0"}, {}, Reading::closed_once_listening, listening_line);
}

// Ignoring the signal comes before the spawn because the child inherits it; it also holds for the
// calling process from then on.
RelayProcess::RelayProcess(std::vector<std::string> command, const std::vector<std::string>& environment,
                           Reading reading, std::string_view listening_line, std::unique_ptr<ScratchDirectory> scratch)
    : listening_line_(listening_line), output_(std::make_unique<ProcessOutput>()), scratch_(std::move(scratch)) {
  // A closed output makes the server's later writes fail instead of ending it.
  if (reading == Reading::closed_once_listening) std::signal(SIGPIPE, SIG_IGN);
  int pipe_ends[2];
  // Set to close on exec from the start, so that a process started meanwhile on another thread
  // does not hold the write end and keep the output from ending.
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const std::string program = command.front();
  // Our copy of the write end is closed right after this; with it open, the reader would not see
  // the output end.
  pid_ = start_process(std::move(command), environment, pipe_ends[1]);
  ::close(pipe_ends[1]);
  if (pid_ == 0) {
    ::close(pipe_ends[0]);
    throw std::runtime_error("cannot start " + program);
  }
  // Returns without waiting for the server to listen; port() does that waiting when it is asked.
  if (reading == Reading::kept) {
    output_->read_on_a_thread(pipe_ends[0]);
    return;
  }
  const bool with_admin = std::any_of(environment.begin(), environment.end(),
                                     [](const std::string& entry) { return entry.starts_with(admin_setting); });
  std::vector<std::string_view> lines_wanted{listening_line_};
  if (with_admin) lines_wanted.push_back(admin_listener_line);
  output_->read_until(pipe_ends[0], lines_wanted);
  if (port() == 0 || (with_admin && admin_port() == 0)) {
    // The destructor does not run for an object whose constructor throws, so the child is ended
    // here.
    kill();
    throw std::runtime_error(program + " did not say where it listens");
  }
}

// The 0 left in `other` makes its destructor do nothing. A reader thread goes on undisturbed,
// since the ProcessOutput it uses stays at the same address.
RelayProcess::RelayProcess(RelayProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)),
      listening_line_(std::move(other.listening_line_)),
      output_(std::move(other.output_)),
      scratch_(std::move(other.scratch_)) {}

RelayProcess::~RelayProcess() { kill(); }

void RelayProcess::stop_reading() { output_->stop_reading(); }

void RelayProcess::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = 0;
}

void RelayProcess::signal(int number) const {
  // The check matters: kill with a process id of 0 would signal the caller's whole process group.
  if (pid_ > 0) ::kill(pid_, number);
}

// May return more lines than asked for, or fewer when the output ends or 10 s pass first.
std::string RelayProcess::read_lines(int lines) const {
  return output_->text_once(
      [lines](const std::string& text) { return std::count(text.begin(), text.end(), '\n') >= lines; });
}

std::string RelayProcess::output() const { return output_->text(); }

std::string RelayProcess::all_output() const {
  // The condition does not come true, so this waits for the end of the output or for 10 s.
  return output_->text_once([](const std::string&) { return false; });
}

unsigned short RelayProcess::port() const {
  // The text is parsed once more after the wait, which gives 0 if the line did not come.
  return listening_port(output_->text_once([this](const std::string& text) {
    return listening_port(text, listening_line_) != 0;
  }), listening_line_);
}

unsigned short RelayProcess::admin_port() const {
  return listening_port(output_->text_once([](const std::string& text) {
    return listening_port(text, admin_listener_line) != 0;
  }), admin_listener_line);
}

int RelayProcess::exit_status() {
  const auto deadline = std::chrono::steady_clock::now() + output_wait;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = 0;
      // An end by signal is told the shell's way: SIGKILL, number 9, gives 137.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(20ms);
  }
  // Still running after 10 s; the process is left as it is.
  return -1;
}

long RelayProcess::status_kib(std::string_view field) const {
  std::ifstream status(proc_file(pid_, "status"));
  std::string line;
  while (std::getline(status, line)) {
    // The colon must follow at once, so that a field whose name merely starts the same is passed
    // over. From "VmRSS:  5120 kB" the next line takes 5120.
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stol(line.substr(field.size() + 1));
    }
  }
  return -1;
}

long RelayProcess::resident_kib() const { return status_kib("VmRSS"); }

long RelayProcess::peak_resident_kib() const { return status_kib("VmHWM"); }

void RelayProcess::restart_peak_resident() const {
  // Writing 5 to clear_refs sets the process's peak resident memory to what it holds now.
  std::ofstream(proc_file(pid_, "clear_refs")) << "5";
}

long RelayProcess::open_descriptors() const {
  const std::filesystem::directory_iterator descriptors(proc_file(pid_, "fd"));
  return std::distance(begin(descriptors), end(descriptors));
}

double RelayProcess::cpu_seconds() const {
  // The process's clock counts nanoseconds, where its user and system times come in ticks of 10 ms:
  // a few thousand calls would then measure in steps of several microseconds each.
  clockid_t clock;
  timespec used{};
  if (::clock_getcpuclockid(pid_, &clock) != 0 || ::clock_gettime(clock, &used) != 0) {
    throw std::runtime_error("cannot read the processor time of process " + std::to_string(pid_));
  }
  return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) * 1e-9;
}

ProcessorTime RelayProcess::processor_time() const {
  std::ifstream stat(proc_file(pid_, "stat"));
  const std::string line((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The fields after the command name, which ends at the last parenthesis: state is the first,
  // user and system time the 12th and 13th.
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string field;
  for (int skipped = 0; skipped < 11; ++skipped) fields >> field;
  double user_ticks = 0;
  double system_ticks = 0;
  fields >> user_ticks >> system_ticks;
  // At 100 ticks a second, 250 ticks are 2.5 s.
  const auto ticks_per_second = static_cast<double>(sysconf(_SC_CLK_TCK));
  return {user_ticks / ticks_per_second, system_ticks / ticks_per_second};
}

long RelayProcess::context_switches() const {
  // Each thread's status counts them in two lines, voluntary_ctxt_switches and nonvoluntary_ctxt_switches.
  constexpr std::string_view counted = "ctxt_switches:";
  long total = 0;
  // Counts the threads alive now; the switches of threads that have ended are not in the sum.
  for (const auto& thread : std::filesystem::directory_iterator(proc_file(pid_, "task"))) {
    std::ifstream status(thread.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      const auto at = line.find(counted);
      // The text is found in both lines, so counts of 12 and 3 add 15. A thread that ends before
      // its file is opened adds nothing.
      if (at != std::string::npos) total += std::stol(line.substr(at + counted.size()));
    }
  }
  return total;
}

}  // namespace korvane::testing
