#include "records/sqlite/store_file.hpp"

#include "records/sqlite/schema.hpp"

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace korvane::sqlite {
namespace {

StartupError refusal(const std::string& path, const std::string& why) {
  return StartupError{quote_for_diagnostic("the store file " + path + " " + why)};
}

// What is in the file, read without writing to it.
struct Contents {
  std::int64_t application_id;
  std::int64_t version;
  std::int64_t schema_objects;
};

Contents read_contents(Connection& connection) {
  return Contents{
      .application_id = connection.integer("PRAGMA application_id"),
      .version = connection.integer("PRAGMA user_version"),
      .schema_objects = connection.integer("SELECT count(*) FROM sqlite_schema"),
  };
}

std::optional<std::string> unusable(const Contents& contents) {
  const bool empty = contents.application_id == 0 && contents.version == 0 && contents.schema_objects == 0;
  if (!empty && contents.application_id != relay_application_id) {
    return "is not a Korvane relay database; point KORVANE_RELAY_STORE at a new file or at one a relay created";
  }
  if (contents.version > current_schema_version()) {
    return "was written by a newer relay (schema version " + std::to_string(contents.version) +
           "; this relay knows up to " + std::to_string(current_schema_version()) + "); run that relay or a newer one";
  }
  return std::nullopt;
}

}  // namespace

FileLock::~FileLock() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

FileLock::FileLock(FileLock&& other) noexcept : descriptor_(other.descriptor_) { other.descriptor_ = -1; }

Result<StoreFile, StartupError> open_store_file(const std::string& path) {
  const int descriptor = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (descriptor < 0) {
    const int error = errno;
    if (error == ENOENT) return refusal(path, "cannot be created: its directory does not exist");
    return refusal(path, std::string("cannot be opened for reading and writing: ") + std::strerror(error));
  }
  FileLock lock(descriptor);
  if (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (error == EWOULDBLOCK) return refusal(path, "is in use by another relay (it holds an exclusive lock on it)");
    return refusal(path, std::string("cannot be locked: ") + std::strerror(error));
  }

  try {
    Connection connection(path);
    const Contents contents = read_contents(connection);
    if (auto why = unusable(contents)) return refusal(path, *why);
    // Readers (a backup) never block the relay's writes, and a commit waits for no disk flush;
    // a process crash still loses nothing committed.
    if (Statement mode(connection, "PRAGMA journal_mode = WAL"); !mode.step() || mode.text(0) != "wal") {
      return refusal(path, "cannot be switched to write-ahead logging");
    }
    connection.execute("PRAGMA synchronous = NORMAL");
    migrate(connection, contents.version);
    return StoreFile{std::move(lock), std::move(connection)};
  } catch (const Failure& failure) {
    if ((failure.code() & 0xff) == SQLITE_NOTADB) return refusal(path, "is not a Korvane relay database");
    return refusal(path, std::string("cannot be used: ") + failure.what());
  }
}

}  // namespace korvane::sqlite
