#pragma once

#include "config/config.hpp"
#include "records/sqlite/connection.hpp"
#include "util/result.hpp"

#include <optional>
#include <string>

namespace korvane::sqlite {

// The relay's hold on its database file: an exclusive lock that lasts as long as this object, so
// that a second relay pointed at the same file refuses to start. SQLite's own locks stay free,
// so a backup can read the file while the relay runs.
class FileLock {
 public:
  FileLock(int descriptor, std::string path) : descriptor_(descriptor), path_(std::move(path)) {}
  ~FileLock();
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;

  // Why the path no longer names the locked file (it was moved, deleted or replaced), so that
  // another relay could take the path for a file of its own; nothing while it does.
  std::optional<std::string> path_lost() const;

 private:
  int descriptor_;
  std::string path_;
};

struct StoreFile {
  FileLock lock;
  Connection connection;
};

// Opens (creating it with mode 0600 when it does not exist), locks, checks and migrates the
// relay's database. A file it refuses is left as it was: a symbolic link, a file of another user,
// or one that other users may read or write, since it holds pending codes and every client's
// records.
Result<StoreFile, StartupError> open_store_file(const std::string& path);

}  // namespace korvane::sqlite
