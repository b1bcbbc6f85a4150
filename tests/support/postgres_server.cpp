#include "support/postgres_server.hpp"

#include <libpq-fe.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <stdexcept>

namespace korvane::testing {
namespace {

const std::string server_programs = "/usr/lib/postgresql/15/bin/";
const std::string server_user = "relay";

struct Finish {
  void operator()(PGconn* connection) const { PQfinish(connection); }
};
struct Clear {
  void operator()(PGresult* result) const { PQclear(result); }
};

std::unique_ptr<PGconn, Finish> connect_to(const std::string& uri) {
  std::unique_ptr<PGconn, Finish> connection(PQconnectdb(uri.c_str()));
  if (PQstatus(connection.get()) != CONNECTION_OK) {
    throw std::runtime_error("cannot connect to " + uri + ": " + PQerrorMessage(connection.get()));
  }
  return connection;
}

std::unique_ptr<PGresult, Clear> run_sql(const std::string& uri, const std::string& sql) {
  const auto connection = connect_to(uri);
  std::unique_ptr<PGresult, Clear> result(PQexec(connection.get(), sql.c_str()));
  const ExecStatusType status = PQresultStatus(result.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    throw std::runtime_error(sql + ": " + PQresultErrorMessage(result.get()));
  }
  return result;
}

bool running_as_root() { return ::geteuid() == 0; }

}  // namespace

PostgresServer::PostgresServer() : data_folder_(directory_.file("data")) {
  if (running_as_root()) {
    const passwd* owner = ::getpwnam("postgres");
    if (owner == nullptr || ::chown(directory_.path().c_str(), owner->pw_uid, owner->pw_gid) != 0) {
      throw std::runtime_error("cannot hand the scratch directory to the postgres user");
    }
  }
  run_program("initdb", {"--pgdata=" + data_folder_, "--username=" + server_user, "--auth=trust", "--encoding=UTF8",
                         "--locale=C", "--no-sync"});
  std::ofstream settings(data_folder_ + "/postgresql.conf", std::ios::app);
  settings << "listen_addresses = ''\n"
           << "unix_socket_directories = '" << directory_.path().string() << "'\n"
           << "max_connections = 200\n"
           << "fsync = off\n"
           << "synchronous_commit = off\n"
           << "full_page_writes = off\n";
  settings.close();
  start();
}

PostgresServer::~PostgresServer() {
  try {
    stop();
  } catch (const std::exception&) {
    // The scratch directory goes anyway.
  }
}

void PostgresServer::start() {
  run_program("pg_ctl", {"--pgdata=" + data_folder_, "--log=" + directory_.file("server.log"), "--wait",
                         "--timeout=60", "start"});
  running_ = true;
}

void PostgresServer::stop() {
  if (!running_) return;
  run_program("pg_ctl", {"--pgdata=" + data_folder_, "--mode=fast", "--wait", "--timeout=60", "stop"});
  running_ = false;
}

std::string PostgresServer::uri(const std::string& database) const {
  return "postgresql:///" + database + "?host=" + directory_.path().string() + "&user=" + server_user;
}

std::string PostgresServer::new_database() {
  const std::string name = "test_" + std::to_string(++databases_made_);
  run_sql(uri("postgres"), "CREATE DATABASE " + name);
  return uri(name);
}

void PostgresServer::run_program(const std::string& program, const std::vector<std::string>& arguments) const {
  std::vector<std::string> command;
  if (running_as_root()) command = {"/usr/sbin/runuser", "-u", "postgres", "--"};
  command.push_back(server_programs + program);
  command.insert(command.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& part : command) argv.push_back(part.data());
  argv.push_back(nullptr);

  const std::string output = directory_.file("programs.log");
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("cannot start " + program);
  if (child == 0) {
    const int log = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (log >= 0) {
      ::dup2(log, STDOUT_FILENO);
      ::dup2(log, STDERR_FILENO);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::ifstream log(output);
    const std::string said((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    throw std::runtime_error(program + " failed:\n" + said);
  }
}

PostgresServer& shared_postgres() {
  static PostgresServer server;
  return server;
}

std::int64_t query_number(const std::string& uri, const std::string& sql) {
  const auto result = run_sql(uri, sql);
  if (PQntuples(result.get()) == 0) throw std::runtime_error(sql + ": no rows");
  return std::stoll(PQgetvalue(result.get(), 0, 0));
}

void execute_sql(const std::string& uri, const std::string& sql) { run_sql(uri, sql); }

}  // namespace korvane::testing
