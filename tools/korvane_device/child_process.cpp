/*
 * Starts a command with its standard input and output on two pipes, and stops it in the
 * destructor. A failed pipe or spawn leaves pid_ at -1, which callers see through running().
 */
#include "child_process.hpp"

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace korvane::device_bridge {

ChildProcess::ChildProcess(const boost::asio::any_io_executor& executor, const std::vector<std::string>& command)
    : input_(executor), output_(executor) {
  int to_child[2], from_child[2];
  // O_CLOEXEC keeps the pipe ends out of the new program; the dup2 actions below create the two
  // descriptors it does get.
  if (::pipe2(to_child, O_CLOEXEC) != 0) return;
  if (::pipe2(from_child, O_CLOEXEC) != 0) {
    ::close(to_child[0]);
    ::close(to_child[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
  // These pointers borrow from command, which must name at least the program, and the list must
  // end in a null.
  std::vector<char*> argv;
  for (const std::string& argument : command) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int failed = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  // The child's pipe ends are closed here as well: while this process held the write end, reading
  // the output would not reach its end.
  posix_spawn_file_actions_destroy(&actions);
  ::close(to_child[0]);
  ::close(from_child[1]);
  if (failed != 0) {
    ::close(to_child[1]);
    ::close(from_child[0]);
    return;
  }
  pid_ = pid;
  input_.assign(to_child[1]);
  output_.assign(from_child[0]);
}

ChildProcess::~ChildProcess() {
  boost::system::error_code ignored;
  input_.close(ignored);
  output_.close(ignored);
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

}  // namespace korvane::device_bridge
