#pragma once

#include "config/config.hpp"
#include "records/sqlite/connection.hpp"
#include "util/result.hpp"

#include <string>

namespace korvane::sqlite {

// The relay's hold on its database file: an exclusive lock that lasts as long as this object, so
// that a second relay pointed at the same file refuses to start. SQLite's own locks stay free,
// so a backup can read the file while the relay runs.
class FileLock {
 public:
  explicit FileLock(int descriptor) : descriptor_(descriptor) {}
  ~FileLock();
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;

 private:
  int descriptor_;
};

struct StoreFile {
  FileLock lock;
  Connection connection;
};

// Opens (creating it with mode 0600 when it does not exist), locks, checks and migrates the
// relay's database. A file it refuses is left as it was.
Result<StoreFile, StartupError> open_store_file(const std::string& path);

}  // namespace korvane::sqlite
