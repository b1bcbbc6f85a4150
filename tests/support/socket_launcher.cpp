// socket_launcher: stands in for a service manager that hands a listening socket to the program it
// runs, as systemd's socket activation does, so that a restart refuses no connection: they wait in
// the socket's queue while the program is away.
//
//   socket_launcher [--listen-fds N] [--hand-over-file PATH] HOST:PORT -- PROGRAM [ARGUMENT...]
//
// It listens on HOST:PORT (port 0: one the system picks) and prints
// "socket_launcher listening on HOST:PORT". It then runs PROGRAM with the socket as descriptor 3
// (and N - 1 copies after it with --listen-fds; a file instead of the socket with --hand-over-file),
// LISTEN_FDS and LISTEN_PID set, and prints "socket_launcher started PID". On SIGHUP it stops the
// program with SIGTERM, waits for it and runs it again; on SIGTERM or SIGINT it stops it and exits
// with the program's status. When the program ends on its own, so does the launcher; when the
// launcher is killed, the program gets SIGTERM.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr int first_handed_over_descriptor = 3;

volatile sig_atomic_t restart_asked = 0;
volatile sig_atomic_t stop_asked = 0;

void on_restart(int) { restart_asked = 1; }
void on_stop(int) { stop_asked = 1; }

int listen_on(const std::string& bind, std::string& bound) {
  const auto colon = bind.rfind(':');
  if (colon == std::string::npos) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(std::stoi(bind.substr(colon + 1))));
  if (::inet_pton(AF_INET, bind.substr(0, colon).c_str(), &address.sin_addr) != 1) return -1;
  const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int yes = 1;
  ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (socket < 0 || ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(socket, SOMAXCONN) != 0) {
    return -1;
  }
  socklen_t size = sizeof address;
  ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &size);
  bound = bind.substr(0, colon) + ":" + std::to_string(ntohs(address.sin_port));
  return socket;
}

// Runs the program with `handed_over` as descriptors 3 onwards, `count` of them.
pid_t start(const std::vector<char*>& command, int handed_over, int count) {
  const pid_t child = ::fork();
  if (child != 0) return child;
  for (int i = 0; i < count; ++i) {
    const int target = first_handed_over_descriptor + i;
    // A descriptor already in its place keeps its close-on-exec flag through dup2.
    if (handed_over == target) {
      ::fcntl(target, F_SETFD, 0);
    } else {
      ::dup2(handed_over, target);
    }
  }
  const std::string count_text = std::to_string(count);
  const std::string pid_text = std::to_string(::getpid());
  ::setenv("LISTEN_FDS", count_text.c_str(), 1);
  ::setenv("LISTEN_PID", pid_text.c_str(), 1);
  ::signal(SIGHUP, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  ::signal(SIGINT, SIG_DFL);
  // A launcher that is killed leaves no program behind: it gets what a service manager's stop sends.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  ::execv(command.front(), command.data());
  std::perror("socket_launcher: exec");
  ::_exit(127);
}

int exit_status(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

}  // namespace

int main(int argc, char** argv) {
  int listen_fds = 1;
  std::string file;
  int at = 1;
  for (; at + 1 < argc; at += 2) {
    const std::string option = argv[at];
    if (option == "--listen-fds") {
      listen_fds = std::atoi(argv[at + 1]);
    } else if (option == "--hand-over-file") {
      file = argv[at + 1];
    } else {
      break;
    }
  }
  if (at + 2 >= argc || std::string(argv[at + 1]) != "--") {
    std::fprintf(stderr, "usage: socket_launcher [--listen-fds N] [--hand-over-file PATH] HOST:PORT -- PROGRAM...\n");
    return 2;
  }
  std::string bound;
  const int socket = listen_on(argv[at], bound);
  if (socket < 0) {
    std::perror("socket_launcher: listen");
    return 1;
  }
  const int handed_over = file.empty() ? socket : ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<char*> command(argv + at + 2, argv + argc);
  command.push_back(nullptr);

  struct sigaction restart {};
  restart.sa_handler = on_restart;
  ::sigaction(SIGHUP, &restart, nullptr);
  struct sigaction stop {};
  stop.sa_handler = on_stop;
  ::sigaction(SIGTERM, &stop, nullptr);
  ::sigaction(SIGINT, &stop, nullptr);

  std::printf("socket_launcher listening on %s\n", bound.c_str());
  std::fflush(stdout);
  for (;;) {
    const pid_t child = start(command, handed_over, listen_fds);
    std::printf("socket_launcher started %d\n", static_cast<int>(child));
    std::fflush(stdout);
    bool stopping = false;
    int status = 0;
    for (;;) {
      if ((restart_asked || stop_asked) && !stopping) {
        ::kill(child, SIGTERM);
        stopping = true;
      }
      const pid_t ended = ::waitpid(child, &status, WNOHANG);
      if (ended == child) break;
      if (ended < 0 && errno != EINTR) return 1;
      ::usleep(10'000);
    }
    std::printf("socket_launcher: %d exited with %d\n", static_cast<int>(child), exit_status(status));
    std::fflush(stdout);
    if (stop_asked || !restart_asked) return exit_status(status);
    restart_asked = 0;
  }
}
