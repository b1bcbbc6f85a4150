/*
 * Turns a path into a locked, migrated database connection, or into a StartupError that says why
 * the relay cannot start on it. The path is opened twice: first directly, to check and lock the
 * file, then by SQLite, after which the two are compared. The checks that only read come before
 * the switch to write-ahead logging and the migration, the first steps that change the database.
 * The FileLock returned beside the connection keeps the lock held and can later tell whether the
 * path still leads to that file.
 */
#include "records/sqlite/store_file.hpp"

#include "records/sqlite/schema.hpp"

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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

// A new file reads as zero in all three fields and passes, to be filled by the migration. Zero ids
// with, say, 3 schema objects mean another program's database, which is refused.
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

// Inode numbers are unique only within one device, so both must match. The held descriptor keeps
// its inode from being reused by a new file.
bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The mask drops the file type bits, so 0100644 gives "0644"; at most four digits and the
// terminator fit in the buffer.
std::string octal_mode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Why the opened file is not one only this relay's user can reach.
std::optional<std::string> not_private(const struct stat& file) {
  if (!S_ISREG(file.st_mode)) return "is not a regular file";
  if (file.st_uid != ::geteuid()) {
    return "belongs to another user (uid " + std::to_string(file.st_uid) + ", this relay runs as uid " +
           std::to_string(::geteuid()) + "); it must belong to the relay's user";
  }
  // Any single group or other bit is enough to refuse: 0640 leaves 040 and fails, 0600 leaves 0
  // and passes.
  if ((file.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    return "may be read or written by other users (mode " + octal_mode(file.st_mode) +
           "); allow its owner alone, e.g. chmod 600 it";
  }
  return std::nullopt;
}

}  // namespace

FileLock::~FileLock() {
  // Closing the descriptor releases the lock. A moved-from object holds -1 and closes nothing.
  if (descriptor_ >= 0) ::close(descriptor_);
}

FileLock::FileLock(FileLock&& other) noexcept : descriptor_(other.descriptor_), path_(std::move(other.path_)) {
  other.descriptor_ = -1;
}

std::optional<std::string> FileLock::path_lost() const {
  struct stat locked {};
  struct stat named {};
  if (::fstat(descriptor_, &locked) != 0) return std::string("the locked store file cannot be examined");
  // Unlike stat, lstat does not follow a symbolic link, so a link put in the file's place counts
  // as a replacement even if it leads back to the locked file.
  if (::lstat(path_.c_str(), &named) != 0) {
    return "the store file " + path_ + " was moved or deleted: " + std::strerror(errno);
  }
  if (!same_file(locked, named)) return "the store file " + path_ + " was replaced by another file";
  return std::nullopt;
}

Result<StoreFile, StartupError> open_store_file(const std::string& path) {
  // Close-on-exec matters for the lock too: a child program that inherited the descriptor would
  // keep the lock held after the relay exits.
  const int descriptor = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (descriptor < 0) {
    // Saved at once, because building the message may change errno.
    const int error = errno;
    if (error == ENOENT) return refusal(path, "cannot be created: its directory does not exist");
    if (error == ELOOP) return refusal(path, "is a symbolic link; point KORVANE_RELAY_STORE at the file itself");
    return refusal(path, std::string("cannot be opened for reading and writing: ") + std::strerror(error));
  }
  FileLock lock(descriptor, path);
  struct stat opened {};
  if (::fstat(descriptor, &opened) != 0) {
    return refusal(path, std::string("cannot be examined: ") + std::strerror(errno));
  }
  // Judges the opened descriptor, not the path, so the answer holds for the very file that gets
  // locked.
  if (auto why = not_private(opened)) return refusal(path, *why);
  if (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (error == EWOULDBLOCK) return refusal(path, "is in use by another relay (it holds an exclusive lock on it)");
    return refusal(path, std::string("cannot be locked: ") + std::strerror(error));
  }

  try {
    // Declared after the lock, so on each early return or exception the connection closes before
    // the lock is released.
    Connection connection(path);
    // SQLite opens the path again: it must still name the file checked and locked above.
    if (lock.path_lost()) return refusal(path, "was replaced while the relay opened it");
    const Contents contents = read_contents(connection);
    if (auto why = unusable(contents)) return refusal(path, *why);
    // Readers (a backup) never block the relay's writes, and a commit waits for no disk flush;
    // a process crash still loses nothing committed.
    if (Statement mode(connection, "PRAGMA journal_mode = WAL"); !mode.step() || mode.text(0) != "wal") {
      return refusal(path, "cannot be switched to write-ahead logging");
    }
    // Unlike the journal mode, this setting is not stored in the file and must be made on each new
    // connection.
    connection.execute("PRAGMA synchronous = NORMAL");
    migrate(connection, contents.version);
    return StoreFile{std::move(lock), std::move(connection)};
  } catch (const Failure& failure) {
    // The low byte is SQLite's primary result code, so an extended code such as 266 compares as
    // 10. SQLite reads the header lazily, so a file that is no database may fail only at the first
    // query.
    if ((failure.code() & 0xff) == SQLITE_NOTADB) return refusal(path, "is not a Korvane relay database");
    return refusal(path, std::string("cannot be used: ") + failure.what());
  }
}

}  // namespace korvane::sqlite
