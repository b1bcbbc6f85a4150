/*
 * Runs throwaway PostgreSQL servers for tests and sends them simple SQL. A new server's data
 * folder is a copy of a template that initdb makes once per build folder, which is then given its
 * own socket folder, handed to the right user and started through pg_ctl. shared_postgres picks
 * between a server that is already running and one of its own. The query helpers open a connection
 * for each statement, so session settings and open transactions do not carry over from one call to
 * the next.
 */
#include "support/postgres_server.hpp"

#include "support/build_paths.hpp"

#include <libpq-fe.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace korvane::testing {
namespace {

namespace fs = std::filesystem;

const std::string server_programs = "/usr/lib/postgresql/15/bin/";
// The database role that initdb creates and that the URIs name. It need not match the system user,
// since local connections are trusted.
const std::string server_user = "relay";

struct Finish {
  void operator()(PGconn* connection) const { PQfinish(connection); }
};
struct Clear {
  void operator()(PGresult* result) const { PQclear(result); }
};

std::unique_ptr<PGconn, Finish> connect_to(const std::string& uri) {
  // libpq hands back a connection object even when connecting fails; it holds the error text and
  // still has to be finished, which the pointer does after the message is built.
  std::unique_ptr<PGconn, Finish> connection(PQconnectdb(uri.c_str()));
  if (PQstatus(connection.get()) != CONNECTION_OK) {
    throw std::runtime_error("cannot connect to " + uri + ": " + PQerrorMessage(connection.get()));
  }
  return connection;
}

std::unique_ptr<PGresult, Clear> run_sql(const std::string& uri, const std::string& sql) {
  // The connection closes when this function returns; the result is memory of its own and stays
  // valid.
  const auto connection = connect_to(uri);
  std::unique_ptr<PGresult, Clear> result(PQexec(connection.get(), sql.c_str()));
  const ExecStatusType status = PQresultStatus(result.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    throw std::runtime_error(sql + ": " + PQresultErrorMessage(result.get()));
  }
  return result;
}

bool running_as_root() { return ::geteuid() == 0; }

// Gives the folder and everything in it to the `postgres` user, when the tests run as root.
void hand_to_server_user(const fs::path& folder) {
  if (!running_as_root()) return;
  const passwd* owner = ::getpwnam("postgres");
  if (owner == nullptr) throw std::runtime_error("running as root, and there is no postgres user to run PostgreSQL as");
  // lchown changes a symbolic link itself and not the file it points to.
  const auto hand_over = [owner](const fs::path& path) {
    if (::lchown(path.c_str(), owner->pw_uid, owner->pw_gid) != 0) {
      throw std::runtime_error("cannot hand " + path.string() + " to the postgres user");
    }
  };
  // The iterator below yields what is inside the folder but not the folder itself.
  hand_over(folder);
  for (const auto& entry : fs::recursive_directory_iterator(folder)) hand_over(entry.path());
}

// Runs one of the server's programs, as the user that owns the data folder, its output appended to
// `log`; throws when it fails.
void run_program(const fs::path& log, const std::string& program, const std::vector<std::string>& arguments) {
  std::vector<std::string> command;
  // The "--" ends runuser's own options, so that those of the server's program, such as --wait,
  // reach that program.
  if (running_as_root()) command = {"/usr/sbin/runuser", "-u", "postgres", "--"};
  command.push_back(server_programs + program);
  command.insert(command.end(), arguments.begin(), arguments.end());
  // These point into the strings of `command`, which must not change from here on. They are built
  // before the fork, so that the child has nothing to allocate before it runs the program.
  std::vector<char*> argv;
  for (std::string& part : command) argv.push_back(part.data());
  argv.push_back(nullptr);

  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("cannot start " + program);
  if (child == 0) {
    const int output = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (output >= 0) {
      ::dup2(output, STDOUT_FILENO);
      ::dup2(output, STDERR_FILENO);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  // A program that could not be executed ends with 127 and so fails here too. The log is appended
  // to, so the message can also hold the output of earlier runs.
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::ifstream said_file(log);
    const std::string said((std::istreambuf_iterator<char>(said_file)), std::istreambuf_iterator<char>());
    throw std::runtime_error(program + " failed:\n" + said);
  }
}

// Holds an exclusive lock on a file for the life of the object, waiting for it as long as it takes.
class FileLock {
 public:
  // The lock belongs to the open file, which a child would share; closing it on exec keeps a
  // program started meanwhile from holding the lock on.
  explicit FileLock(const fs::path& path) : descriptor_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
    if (descriptor_ < 0 || ::flock(descriptor_, LOCK_EX) != 0) throw std::runtime_error("cannot lock " + path.string());
  }
  ~FileLock() { ::close(descriptor_); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int descriptor_;
};

// The build folder's template data folder. initdb runs once per build folder: the first test process
// that needs the template makes it under a lock that every other waits for, and marks it finished,
// so that one left half made by a process that died is made again.
const fs::path& template_data_folder() {
  // Worked out once per process, while other threads wait. If it throws, the next call tries
  // again.
  static const fs::path data = [] {
    const fs::path root = build_folder() / "postgres";
    fs::create_directories(root);
    const FileLock lock(root / "lock");
    const fs::path template_data = root / "template";
    const fs::path finished = root / "template-finished";
    // Checked under the lock, so that a process that waited finds the mark of the one that made
    // the template.
    if (!fs::exists(finished)) {
      // initdb refuses a folder that is not empty, so what an interrupted run left has to go
      // first.
      fs::remove_all(template_data);
      hand_to_server_user(root);
      run_program(root / "initdb.log", "initdb",
                  {"--pgdata=" + template_data.string(), "--username=" + server_user, "--auth=trust",
                   "--encoding=UTF8", "--locale=C", "--no-sync"});
      // Later entries in this file override earlier ones, so appending is enough. The empty
      // address list turns TCP off, and the settings after it trade durability for speed.
      std::ofstream(template_data / "postgresql.conf", std::ios::app) << "listen_addresses = ''\n"
                                                                       << "max_connections = 200\n"
                                                                       << "fsync = off\n"
                                                                       << "synchronous_commit = off\n"
                                                                       << "full_page_writes = off\n";
      // Comes last: the mark's existence alone tells others that both initdb and the settings are
      // done.
      std::ofstream mark(finished);
    }
    return template_data;
  }();
  return data;
}

fs::path data_folder(const fs::path& folder) { return folder / "data"; }

}  // namespace

// The order matters: the copy and the appended setting are written as the current user, so the
// folder is handed over after both and before the server starts.
PostgresServer::PostgresServer() : scratch_(std::in_place), folder_(scratch_->path()) {
  fs::copy(template_data_folder(), data_folder(folder_), fs::copy_options::recursive);
  std::ofstream(data_folder(folder_) / "postgresql.conf", std::ios::app)
      << "unix_socket_directories = '" << folder_.string() << "'\n";
  hand_to_server_user(folder_);
  start();
}

// With no scratch directory and owned_ false, the destructor neither stops the server nor removes
// its folder.
PostgresServer::PostgresServer(fs::path folder) : folder_(std::move(folder)), running_(true), owned_(false) {}

std::unique_ptr<PostgresServer> PostgresServer::running_in(const fs::path& folder) {
  return std::unique_ptr<PostgresServer>(new PostgresServer(folder));
}

// The body runs before scratch_ is destroyed, so the server is stopped while its folder is still
// there.
PostgresServer::~PostgresServer() {
  if (!owned_) return;
  try {
    stop();
  } catch (const std::exception&) {
    // The scratch directory goes anyway.
  }
}

void PostgresServer::keep_running() {
  owned_ = false;
  if (scratch_) scratch_->keep();
}

void PostgresServer::start() {
  // --wait returns once the server is ready. If that fails within the 60 seconds, this throws and
  // running_ stays as it was.
  run_program(folder_ / "programs.log", "pg_ctl",
              {"--pgdata=" + data_folder(folder_).string(), "--log=" + (folder_ / "server.log").string(), "--wait",
               "--timeout=60", "start"});
  running_ = true;
}

void PostgresServer::stop() {
  if (!running_) return;
  // Fast mode ends open sessions and rolls back their transactions instead of waiting for the
  // clients to leave.
  run_program(folder_ / "programs.log", "pg_ctl",
              {"--pgdata=" + data_folder(folder_).string(), "--mode=fast", "--wait", "--timeout=60", "stop"});
  running_ = false;
}

std::string PostgresServer::uri(const std::string& database) const {
  return "postgresql:///" + database + "?host=" + folder_.string() + "&user=" + server_user;
}

std::string PostgresServer::new_database() {
  // The process id keeps apart the processes that share a server, and the counter the databases of
  // one process: process 4711 makes test_4711_1, then test_4711_2.
  const std::string name = "test_" + std::to_string(::getpid()) + "_" + std::to_string(++databases_made_);
  run_sql(uri("postgres"), "CREATE DATABASE " + name);
  return uri(name);
}

PostgresServer& shared_postgres() {
  static const std::unique_ptr<PostgresServer> server = []() -> std::unique_ptr<PostgresServer> {
    const char* named_in = std::getenv(shared_postgres_variable);
    // An unset or empty variable means that no server was started beforehand.
    if (named_in == nullptr || *named_in == '\0') return std::make_unique<PostgresServer>();
    std::ifstream file(named_in);
    std::string folder;
    if (!std::getline(file, folder) || folder.empty()) {
      throw std::runtime_error(std::string("no server folder in ") + named_in + ": did the postgres fixture run?");
    }
    return PostgresServer::running_in(folder);
  }();
  return *server;
}

std::int64_t query_number(const std::string& uri, const std::string& sql) {
  const auto result = run_sql(uri, sql);
  if (PQntuples(result.get()) == 0) throw std::runtime_error(sql + ": no rows");
  // A null value reads as an empty string, on which stoll throws.
  return std::stoll(PQgetvalue(result.get(), 0, 0));
}

std::vector<std::string> query_texts(const std::string& uri, const std::string& sql) {
  const auto result = run_sql(uri, sql);
  std::vector<std::string> texts;
  for (int row = 0; row < PQntuples(result.get()); ++row) texts.emplace_back(PQgetvalue(result.get(), row, 0));
  return texts;
}

void execute_sql(const std::string& uri, const std::string& sql) { run_sql(uri, sql); }

}  // namespace korvane::testing
