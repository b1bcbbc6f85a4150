#include "support/relay_process.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace korvane::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto output_wait = 10s;

}  // namespace

RelayProcess::RelayProcess(const std::vector<std::string>& environment, std::vector<std::string> launcher) {
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
  std::vector<char*> envp;
  for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  launcher.push_back(RELAY_SERVER_BINARY);
  std::vector<char*> argv;
  for (std::string& argument : launcher) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const int failed = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_ends[1]);
  if (failed != 0) {
    ::close(pipe_ends[0]);
    throw std::runtime_error("spawn");
  }
  output_fd_ = pipe_ends[0];
  reader_ = std::thread([this] { read_output(); });
}

RelayProcess::~RelayProcess() {
  kill();
  reader_.join();
  ::close(output_fd_);
}

void RelayProcess::stop_reading() {
  std::lock_guard lock(mutex_);
  reading_stopped_ = true;
}

void RelayProcess::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = 0;
}

void RelayProcess::read_output() {
  char chunk[4096];
  for (;;) {
    const ssize_t bytes = ::read(output_fd_, chunk, sizeof chunk);
    std::lock_guard lock(mutex_);
    if (bytes <= 0) {
      closed_ = true;
      more_output_.notify_all();
      break;
    }
    output_.append(chunk, static_cast<std::size_t>(bytes));
    more_output_.notify_all();
    if (reading_stopped_) break;
  }
}

std::string RelayProcess::read_lines(int lines) {
  std::unique_lock lock(mutex_);
  more_output_.wait_for(lock, output_wait, [&] {
    return closed_ || std::count(output_.begin(), output_.end(), '\n') >= lines;
  });
  return output_;
}

std::string RelayProcess::output() {
  std::lock_guard lock(mutex_);
  return output_;
}

std::string RelayProcess::all_output() {
  std::unique_lock lock(mutex_);
  more_output_.wait_for(lock, output_wait, [&] { return closed_; });
  return output_;
}

unsigned short RelayProcess::port() { return port_of(public_listener_line); }

unsigned short RelayProcess::admin_port() { return port_of(admin_listener_line); }

unsigned short RelayProcess::port_of(std::string_view line_start) {
  std::unique_lock lock(mutex_);
  more_output_.wait_for(lock, output_wait, [&] { return closed_ || listening_port(output_, line_start) != 0; });
  return listening_port(output_, line_start);
}

int RelayProcess::exit_status() {
  const auto deadline = std::chrono::steady_clock::now() + output_wait;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = 0;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(20ms);
  }
  return -1;
}

long RelayProcess::cpu_ticks() const {
  std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
  std::string field;
  for (int i = 1; i <= 13 && stat >> field; ++i) {
  }
  long user = 0, system = 0;
  stat >> user >> system;
  return user + system;
}

long RelayProcess::resident_kib() const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

unsigned short listening_port(const std::string& output, std::string_view line_start) {
  const auto at = output.find(line_start);
  if (at == std::string::npos || output.find('\n', at) == std::string::npos) return 0;
  return static_cast<unsigned short>(std::stoi(output.substr(at + line_start.size())));
}

}  // namespace korvane::testing
